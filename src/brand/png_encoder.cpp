// The PNG encoder of images the brand hands the desktop (the application icon).
#include <png.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "src/brand/desktop_brand.h"

namespace desktop_brand {
namespace {

// Collects the encoded stream and any failure message. libpng gets its address both as the error
// pointer and as the write pointer, so it must outlive the png struct.
struct PngWriter {
    std::vector<std::uint8_t> bytes;
    std::string error;
};

// On error, it keeps libpng's message, or a generic one when there is none, and then jumps back to
// the setjmp in encode_png. There the structs are destroyed and the call fails with that message.
[[noreturn]] void png_write_failed(png_structp png, png_const_charp message) {
    auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
    writer->error = message ? message : "PNG encoding failed";
    png_longjmp(png, 1);
}

// Warnings are dropped; only errors stop the encoding.
void png_write_warning(png_structp, png_const_charp) {}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(shell::Image const& image) {
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return tavrelin_core::fail("Invalid image dimensions");
    PngWriter writer;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, png_write_failed, png_write_warning);
    if (!png) return tavrelin_core::fail("PNG encoder unavailable");
    png_infop info = png_create_info_struct(png);
    std::vector<png_const_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = &image.rgba[std::size_t{y} * image.width * 4];
    // Every later libpng failure longjmps back here with a non-zero value.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return tavrelin_core::fail(writer.error);
    }
    // Raising this after setjmp sends a missing info struct down the same cleanup path as any
    // other failure.
    if (!info) png_error(png, "PNG encoder unavailable");
    png_set_write_fn(
        png, &writer,
        [](png_structp p, png_bytep data, std::size_t length) {
            auto* sink = static_cast<PngWriter*>(png_get_io_ptr(p));
            sink->bytes.insert(sink->bytes.end(), data, data + length);
        },
        nullptr);
    // Eight bits per channel, RGBA and no interlace make each row width * 4 bytes, which matches
    // the buffer size checked at the top.
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(writer.bytes);
}

}  // namespace desktop_brand
