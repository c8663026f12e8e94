/*
 * Carries out the update commands over PendingUpdate's shared state. Each command builds an
 * updater from the manifest URL and the channel selection, asks it for the offered update, and
 * checks that the download URL lies in this edition's release folder. download_update reserves the
 * single transfer and keeps the bytes unless clear_pending_update asked for them to be dropped.
 * install_update takes held bytes of the offered version or downloads them itself, verifies their
 * signature, checks idleness again, installs and restarts. The state lock is taken only in the
 * reserve functions and in short with_state calls.
 */
#include "src/updates/update_commands.h"

#include <cstdlib>

#include "core/fs/state_dir.h"
#include "core/net/curl_url.h"
#include "core/net/url.h"
#include "core/text/text.h"
#include "native/updater/install.h"
#include "native/updater/minisign.h"
#include "native/updater/restart.h"
#include "shell/app.h"
#include "src/service/bundled_workflows.h"

namespace update_commands {
namespace {

using tavrelin_core::fail;
using tavrelin_core::Json;

update_transfer::TransferSettings transfer_settings(UpdateEnvironment const& environment) {
    update_transfer::TransferSettings settings;
    // The cache path is set only when the cache folder is known; an empty cache_dir leaves the
    // transfer's default.
    if (!environment.cache_dir.empty()) settings.cache_path = update_transfer::installer_cache_path(environment.cache_dir);
    settings.updater_block = environment.updater_block;
    settings.incremental_bound = environment.incremental_bound;
    settings.clock = environment.clock;
    settings.trust_anchor = environment.trust_anchor;
    return settings;
}

// The updater, its offered update (kNoUpdate when there is none) and the edition check.
struct Offer {
    tavrelin_updater::AppUpdater updater;
    tavrelin_updater::OfferedUpdate update;
};
// Unlike check_for_update, having no offer is an error here (kNoUpdate), because download and
// install need an update to act on.
Result<Offer> offered_update(UpdateEnvironment const& environment) {
    auto updater = TRY(configured_updater(environment));
    auto offered = TRY(updater.check());
    if (!offered) return fail(std::string(kNoUpdate));
    TRY(validate_edition_update(environment, *offered));
    return Offer{std::move(updater), std::move(*offered)};
}

// The ready event reports the finished size as both downloaded and total.
Json ready_event(std::uint64_t size) {
    return update_transfer::to_json({.downloaded = size, .total = size, .stage = update_transfer::UpdateDownloadStage::Ready});
}

Result<tavrelin_updater::InstallTarget> own_install_target() {
    auto program = tavrelin_core::own_program();
    if (!program) return fail("Cannot find the installed program: " + program.error());
    return tavrelin_updater::install_target_of(*program);
}

// A restart is requested only once install_archive succeeds, and it takes the receipt that install
// produced.
Result<void> install_over_own_folder(std::span<const std::uint8_t> installer) {
    auto target = TRY(own_install_target());
    auto receipt = TRY(tavrelin_updater::install_archive(target, installer));
    tavrelin_updater::request_restart(std::move(receipt));
    return {};
}

}  // namespace

UpdateEnvironment program_environment(std::string current_version, Json updater_block, std::string_view identifier) {
    UpdateEnvironment environment;
    environment.current_version = std::move(current_version);
    environment.updater_block = std::move(updater_block);
    // When the cache folder cannot be found the path stays empty, which turns off both the
    // installer cache and the download spool folder.
    environment.cache_dir = tavrelin_core::application_cache_dir(identifier).value_or(std::filesystem::path());
    environment.require_idle = [] {
        return bundled_workflows::require_idle(tavrelin_core::state_dir_for(tavrelin_core::kProfile));
    };
    // Only checks that the install target resolves; the target itself is discarded.
    environment.check_install = []() -> Result<void> {
        TRY(own_install_target());
        return {};
    };
    environment.install = install_over_own_folder;
    return environment;
}

Result<std::optional<UpdateDownloadGuard>> reserve_update_prefetch(PendingUpdate& pending, std::string_view version) {
    return pending.with_state([&](PendingUpdateState& state) -> Result<std::optional<UpdateDownloadGuard>> {
        // Order matters: a held installer of this version answers none even while another transfer
        // runs. Otherwise a running transfer is an error, and a fresh reservation clears
        // discard_result so an earlier clear cannot drop this result.
        if (state.held_update && state.held_update->version == version) return std::nullopt;
        if (state.download_running) return fail(std::string(kDownloadInProgress));
        state.download_running = true;
        state.discard_result = false;
        return std::optional<UpdateDownloadGuard>(std::in_place, pending);
    });
}

Result<std::variant<std::vector<std::uint8_t>, UpdateDownloadGuard>> reserve_update_install(PendingUpdate& pending,
                                                                                            std::string_view version) {
    using Reserved = std::variant<std::vector<std::uint8_t>, UpdateDownloadGuard>;
    return pending.with_state([&](PendingUpdateState& state) -> Result<Reserved> {
        // The held installer is taken out on every call, so one of another version is dropped:
        // holding 1.3.0 while installing 1.4.0 discards the 1.3.0 bytes, then reserves or fails
        // with kStillDownloading.
        auto held = std::exchange(state.held_update, std::nullopt);
        if (held && held->version == version) return Reserved(std::move(held->bytes));
        if (state.download_running) return fail(std::string(kStillDownloading));
        state.download_running = true;
        state.discard_result = false;
        return Reserved(std::in_place_type<UpdateDownloadGuard>, pending);
    });
}

Json to_json(UpdateInfo const& info) {
    Json json = Json::object();
    json["version"] = info.version;
    json["notes"] = info.notes ? Json(*info.notes) : Json(nullptr);
    return json;
}

Result<tavrelin_updater::AppUpdater> configured_updater(UpdateEnvironment const& environment) {
    // A blank manifest URL after trimming means updates are not configured.
    auto const base = tavrelin_core::trim_unicode(environment.manifest_url);
    if (base.empty()) return fail(std::string(kNotConfigured));
    auto const& slot = environment.selection();
    auto endpoint = TRY(update_selection::with_selection(slot, [&](update_channel::Selection& selection) -> Result<std::string> {
        auto text = TRY(selection.endpoint(base));
        // The derived endpoint is parsed again as libcurl reads it, so an address it would not
        // accept fails before the updater is built.
        if (auto parsed = tavrelin_core::net::read_curl_url(text); !parsed) return fail("Invalid update service address: " + parsed.error());
        return text;
    }));
    tavrelin_updater::UpdaterConfig config;
    config.endpoint = std::move(endpoint);
    config.current_version = environment.current_version;
    // An absent or unreadable key leaves an empty key here; install_update reads the key again
    // with TRY and fails before installing.
    config.public_key = update_transfer::public_key(environment.updater_block).value_or(std::string{});
    config.timeout = std::chrono::seconds(600);
    config.trust_anchor = environment.trust_anchor;
    // A download is written beside the installer cache as it arrives.
    if (!environment.cache_dir.empty())
        config.spool_folder = update_transfer::installer_cache_path(environment.cache_dir).parent_path();
    return tavrelin_updater::AppUpdater::build(std::move(config));
}

Result<void> validate_edition_update(UpdateEnvironment const& environment, tavrelin_updater::OfferedUpdate const& update) {
    auto const& slot = environment.selection();
    return update_selection::with_selection(slot, [&](update_channel::Selection& selection) -> Result<void> {
        // Derives the endpoint again from the selection, and the offer is judged against the
        // folder of that manifest.
        auto endpoint = TRY(selection.endpoint(environment.manifest_url));
        return edition_update::validate(endpoint, kEdition, update.version, update.download_url);
    });
}

namespace edition_update {

Result<void> validate(std::string_view endpoint, std::string_view edition, std::string_view version,
                      std::string_view download_url, std::string_view linux_target) {
    auto base = TRY(tavrelin_core::net::read_curl_url(endpoint));
    auto const& endpoint_path = base.path;
    constexpr std::string_view kManifest = "latest.json";
    if (!std::string_view(endpoint_path).ends_with(kManifest)) return fail("Invalid edition update endpoint");
    auto const directory = endpoint_path.substr(0, endpoint_path.size() - kManifest.size());

    auto const refused = fail(std::string(kOtherEdition));
    auto offered = tavrelin_core::net::read_curl_url(download_url);
    // The offered URL must parse and have no query or fragment; its origin must equal the
    // endpoint's, and an opaque "null" origin is refused outright.
    if (!offered || offered->query_or_fragment) return refused;
    // The path is judged as libcurl, which fetches it, reads it; the origin by the web's rule.
    auto const endpoint_origin = tavrelin_core::net::web_origin(endpoint);
    if (endpoint_origin == "null" || tavrelin_core::net::web_origin(download_url) != endpoint_origin) return refused;

    std::string const version_text(version);
    // With endpoint path "/r/latest.json", version "1.4.0" and edition "E", the folder is
    // "/r/v1.4.0-fwh/" and the accepted names include
    // "/r/v1.4.0-fwh/E-1.4.0-macos-arm64.app.tar.gz".
    std::string const folder = directory + "v" + version_text + "-fwh/";
    std::string const prefix = folder + std::string(edition) + "-" + version_text + "-";
    std::string const accepted[] = {
        prefix + "macos-arm64.app.tar.gz",
        prefix + "windows-x64-setup.exe",
        folder + "Pinuva-" + version_text + "-" + std::string(linux_target) + ".tar.gz",
    };
    auto const& path = offered->path;
    // Paths must match exactly; any other file, even in the same folder, is refused as another
    // edition's.
    for (auto const& name : accepted)
        if (path == name) return {};
    return refused;
}

}  // namespace edition_update

Result<std::optional<UpdateInfo>> check_for_update(PendingUpdate& pending) {
    auto const& environment = pending.environment();
    auto updater = TRY(configured_updater(environment));
    auto offered = TRY(updater.check());
    if (!offered) return std::nullopt;
    TRY(validate_edition_update(environment, *offered));
    return UpdateInfo{offered->version, offered->notes};
}

Result<std::optional<UpdateInfo>> download_update(PendingUpdate& pending, tavrelin_core::Executor& executor,
                                                  update_transfer::EventSender const& send) {
    auto const& environment = pending.environment();
    auto offer = TRY(offered_update(environment));
    // The install folder is checked before reserving, so no transfer starts for a folder that
    // cannot be replaced.
    if (environment.check_install) TRY(environment.check_install());
    UpdateInfo const info{offer.update.version, offer.update.notes};
    auto reservation = TRY(reserve_update_prefetch(pending, offer.update.version));
    // None here means this version is already held, so the offer is answered without downloading
    // again.
    if (!reservation) return info;
    // If the transfer fails, TRY returns and the guard's destructor clears download_running.
    auto bytes = TRY(update_transfer::download(transfer_settings(environment), executor, offer.updater, offer.update,
                                               update_transfer::update_download_callbacks(send)));
    std::uint64_t const size = bytes.size();
    bool const kept = pending.with_state([&](PendingUpdateState& state) {
        // clear_pending_update set this flag during the transfer, so the bytes are dropped, the
        // flag is reset and the command answers null.
        if (state.discard_result) {
            state.discard_result = false;
            return false;
        }
        state.held_update = HeldUpdate{offer.update.version, std::move(bytes)};
        return true;
    });
    // The reservation ends only after the bytes are stored, so the next reservation finds them
    // held instead of starting a second transfer.
    reservation->release();
    if (!kept) return std::nullopt;
    if (send) send(ready_event(size));
    return info;
}

Result<void> install_update(PendingUpdate& pending, tavrelin_core::Executor& executor,
                            update_transfer::EventSender const& send, std::function<void()> const& restart) {
    auto const& environment = pending.environment();
    // Idleness is checked here and again after the transfer and verification, since a long
    // download leaves time for a workflow to start.
    if (environment.require_idle) TRY(environment.require_idle());
    auto offer = TRY(offered_update(environment));
    if (environment.check_install) TRY(environment.check_install());
    auto reserved = TRY(reserve_update_install(pending, offer.update.version));
    std::vector<std::uint8_t> installer;
    if (auto* held = std::get_if<std::vector<std::uint8_t>>(&reserved)) {
        installer = std::move(*held);
    } else {
        auto& reservation = std::get<UpdateDownloadGuard>(reserved);
        auto fetched = update_transfer::download(transfer_settings(environment), executor, offer.updater, offer.update,
                                                 update_transfer::update_download_callbacks(send));
        // The result is kept until the reservation ends, so a failed download still frees it;
        // bytes fetched here are never stored as held.
        reservation.release();
        installer = TRY(std::move(fetched));
    }
    auto key = TRY(update_transfer::public_key(environment.updater_block));
    // Held and freshly fetched bytes alike are verified against the offer's signature before
    // anything is installed.
    TRY(tavrelin_updater::verify(installer, offer.update.signature, key));
    if (environment.require_idle) TRY(environment.require_idle());
    if (!environment.install) return fail("Updates cannot be installed by this program");
    TRY(environment.install(installer));
    // The restart callback runs only after a successful install.
    if (restart) restart();
    return {};
}

void clear_pending_update(PendingUpdate& pending) {
    pending.with_state([](PendingUpdateState& state) {
        state.held_update.reset();
        // A running transfer cannot be stopped, so it is marked to have its result dropped;
        // install_update never reads this flag, and the next reservation resets it.
        if (state.download_running) state.discard_result = true;
    });
}

commands::CommandResult check_for_update(commands::CommandContext& context) {
    auto* pending = TRY(context.require<PendingUpdate>());
    auto info = TRY(check_for_update(*pending));
    // No offered update answers null rather than an error.
    if (!info) return Json(nullptr);
    return to_json(*info);
}

commands::CommandResult download_update(commands::CommandContext& context) {
    auto* pending = TRY(context.require<PendingUpdate>());
    auto& app = context.app();
    auto held = TRY(download_update(*pending, app.executor(), update_transfer::progress_events(app)));
    // Null means the finished download was dropped by a clear during the transfer.
    if (!held) return Json(nullptr);
    return to_json(*held);
}

commands::CommandResult install_update(commands::CommandContext& context) {
    auto* pending = TRY(context.require<PendingUpdate>());
    auto& app = context.app();
    // After a successful installation the event loop ends through the normal exit path and the
    // program is launched again, so the page sees no more than this null.
    TRY(install_update(*pending, app.executor(), update_transfer::progress_events(app), [&app] { app.request_exit(0); }));
    return Json(nullptr);
}

commands::CommandResult clear_pending_update(commands::CommandContext& context) {
    auto* pending = TRY(context.require<PendingUpdate>());
    clear_pending_update(*pending);
    return Json(nullptr);
}

}  // namespace update_commands
