// FastCDC 2020 content-defined chunking, cutting exactly where the published reference cuts.
//
//   tavrelin_updater::FastCdc chunker(bytes);          // the block-map parameters
//   while (auto chunk = chunker.next()) use(chunk->offset, chunk->length);
//
// The gear tables are the published, unseeded ones; normalisation level 1; the rolling hash
// advances two bytes per step. Threads: a FastCdc value belongs to one thread; the shared gear
// tables are built once, thread-safely, on first use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/result.h"

namespace tavrelin_updater {

struct ChunkerParams {
    std::uint32_t min_size;
    std::uint32_t avg_size;
    std::uint32_t max_size;
};

// The parameters every block map is cut with.
inline constexpr ChunkerParams kBlockChunkerParams{16'384, 65'536, 262'144};

struct Chunk {
    std::uint64_t hash;  // the rolling hash at the cut (0 for a chunk no longer than the minimum)
    std::size_t offset;
    std::size_t length;
};

class FastCdc {
public:
    // Chunks `source` (which must outlive the chunker) with the block-map parameters.
    explicit FastCdc(std::span<const std::uint8_t> source);

    // Any parameters the reference accepts: minimum 64..1 MiB, average 256..4 MiB,
    // maximum 1 KiB..16 MiB, minimum <= average <= maximum.
    [[nodiscard]] static tavrelin_core::Result<FastCdc> create(std::span<const std::uint8_t> source,
                                                               ChunkerParams params);

    // The next chunk in file order, or nothing once the source is used up.
    [[nodiscard]] std::optional<Chunk> next();

private:
    FastCdc(std::span<const std::uint8_t> source, ChunkerParams params);

    std::span<const std::uint8_t> m_source;
    ChunkerParams m_params;
    std::uint64_t m_mask_s;
    std::uint64_t m_mask_l;
    std::size_t m_offset = 0;
};

// Every chunk of `source` with the block-map parameters.
[[nodiscard]] std::vector<Chunk> chunk_all(std::span<const std::uint8_t> source);

// The unseeded gear table: entry i is the first 8 bytes, big-endian, of MD5 over 64 bytes equal to i.
[[nodiscard]] std::array<std::uint64_t, 256> const& gear_table();

}  // namespace tavrelin_updater
