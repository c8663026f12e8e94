// The installer cache: one file holding the last verified installer, the base of the next
// incremental download. Only cache_verified writes it; only download_delta reads it. The cache
// file's folder and the one holding it are ours (the application cache folder and its `updater`):
// they are reached through handles opened without following links, owner-checked and made private,
// and the file itself is never a link, a FIFO or a file with other links.
// Threads: blocking file calls on the caller's thread; callers keep to one writer at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/base/result.h"
#include "core/base/unique_fd.h"

namespace tavrelin_updater {

// Replaces the cache at `path` with `installer` in one step: the cache's folders are opened as
// open_cache_folder does, the bytes go to a new owner-only temporary file in that folder, are
// flushed to disk and renamed over the target. On failure the earlier cache stays as it was and no
// temporary file remains. Refuses an installer over kMaxInstallerSize bytes ("installer exceeds
// cache size limit") and a path without a parent folder ("update cache has no parent").
[[nodiscard]] tavrelin_core::Result<void> cache_verified(std::filesystem::path const& path,
                                                         std::span<const std::uint8_t> installer);

// The folder holding the cache file `path`, held open: it and the folder above it are made when
// missing, opened without following a link, refused unless this user's, and set to 0700
// (tavrelin_core::open_private_folders, whose texts name a refused folder).
[[nodiscard]] tavrelin_core::Result<tavrelin_core::UniqueFd> open_cache_folder(std::filesystem::path const& path);

// The cache's folder itself (`folder` is the cache file's parent), opened by the same rule.
[[nodiscard]] tavrelin_core::Result<tavrelin_core::UniqueFd> open_cache_dir(std::filesystem::path const& folder);

// The cache file `path` open for reading, through its folder's handle: never through a link, never
// waiting on a FIFO, a regular file with one link ("{path} is a symbolic link and is not followed",
// "{path} is not a regular file", "{path} has more than one link and is not used"), of 1 to
// kMaxInstallerSize bytes ("no reusable installer cache"); a missing file gives the system's text.
[[nodiscard]] tavrelin_core::Result<tavrelin_core::UniqueFd> open_cached(std::filesystem::path const& path);

namespace detail {
// cache_verified with another size limit, so tests can reach the limit without a 1 GiB buffer.
[[nodiscard]] tavrelin_core::Result<void> cache_verified(std::filesystem::path const& path,
                                                         std::span<const std::uint8_t> installer,
                                                         std::uint64_t limit);
}  // namespace detail

}  // namespace tavrelin_updater
