// The reuse plan: which blocks of a new installer the cached installer already holds, and which
// byte ranges must still be fetched. Pure computation on memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/result.h"
#include "native/updater/block_map.h"

namespace tavrelin_updater {

inline constexpr std::uint64_t kMaxRangeSpan = 8'388'608;  // longest merged range
inline constexpr std::size_t kMaxRanges = 64;

// A half-open byte range [start, end) of the new installer.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(ByteRange const&, ByteRange const&) = default;
};

// A block of the new installer that the cached installer holds: `length` bytes at `from` in the
// cached one go to `to` in the new one.
struct Reuse {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t length = 0;
    friend bool operator==(Reuse const&, Reuse const&) = default;
};

// Nothing in a plan is sized by the map: its lists grow with the blocks the map really lists.
struct DeltaPlan {
    std::vector<Reuse> reused;              // ascending in `to`
    std::vector<ByteRange> missing_ranges;  // ascending, non-overlapping
    std::uint64_t fetch_bytes = 0;                  // the sum of the range lengths
};

// Validates `map` (see validate_block_map), cuts `cached` with the block-map chunker, copies every
// block found in it (same digest text, exactly as written, and same length) and merges adjacent
// missing blocks into ranges of at most kMaxRangeSpan bytes. Refuses with "insufficient reusable
// installer blocks" unless fewer than size - size/10 bytes remain to fetch in at most kMaxRanges
// ranges.
[[nodiscard]] tavrelin_core::Result<DeltaPlan> plan(BlockMap const& map, std::span<const std::uint8_t> cached);

// The new installer of `size` bytes as far as `delta` gives it: the reused blocks copied from
// `cached`, zero where ranges are missing (for tools and tests; the download writes to a spool).
[[nodiscard]] std::vector<std::uint8_t> assemble(DeltaPlan const& delta, std::span<const std::uint8_t> cached,
                                                 std::uint64_t size);

}  // namespace tavrelin_updater
