// Block maps: the published description of an installer as content-defined blocks with their
// SHA-256 digests, and the manifest's reference to one.
//
// Reading a block map (parse_block_map) checks only its shape and types; the bounds are checked
// by validate_block_map, which plan() runs first. make_block_map and block_map_json are the
// producing side, used by the block-map tool and by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.h"
#include "core/base/result.h"

namespace tavrelin_updater {

inline constexpr std::uint64_t kMaxInstallerSize = 1'073'741'824;  // 2^30: map size, cache read, cache write
inline constexpr std::size_t kMaxBlocks = 65'537;
inline constexpr std::uint64_t kMaxBlockSize = 262'144;
inline constexpr std::uint64_t kMinBlockSize = 16'384;  // every block but the last
inline constexpr std::uint64_t kMaxBlockMapDocument = 4'194'304;

struct Block {
    std::uint64_t size = 0;
    std::string sha256;
};

struct BlockMap {
    std::uint32_t schema_version = 0;
    std::uint64_t size = 0;
    std::string sha256;
    std::vector<Block> blocks;
};

// Where the block map of an offered installer is, and the digest its document must have.
struct BlockMapReference {
    std::string url;
    std::string sha256;
};

// Reads a block-map document: one JSON object with `schema_version` (unsigned 32-bit),
// `size` (unsigned 64-bit), `sha256` (text) and `blocks` (array of objects with `size` and
// `sha256`). Other keys are ignored; a missing or repeated key, a wrong type or trailing text
// fails with the reader's message.
[[nodiscard]] tavrelin_core::Result<BlockMap> parse_block_map(std::string_view text);

// Checks the bounds in order: the top level ("invalid update block map"), each block ("invalid
// update block"), the running total ("update block size overflow") and the sum against `size`
// ("update block sizes do not match installer").
[[nodiscard]] tavrelin_core::Result<void> validate_block_map(BlockMap const& map);

// Reads the manifest's `blockmap` value: an object with the texts `url` (an absolute URL) and
// `sha256`; other keys are ignored. Anything unreadable counts as no reference.
[[nodiscard]] std::optional<BlockMapReference> read_block_map_reference(tavrelin_core::Json const& value);

// The block map of `installer`, cut with the block-map chunker parameters. The installer must
// hold 1 to kMaxInstallerSize bytes for the result to be a valid map.
[[nodiscard]] BlockMap make_block_map(std::span<const std::uint8_t> installer);
// Called with an end offset: returns once the installer's first `end` bytes are in place, or false
// when they never will be.
using ArrivalWait = std::function<bool(std::size_t end)>;
// The same map for an installer still being read into `installer`, cut and hashed as its bytes
// arrive, except for the whole installer's digest (`sha256` is left empty: the reader makes it).
// Nothing when the bytes stop arriving.
[[nodiscard]] std::optional<BlockMap> make_block_map_as_read(std::span<const std::uint8_t> installer,
                                                             ArrivalWait const& wait_for);

// Compact JSON with the keys in the order schema_version, size, sha256, blocks.
[[nodiscard]] std::string block_map_json(BlockMap const& map);

}  // namespace tavrelin_updater
