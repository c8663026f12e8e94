// The incremental download: rebuild a new installer from the cached one plus the byte ranges the
// block map says are missing.
//
//   auto installer = tavrelin_updater::download_delta(client, installer_url, reference, on_progress,
//                                                     cache_path, signature_text, key_text);
//
// Blocking: it runs on the caller's worker thread, sends its requests one after another through
// `client` (so the caller's time-outs, headers, redirect rule and proxy setting apply to each) and
// has no time-out of its own; the caller bounds it through the client. It reads the cache (through
// open_cached) and puts the new installer together in an unnamed spool file beside it (spool.h),
// leaving no file. There are no retries: the first failed request or check ends the attempt with its
// text, and the caller falls back to a full download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "native/updater/block_map.h"
#include "native/updater/http.h"

namespace tavrelin_updater {

// (bytes just received, total bytes to fetch): once with (0, total) before the first range
// request, then once after each range with that range's length.
using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Gives the new installer, already checked against the block map's digest and against
// `signature_text` with `key_text` (see verify), or the first failure's text.
[[nodiscard]] tavrelin_core::Result<std::vector<std::uint8_t>> download_delta(
    HttpClient& client, std::string const& installer_url, BlockMapReference const& reference,
    ProgressCallback const& on_progress, std::filesystem::path const& cache_path, std::string_view signature_text,
    std::string_view key_text);

}  // namespace tavrelin_updater
