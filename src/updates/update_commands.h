// The four update commands: check, download (kept in memory until installed), install (then
// restart) and clear; the updater made for the channel in force, and the edition check that accepts
// only installers published for this edition on the same server and channel.
//
// Threads: check, download and install run as tasks on worker threads and may overlap; clear runs in
// the dispatch on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/text/json.h"
#include "native/updater/app_updater.h"
#include "src/bridge/commands.h"
#include "src/updates/pending_update.h"
#include "src/updates/update_transfer.h"

namespace update_commands {

inline constexpr std::string_view kEdition = "tavrelin-fwh-media";
inline constexpr std::string_view kNotConfigured =
    "Update service is not configured for this build. Please install an official Tavrelin build.";
inline constexpr std::string_view kOtherEdition = "Update belongs to another edition or release channel";
inline constexpr std::string_view kNoUpdate = "no update available";

// The answer of check_for_update.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;
};
[[nodiscard]] tavrelin_core::Json to_json(UpdateInfo const& info);

// The updater for the endpoint of the active channel, with a 600-second request time-out.
[[nodiscard]] Result<tavrelin_updater::AppUpdater> configured_updater(UpdateEnvironment const& environment);

// The edition check of an offered update against the active channel's endpoint.
[[nodiscard]] Result<void> validate_edition_update(UpdateEnvironment const& environment,
                                                   tavrelin_updater::OfferedUpdate const& update);

namespace edition_update {
// Accepts `download_url` only on the endpoint's origin (a default port counting as that port),
// without query or fragment, at {dir}v{V}-fwh/ followed by one of the edition's installer names:
// "{edition}-{V}-macos-arm64.app.tar.gz", "{edition}-{V}-windows-x64-setup.exe", or this build's
// Linux archive "Pinuva-{V}-{linux_target}.tar.gz" ({dir} is the endpoint's path without
// "latest.json"). Else kOtherEdition.
[[nodiscard]] Result<void> validate(std::string_view endpoint, std::string_view edition, std::string_view version,
                                    std::string_view download_url,
                                    std::string_view linux_target = tavrelin_updater::platform_key());
}  // namespace edition_update

// The commands' work, for a given state and event sink; `executor` (the application's runtime)
// runs the stop of an incremental attempt past its bound. Download and install check the folder
// the update would replace before any transfer.
[[nodiscard]] Result<std::optional<UpdateInfo>> check_for_update(PendingUpdate& pending);
// The version now held (also when it was held already), so the page names what was actually
// downloaded; none when the result was dropped by a clear.
[[nodiscard]] Result<std::optional<UpdateInfo>> download_update(PendingUpdate& pending, tavrelin_core::Executor& executor,
                                                                update_transfer::EventSender const& send);
// On success the installer is in place and `restart` has been called.
[[nodiscard]] Result<void> install_update(PendingUpdate& pending, tavrelin_core::Executor& executor,
                                          update_transfer::EventSender const& send, std::function<void()> const& restart);
void clear_pending_update(PendingUpdate& pending);

// Command bodies (no argument keys).
[[nodiscard]] commands::CommandResult check_for_update(commands::CommandContext& context);
[[nodiscard]] commands::CommandResult download_update(commands::CommandContext& context);
[[nodiscard]] commands::CommandResult install_update(commands::CommandContext& context);
[[nodiscard]] commands::CommandResult clear_pending_update(commands::CommandContext& context);

}  // namespace update_commands
