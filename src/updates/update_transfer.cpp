/*
 * Fetches an offered installer. It first tries an incremental attempt rebuilt from the cached
 * installer and the update's block map, and falls back to the updater's full download. The two
 * callbacks from update_download_callbacks share one SharedProgress record under its mutex, and
 * download() feeds them from whichever path runs. Before a full download it resets the count with
 * a (0, 0) chunk, and it calls finish once. An incremental attempt is stopped through its
 * stop_source when its DelayedTask bound fires. Bytes from either path are then written back to
 * the cache.
 */
#include "src/updates/update_transfer.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/base/log.h"
#include "core/net/curl_client.h"
#include "core/net/url.h"
#include "core/runtime/delayed_task.h"
#include "core/text/text.h"
#include "native/updater/cache.h"
#include "native/updater/delta.h"
#include "shell/app.h"

namespace update_transfer {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Json;

std::string_view stage_name(UpdateDownloadStage stage) {
    switch (stage) {
        case UpdateDownloadStage::Downloading: return "downloading";
        case UpdateDownloadStage::Verifying: return "verifying";
        case UpdateDownloadStage::Ready: return "ready";
    }
    // Reached only for a value outside the three enumerators, such as one made by a cast; it falls
    // back to the first stage's name.
    return "downloading";
}

using tavrelin_core::error_line;

// The record both callbacks of one transfer share.
struct SharedProgress {
    std::mutex mutex;
    UpdateDownloadProgress record;
    EventSender send;
};

// Runs the incremental attempt, ending its request in flight once the incremental bound has passed on
// the settings' clock. Nothing when it failed or ran out of time.
std::optional<std::vector<std::uint8_t>> incremental_attempt(
    TransferSettings const& settings, tavrelin_core::Executor& executor, tavrelin_updater::OfferedUpdate const& update,
    tavrelin_updater::BlockMapReference const& reference, std::string const& key, DownloadCallbacks const& callbacks,
    std::unique_ptr<tavrelin_core::net::CurlHttpClient> client, std::stop_source stop) {
    // When the bound fires, its task requests a stop on the token the client was created with,
    // which ends the request in flight.
    tavrelin_core::DelayedTask bound(executor, settings.clock, settings.incremental_bound,
                                     [stop]() mutable { stop.request_stop(); });
    auto on_progress = [&](std::uint64_t received, std::uint64_t total) {
        if (callbacks.on_chunk) callbacks.on_chunk(received, total);
    };
    auto bytes = tavrelin_updater::download_delta(*client, update.download_url, reference, on_progress,
                                                  settings.cache_path, update.signature, key);
    // Past the bound the attempt is abandoned, whatever it gave.
    bool const in_time = bound.cancel();
    if (!bytes || !in_time) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

Json to_json(UpdateDownloadProgress const& progress) {
    Json json = Json::object();
    json["downloaded"] = progress.downloaded;
    json["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
    json["stage"] = std::string(stage_name(progress.stage));
    return json;
}

DownloadCallbacks update_download_callbacks(EventSender send) {
    auto shared = std::make_shared<SharedProgress>();
    shared->send = std::move(send);
    DownloadCallbacks callbacks;
    callbacks.on_chunk = [shared](std::uint64_t length, std::optional<std::uint64_t> total) {
        UpdateDownloadProgress copy;
        {
            std::lock_guard lock(shared->mutex);
            auto& record = shared->record;
            // A zero-length chunk with a total of zero is the reset that download() sends before a
            // full download, so bytes counted by a failed incremental attempt are not added to the
            // full one's.
            if (length == 0 && total && *total == 0) {
                record.downloaded = 0;
            } else {
                // Saturating add: with downloaded at max-10, a chunk of 25 adds only 10, so the
                // count stays at max instead of wrapping to 14.
                auto const room = std::numeric_limits<std::uint64_t>::max() - record.downloaded;
                record.downloaded += length < room ? length : room;
            }
            if (total) record.total = *total;
            record.stage = UpdateDownloadStage::Downloading;
            copy = record;
        }
        if (shared->send) shared->send(to_json(copy));
    };
    // The finish callback holds the record only until it has run.
    auto held = std::make_shared<std::shared_ptr<SharedProgress>>(shared);
    callbacks.on_finish = [held] {
        // A second call finds null and sends nothing, so the verifying event goes out at most once
        // per transfer.
        auto progress = std::exchange(*held, nullptr);
        if (!progress) return;
        UpdateDownloadProgress copy;
        {
            std::lock_guard lock(progress->mutex);
            progress->record.stage = UpdateDownloadStage::Verifying;
            copy = progress->record;
        }
        if (progress->send) progress->send(to_json(copy));
    };
    return callbacks;
}

EventSender progress_events(shell::App& app) {
    // The sender captures app by reference, so the App must outlive every callback built from it.
    return [&app](Json payload) { app.emit(kProgressEvent, std::move(payload)); };
}

DownloadCallbacks update_download_callbacks(shell::App& app) { return update_download_callbacks(progress_events(app)); }

Result<std::string> public_key(Json const& updater_block) {
    // When there is no text under pubkey, the result is the kNoSigningKey error.
    if (auto key = tavrelin_core::text_member(updater_block, "pubkey")) return std::move(*key);
    return fail(std::string(kNoSigningKey));
}

std::optional<tavrelin_updater::BlockMapReference> block_map(tavrelin_updater::OfferedUpdate const& update) {
    auto const& manifest = update.manifest;
    if (!manifest.is_object()) return std::nullopt;
    Json const* chosen = &manifest;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
        // Entries in ascending key order (the reader keeps them in document order).
        std::vector<std::string> names;
        for (auto const& item : platforms->items()) names.push_back(item.key());
        // Sorting makes the choice independent of document order: if both "linux" and "darwin"
        // entries carry the offered url, "darwin" is chosen.
        std::sort(names.begin(), names.end());
        for (auto const& name : names) {
            auto const& entry = (*platforms)[name];
            if (!entry.is_object()) continue;
            if (tavrelin_core::text_member(entry, "url") == update.download_url) {
                chosen = &entry;
                break;
            }
        }
    }
    auto found = chosen->find("blockmap");
    // A matched entry without a blockmap gives none; it does not fall back to the top-level one.
    if (found == chosen->end()) return std::nullopt;
    return tavrelin_updater::read_block_map_reference(*found);
}

std::filesystem::path installer_cache_path(std::filesystem::path const& cache_dir) {
    return cache_dir / "updater" / "bundle";
}

Result<std::vector<std::uint8_t>> download(TransferSettings const& settings, tavrelin_core::Executor& executor,
                                           tavrelin_updater::AppUpdater const& updater,
                                           tavrelin_updater::OfferedUpdate const& update,
                                           DownloadCallbacks const& callbacks) {
    if (!tavrelin_core::net::has_https_scheme(update.download_url)) return fail("Update downloads require HTTPS.");
    bool const has_cache_path = !settings.cache_path.empty();
    auto const reference = block_map(update);

    std::optional<std::vector<std::uint8_t>> bytes;
    std::error_code error;
    // symlink_status does not follow links, so a cache path that is a symlink or a directory is
    // not a regular file and skips the incremental path; `error` absorbs a failure to stat.
    if (has_cache_path && reference && tavrelin_core::net::has_https_scheme(reference->url) &&
        std::filesystem::is_regular_file(std::filesystem::symlink_status(settings.cache_path, error))) {
        std::stop_source stop;
        // The updater asks for no proxy and no extra headers: the client uses none.
        auto client = tavrelin_core::net::CurlHttpClient::create({
            .timeout = settings.request_timeout,
            .stop = stop.get_token(),
            .redirects = tavrelin_core::net::RedirectPolicy::follow_https(tavrelin_updater::kMaxRedirects),
            .schemes = tavrelin_core::net::Schemes::HttpsOnly,
            .trust_anchor = settings.trust_anchor,
        });
        // If the client cannot be created, the incremental path is skipped without writing the
        // kIncrementalUnavailable line.
        if (client) {
            // The key is read only when an incremental attempt is about to run; its absence then
            // fails the whole download instead of falling back.
            auto key = TRY(public_key(settings.updater_block));
            bytes = incremental_attempt(settings, executor, update, *reference, key, callbacks, std::move(*client), stop);
            if (!bytes) error_line(kIncrementalUnavailable);
        }
    }

    if (bytes) {
        // The incremental attempt only reports chunks, so finish is called here to move the stage
        // to verifying.
        if (callbacks.on_finish) callbacks.on_finish();
    } else {
        if (callbacks.on_chunk) callbacks.on_chunk(0, 0);
        bytes = TRY(updater.download(update, callbacks.on_chunk, callbacks.on_finish));
    }
    // The cache is written after either path; a failure there is only logged, and the download
    // still succeeds.
    if (has_cache_path) {
        if (auto cached = tavrelin_updater::cache_verified(settings.cache_path, *bytes); !cached)
            error_line(kCacheNotRetained);
    }
    return std::move(*bytes);
}

}  // namespace update_transfer
