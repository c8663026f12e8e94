/*
 * Splits a byte span into content-defined chunks. A rolling gear hash moves over each chunk's
 * bytes, two per step, and the chunk ends where the hash is zero in every bit of a mask. The gear
 * tables are built once and shared by all chunkers, while each chunker chooses its two masks from
 * the average size. FastCdc::next calls cut on what is left of the source and moves its offset
 * past the chunk, so the chunks follow one another without gaps to the end.
 */
#include "native/updater/chunker.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>

namespace tavrelin_updater {
namespace {

// Masks by number of effective bits; level 1 takes the entries one above and one below the
// average's bit count. Their bits are spread out as the published algorithm prescribes.
constexpr std::uint64_t kMasks[26] = {
    0, 0, 0, 0, 0,
    0x0000000001804110, 0x0000000001803110, 0x0000000018035100, 0x0000001800035300,
    0x0000019000353000, 0x0000590003530000, 0x0000d90003530000, 0x0000d90103530000,
    0x0000d90303530000, 0x0000d90313530000, 0x0000d90f03530000, 0x0000d90303537000,
    0x0000d90703537000, 0x0000d90707537000, 0x0000d91707537000, 0x0000d91747537000,
    0x0000d91767537000, 0x0000d93767537000, 0x0000d93777537000, 0x0000d93777577000,
    0x0000db3777577000,
};
constexpr int kNormalisationLevel = 1;

struct GearTables {
    std::array<std::uint64_t, 256> gear;
    std::array<std::uint64_t, 256> gear_shifted;  // gear << 1, used on the even byte of each step
};

// Builds both tables in one pass. A failed fetch or digest aborts the process, since no chunk
// boundary can be computed without the table.
GearTables build_gear_tables() {
    GearTables tables{};
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md5 == nullptr) std::abort();  // the default provider always has MD5; nothing can cut without it
    for (unsigned i = 0; i < 256; ++i) {
        std::uint8_t seed[64];
        for (auto& byte : seed) byte = static_cast<std::uint8_t>(i);
        std::uint8_t out[EVP_MAX_MD_SIZE];
        unsigned out_len = 0;
        if (EVP_Digest(seed, sizeof seed, out, &out_len, md5, nullptr) != 1 || out_len != 16) std::abort();
        std::uint64_t value = 0;
        // Folds bytes 0 to 7 with the first as the most significant, so byte 0 ends up in bits 63
        // to 56.
        for (int b = 0; b < 8; ++b) value = (value << 8) | out[b];
        tables.gear[i] = value;
        tables.gear_shifted[i] = value << 1;
    }
    EVP_MD_free(md5);
    return tables;
}

// The first caller builds the tables in a function-local static, and C++ makes concurrent first
// callers wait for that single initialisation.
GearTables const& tables() {
    static GearTables const s_tables = build_gear_tables();
    return s_tables;
}

struct Cut {
    std::uint64_t hash;
    std::size_t length;
};

// Length of the next chunk at the start of `source` (which is not empty).
Cut cut(std::uint8_t const* source, std::size_t remaining, ChunkerParams const& params, std::uint64_t mask_s,
        std::uint64_t mask_l) {
    // A tail no longer than the minimum becomes one chunk with hash 0. With the block-map minimum
    // of 16,384, a 10,000-byte tail is returned whole.
    if (remaining <= params.min_size) return {0, remaining};
    // center is where the stricter small mask gives way to the looser large one. Scanning stops at
    // max_size, and a source shorter than the average uses only the strict mask. Example: with
    // 300,000 bytes left and the block-map parameters, the scan ends at 262,144 and switches masks
    // at 65,536.
    std::size_t center = params.avg_size;
    if (remaining > params.max_size) {
        remaining = params.max_size;
    } else if (remaining < center) {
        center = remaining;
    }
    auto const& gear = tables().gear;
    auto const& gear_shifted = tables().gear_shifted;
    // At the even byte the hash is shifted one bit further than at the odd byte, so the masks are
    // shifted too. This lets each step shift the hash by two and add both bytes.
    std::uint64_t const mask_s_shifted = mask_s << 1;
    std::uint64_t const mask_l_shifted = mask_l << 1;

    // Scanning starts at byte 2*(min_size/2), so no cut falls before the minimum for an even
    // minimum.
    std::size_t index = params.min_size / 2;
    std::uint64_t hash = 0;
    for (; index < center / 2; ++index) {
        std::size_t const a = index * 2;
        hash = (hash << 2) + gear_shifted[source[a]];
        // The returned position is the chunk's length: the chunk ends just before byte a.
        if ((hash & mask_s_shifted) == 0) return {hash, a};
        hash += gear[source[a + 1]];
        if ((hash & mask_s) == 0) return {hash, a + 1};
    }
    for (; index < remaining / 2; ++index) {
        std::size_t const a = index * 2;
        hash = (hash << 2) + gear_shifted[source[a]];
        if ((hash & mask_l_shifted) == 0) return {hash, a};
        hash += gear[source[a + 1]];
        if ((hash & mask_l) == 0) return {hash, a + 1};
    }
    // When no cut is found, the chunk runs to the scan end, which is max_size when more is left.
    // An odd last byte is never tested.
    return {hash, remaining};
}

// These are the ranges and ordering that create accepts. They also keep the rounded log2 of the
// average between 8 and 22, so both mask indexes stay inside kMasks.
bool params_accepted(ChunkerParams const& p) {
    return p.min_size >= 64 && p.min_size <= 1'048'576 && p.avg_size >= 256 && p.avg_size <= 4'194'304 &&
           p.max_size >= 1'024 && p.max_size <= 16'777'216 && p.min_size <= p.avg_size && p.avg_size <= p.max_size;
}

}  // namespace

FastCdc::FastCdc(std::span<const std::uint8_t> source) : FastCdc(source, kBlockChunkerParams) {}

FastCdc::FastCdc(std::span<const std::uint8_t> source, ChunkerParams params) : m_source(source), m_params(params) {
    // bits is log2 of the average rounded to the nearest integer. For example, 65,536 gives 16, so
    // m_mask_s is kMasks[17] and m_mask_l is kMasks[15].
    auto const bits = static_cast<int>(std::lround(std::log2(static_cast<double>(params.avg_size))));
    m_mask_s = kMasks[bits + kNormalisationLevel];
    m_mask_l = kMasks[bits - kNormalisationLevel];
}

tavrelin_core::Result<FastCdc> FastCdc::create(std::span<const std::uint8_t> source, ChunkerParams params) {
    if (!params_accepted(params)) return tavrelin_core::fail("chunker parameters out of range");
    return FastCdc(source, params);
}

std::optional<Chunk> FastCdc::next() {
    if (m_offset >= m_source.size()) return std::nullopt;
    auto const [hash, length] =
        cut(m_source.data() + m_offset, m_source.size() - m_offset, m_params, m_mask_s, m_mask_l);
    Chunk chunk{hash, m_offset, length};
    // Advancing by the length makes each next chunk start where the previous one ended.
    m_offset += length;
    return chunk;
}

std::vector<Chunk> chunk_all(std::span<const std::uint8_t> source) {
    std::vector<Chunk> chunks;
    // Reserves room for about one chunk per average size, plus one for the tail.
    chunks.reserve(source.size() / kBlockChunkerParams.avg_size + 1);
    FastCdc chunker(source);
    while (auto chunk = chunker.next()) chunks.push_back(*chunk);
    return chunks;
}

std::array<std::uint64_t, 256> const& gear_table() { return tables().gear; }

}  // namespace tavrelin_updater
