// The installer cache: one file holding the last verified installer, the base of the next
// incremental download. Only cache_verified writes it; only download_delta reads it.
// Threads: blocking file calls on the caller's thread; callers keep to one writer at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/base/result.h"

namespace tavrelin_updater {

// Replaces the cache at `path` with `installer` in one step: the parent folders are created, the
// bytes go to a new owner-only temporary file in the same folder, are flushed to disk and renamed
// over the target. On failure the earlier cache stays as it was and no temporary file remains.
// Refuses an installer over kMaxInstallerSize bytes ("installer exceeds cache size limit") and a
// path without a parent folder ("update cache has no parent").
[[nodiscard]] tavrelin_core::Result<void> cache_verified(std::filesystem::path const& path,
                                                         std::span<const std::uint8_t> installer);

namespace detail {
// cache_verified with another size limit, so tests can reach the limit without a 1 GiB buffer.
[[nodiscard]] tavrelin_core::Result<void> cache_verified(std::filesystem::path const& path,
                                                         std::span<const std::uint8_t> installer,
                                                         std::uint64_t limit);
}  // namespace detail

}  // namespace tavrelin_updater
