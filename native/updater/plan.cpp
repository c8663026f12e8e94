/*
 * Builds a delta plan for a new installer from a cached one. The cached bytes are cut with the
 * block-map chunker and indexed by (digest text, length). Then the map's blocks are walked in
 * order: each hit becomes a Reuse at the running offset, and each miss is added to fetch_bytes and
 * merged into the last missing range when adjacent. assemble only applies the reuses.
 */
#include "native/updater/plan.h"

#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>

#include "native/updater/chunker.h"
#include "native/updater/digest.h"

namespace tavrelin_updater {
namespace {

// Length is part of the key, so the same digest text with a different length does not count as a
// hit.
struct ChunkKey {
    std::string digest;
    std::uint64_t length;
    friend bool operator==(ChunkKey const&, ChunkKey const&) = default;
};

struct ChunkKeyHash {
    std::size_t operator()(ChunkKey const& key) const noexcept {
        return std::hash<std::string>{}(key.digest) ^ (std::hash<std::uint64_t>{}(key.length) * 0x9e3779b97f4a7c15ULL);
    }
};

// (digest text, length) of each chunk of the cached installer -> offset of that chunk. A key seen
// twice keeps its last occurrence; both hold the same bytes anyway.
std::unordered_map<ChunkKey, std::size_t, ChunkKeyHash> index_chunks(std::span<const std::uint8_t> cached) {
    std::unordered_map<ChunkKey, std::size_t, ChunkKeyHash> index;
    // One slot per expected chunk, plus one so an empty cache still reserves.
    index.reserve(cached.size() / kBlockChunkerParams.avg_size + 1);
    FastCdc chunker(cached);
    while (auto chunk = chunker.next()) {
        index.insert_or_assign(ChunkKey{digest(cached.subspan(chunk->offset, chunk->length)), chunk->length},
                               chunk->offset);
    }
    return index;
}

}  // namespace

tavrelin_core::Result<DeltaPlan> plan(BlockMap const& map, std::span<const std::uint8_t> cached) {
    TRY(validate_block_map(map));
    auto const index = index_chunks(cached);

    DeltaPlan result;
    // Running position in the new installer: each block starts at the sum of the earlier block
    // sizes.
    std::uint64_t offset = 0;
    ChunkKey key;
    for (Block const& block : map.blocks) {
        key.digest = block.sha256;
        key.length = block.size;
        if (auto hit = index.find(key); hit != index.end()) {
            result.reused.push_back(Reuse{hit->second, offset, block.size});
        } else {
            result.fetch_bytes += block.size;
            std::uint64_t const end = offset + block.size;
            // Misses [0,100) then [100,250) merge into [0,250) while 250 - 0 stays within
            // kMaxRangeSpan. A hit in between breaks adjacency and starts a new range.
            if (!result.missing_ranges.empty() && result.missing_ranges.back().end == offset &&
                end - result.missing_ranges.back().start <= kMaxRangeSpan) {
                result.missing_ranges.back().end = end;
            } else {
                result.missing_ranges.push_back(ByteRange{offset, end});
            }
        }
        offset += block.size;
    }

    // For size 1000, size/10 is 100, so the plan holds only if fewer than 900 bytes remain to
    // fetch and there are at most kMaxRanges ranges.
    if (result.fetch_bytes >= map.size - map.size / 10 || result.missing_ranges.size() > kMaxRanges) {
        return tavrelin_core::fail("insufficient reusable installer blocks");
    }
    return result;
}

std::vector<std::uint8_t> assemble(DeltaPlan const& delta, std::span<const std::uint8_t> cached, std::uint64_t size) {
    // Zero-filled, so the missing ranges read as zero bytes.
    std::vector<std::uint8_t> installer(size, 0);
    for (Reuse const& reuse : delta.reused)
        std::memcpy(installer.data() + reuse.to, cached.data() + reuse.from, reuse.length);
    return installer;
}

}  // namespace tavrelin_updater
