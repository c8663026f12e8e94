// Fetching an offered installer: the incremental path (rebuilt from the installer cache and the
// update's block map) first, the updater's signed full download when that path is not possible or
// fails; the progress of a transfer and its `update-download-progress` events.
//
//   auto callbacks = update_transfer::update_download_callbacks(app);
//   auto bytes = TRY(update_transfer::download(settings, app.executor(), updater, offered, callbacks));
//
// Threads: download() blocks its caller (a command's task on the blocking pool); the bound of the
// incremental attempt is a DelayedTask on the settings' clock whose stop runs on the executor. The
// callbacks may be called from any thread and send their events through the application, which
// delivers them on the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"
#include "core/text/json.h"
#include "native/updater/app_updater.h"
#include "native/updater/block_map.h"

namespace shell {
class App;
}

namespace update_transfer {

using tavrelin_core::Result;

inline constexpr std::string_view kProgressEvent = "update-download-progress";
inline constexpr std::string_view kIncrementalUnavailable =
    "Tavrelin incremental download unavailable; using a signed full download.";
inline constexpr std::string_view kCacheNotRetained =
    "Tavrelin could not retain the installer for a future incremental download.";
inline constexpr std::string_view kNoSigningKey = "Update signing key is not configured.";

enum class UpdateDownloadStage { Downloading, Verifying, Ready };

// The progress of one transfer, also the event's payload.
struct UpdateDownloadProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // null while unknown
    UpdateDownloadStage stage = UpdateDownloadStage::Downloading;
    friend bool operator==(UpdateDownloadProgress const&, UpdateDownloadProgress const&) = default;
};

// {"downloaded":…,"total":…|null,"stage":"downloading"|"verifying"|"ready"}, keys in that order.
[[nodiscard]] tavrelin_core::Json to_json(UpdateDownloadProgress const& progress);

// The chunk and finish callbacks of one transfer, sharing one fresh progress record.
struct DownloadCallbacks {
    tavrelin_updater::ChunkCallback on_chunk;
    tavrelin_updater::FinishCallback on_finish;
};

// Sends one event payload; a failure to send is ignored.
using EventSender = std::function<void(tavrelin_core::Json payload)>;

// Callbacks whose events go to `send`. Chunk: (0, total 0) resets `downloaded` to 0, anything else
// adds the length (saturating); a known total replaces `total`; stage "downloading". Finish: stage
// "verifying". Each sends a copy of the record, made under its lock and sent after it.
[[nodiscard]] DownloadCallbacks update_download_callbacks(EventSender send);
// Sends `update-download-progress` application-wide.
[[nodiscard]] EventSender progress_events(shell::App& app);
// Callbacks sending to progress_events(app).
[[nodiscard]] DownloadCallbacks update_download_callbacks(shell::App& app);

// The update signing key: the text under `pubkey` of the updater block of the generated
// configuration, or "Update signing key is not configured.".
[[nodiscard]] Result<std::string> public_key(tavrelin_core::Json const& updater_block);

// The block-map reference of an offered update: the `blockmap` of the first `platforms` entry (in
// key order) whose `url` is the offered download URL, else the manifest's top-level one. A matching
// entry without one, or an unreadable reference, gives none.
[[nodiscard]] std::optional<tavrelin_updater::BlockMapReference> block_map(tavrelin_updater::OfferedUpdate const& update);

// What a transfer needs besides the offered update.
struct TransferSettings {
    std::filesystem::path cache_path;    // the installer cache; empty: no incremental path, no caching
    tavrelin_core::Json updater_block;   // holds the signing key (public_key)
    std::chrono::milliseconds request_timeout = std::chrono::seconds(60);    // each incremental request
    std::chrono::milliseconds incremental_bound = std::chrono::seconds(600); // the whole incremental attempt
    std::shared_ptr<tavrelin_core::Clock> clock = tavrelin_core::steady_clock();  // times incremental_bound
    std::filesystem::path trust_anchor;  // tests only: a CA file trusted in place of the system's
};

// The installer cache inside the application cache folder: {cache_dir}/updater/bundle.
[[nodiscard]] std::filesystem::path installer_cache_path(std::filesystem::path const& cache_dir);

// Fetches the offered installer: refuses a download URL that is not https ("Update downloads
// require HTTPS."); tries the incremental path when there is a cache file, a reference and an https
// map URL (a missing signing key then fails the download); on its failure or past its bound writes
// kIncrementalUnavailable to standard error and downloads in full through `updater`. Verified bytes
// are then cached (on failure kCacheNotRetained goes to standard error) and given. The stop of an
// attempt past its bound runs on `executor`, which must outlive the call.
[[nodiscard]] Result<std::vector<std::uint8_t>> download(TransferSettings const& settings,
                                                         tavrelin_core::Executor& executor,
                                                         tavrelin_updater::AppUpdater const& updater,
                                                         tavrelin_updater::OfferedUpdate const& update,
                                                         DownloadCallbacks const& callbacks);

}  // namespace update_transfer
