// PNG files made inside the tests and benchmarks: encoded with libpng's writer, or put together
// chunk by chunk where a test needs a file libpng would never write.
#pragma once

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text.h"
#include "src/brand/desktop_brand.h"

namespace png_fixture {

struct PngShape {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    int colour = PNG_COLOR_TYPE_RGBA;
    int depth = 8;
    bool interlaced = false;
};

// Bytes per pixel of a PngShape's colour type and depth (whole bytes: depth 8 or 16).
inline std::size_t bytes_per_pixel(PngShape const& shape) {
    int channels = shape.colour == PNG_COLOR_TYPE_RGBA ? 4 : shape.colour == PNG_COLOR_TYPE_RGB ? 3
                 : shape.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    return static_cast<std::size_t>(channels) * static_cast<std::size_t>(shape.depth / 8);
}

// A pattern where every pixel differs from its neighbours, alpha included, so a pixel that lands
// in the wrong place or a row out of order shows.
inline std::vector<std::uint8_t> pattern(PngShape const& shape) {
    std::vector<std::uint8_t> pixels(std::size_t{shape.width} * shape.height * bytes_per_pixel(shape));
    // A palette image's bytes are indices into the fixture's two-colour palette.
    unsigned const mask = shape.colour == PNG_COLOR_TYPE_PALETTE ? 0x01 : 0xFF;
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 7) & mask);
    return pixels;
}

// The PNG file of `pixels` (rows top to bottom, no padding) as libpng writes it.
inline std::vector<std::uint8_t> encode(PngShape const& shape, std::vector<std::uint8_t> const& pixels) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(shape.height);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, std::size_t length) {
            auto* sink = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            sink->insert(sink->end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(png, info, shape.width, shape.height, shape.depth, shape.colour,
                 shape.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::array<png_color, 2> palette{{{0, 0, 0}, {255, 128, 0}}};
    if (shape.colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), palette.size());
    png_write_info(png, info);
    auto const row_bytes = std::size_t{shape.width} * bytes_per_pixel(shape);
    for (std::size_t y = 0; y < shape.height; ++y) rows[y] = const_cast<png_bytep>(pixels.data() + y * row_bytes);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

inline std::vector<std::uint8_t> encode(PngShape const& shape) { return encode(shape, pattern(shape)); }

inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (auto byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// One chunk: length, type, data, CRC.
inline std::vector<std::uint8_t> chunk(std::string_view type, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, crc32(body));
    return out;
}

inline constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
inline constexpr std::size_t kHeaderEnd = 8 + 8 + 13 + 4;  // signature and the IHDR chunk

// A file of only the signature and a header chunk stating these sides (8-bit RGBA), as a hostile
// file that announces a huge image and never delivers it.
inline std::vector<std::uint8_t> header_only(std::uint32_t width, std::uint32_t height, bool interlaced = false) {
    std::vector<std::uint8_t> data;
    put_be32(data, width);
    put_be32(data, height);
    data.insert(data.end(), {8, PNG_COLOR_TYPE_RGBA, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
    std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
    auto header = chunk("IHDR", data);
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

// `png` with `extra` inserted right after its header chunk.
inline std::vector<std::uint8_t> with_chunk_after_header(std::vector<std::uint8_t> png,
                                                         std::vector<std::uint8_t> const& extra) {
    png.insert(png.begin() + kHeaderEnd, extra.begin(), extra.end());
    return png;
}

// Private ancillary chunks (skipped by any reader, each under 1 MB) after the header, so that the
// file's data URL is exactly `url_bytes` long. `url_bytes` minus the prefix must be a multiple of 4.
inline std::vector<std::uint8_t> padded_to_url_size(std::vector<std::uint8_t> png, std::size_t url_bytes) {
    constexpr std::size_t kChunkOverhead = 12, kLargestChunk = 1'000'000;
    std::size_t const missing = (url_bytes - desktop_brand::kLogoPrefix.size()) / 4 * 3 - png.size();
    std::size_t const chunks = (missing + kLargestChunk - 1) / kLargestChunk;
    std::size_t const data_total = missing - chunks * kChunkOverhead;
    std::vector<std::uint8_t> padding;
    for (std::size_t c = 0; c < chunks; ++c) {
        std::vector<std::uint8_t> data(data_total / chunks + (c < data_total % chunks ? 1 : 0));
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + c);
        auto extra = chunk("pdNg", data);
        padding.insert(padding.end(), extra.begin(), extra.end());
    }
    return with_chunk_after_header(std::move(png), padding);
}

// An 8-bit RGBA PNG of width x height (Adam7 when `interlaced`) whose image data inflates to
// `inflated_bytes` zero bytes (zero rows are valid), in IDAT chunks of at most 1 MB. With a wrong
// checksum the stream's Adler-32 is off by one: only a reader that inflates to the end finds it.
// The deflate stream repeats one fully flushed block of 1 MiB of zeros, so even gigabytes of
// inflated data take only moments to make and a few megabytes to hold.
enum class Checksum { Right, Wrong };
inline std::vector<std::uint8_t> inflating(std::uint32_t width, std::uint32_t height, std::uint64_t inflated_bytes,
                                           bool interlaced = false, Checksum checksum = Checksum::Right) {
    constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::uint8_t> const zeros(kBlock, 0);
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    auto deflate_some = [&](std::size_t length, int flush) {
        std::vector<std::uint8_t> out(deflateBound(&stream, length) + 64);
        stream.next_in = const_cast<Bytef*>(zeros.data());
        stream.avail_in = static_cast<uInt>(length);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, flush);
        out.resize(out.size() - stream.avail_out);
        return out;
    };
    // The first call carries the zlib header; after a full flush every later block stands alone.
    auto head = deflate_some(0, Z_FULL_FLUSH);
    auto block = deflate_some(kBlock, Z_FULL_FLUSH);
    auto tail = deflate_some(static_cast<std::size_t>(inflated_bytes % kBlock), Z_FULL_FLUSH);
    deflateEnd(&stream);
    std::vector<std::uint8_t> data = head;
    for (std::uint64_t i = 0; i < inflated_bytes / kBlock; ++i) data.insert(data.end(), block.begin(), block.end());
    data.insert(data.end(), tail.begin(), tail.end());
    // The last block (empty, fixed codes, final) and the Adler-32 of that many zeros.
    data.insert(data.end(), {0x03, 0x00});
    put_be32(data, (static_cast<std::uint32_t>(inflated_bytes % 65521) << 16 | 1) + (checksum == Checksum::Wrong ? 1 : 0));

    auto out = header_only(width, height, interlaced);
    constexpr std::size_t kLargestChunk = 1'000'000;
    for (std::size_t at = 0; at < data.size(); at += kLargestChunk) {
        auto part = chunk("IDAT", std::span(data).subspan(at, std::min(kLargestChunk, data.size() - at)));
        out.insert(out.end(), part.begin(), part.end());
    }
    auto end = chunk("IEND", {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// The bytes the image data of a PNG that libpng wrote inflates to: its IDAT chunks' data inflated.
inline std::uint64_t inflated_size(std::span<const std::uint8_t> png) {
    std::vector<std::uint8_t> data;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        std::uint32_t length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                               std::uint32_t{png[at + 2]} << 8 | png[at + 3];
        if (std::string_view(reinterpret_cast<char const*>(&png[at + 4]), 4) == "IDAT")
            data.insert(data.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                        png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        at += 12 + std::size_t{length};
    }
    z_stream stream{};
    inflateInit(&stream);
    stream.next_in = data.data();
    stream.avail_in = static_cast<uInt>(data.size());
    std::vector<std::uint8_t> scratch(1 << 16);
    std::uint64_t total = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = scratch.data();
        stream.avail_out = static_cast<uInt>(scratch.size());
        status = inflate(&stream, Z_NO_FLUSH);
        total += scratch.size() - stream.avail_out;
    }
    inflateEnd(&stream);
    return total;
}

// The bytes the rows of an 8-bit RGBA image need, as libpng's own writer makes them.
inline std::uint64_t row_bytes_needed(std::uint32_t width, std::uint32_t height, bool interlaced = false) {
    return inflated_size(encode(PngShape{width, height, PNG_COLOR_TYPE_RGBA, 8, interlaced}));
}

inline std::string data_url(std::span<const std::uint8_t> png) {
    return std::string(desktop_brand::kLogoPrefix) + tavrelin_core::base64_encode(png);
}

}  // namespace png_fixture
