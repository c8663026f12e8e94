// The update commands' shared state: at most one downloaded installer waiting to be installed, and
// the one download reservation that lets a single transfer run at a time; with the settings the
// commands work with.
//
//   auto* pending = TRY(context.require<update_commands::PendingUpdate>());
//   auto reserved = TRY(update_commands::reserve_update_prefetch(*pending, "1.4.0"));
//   if (!reserved) return Json(nullptr);   // that version is already held
//
// Threads: any. The state's lock is held only for bookkeeping, never across a request, a transfer,
// a signature check or an installation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/runtime/clock.h"
#include "core/text/json.h"
#include "src/updates/update_selection.h"

namespace update_commands {

using tavrelin_core::Result;

// What the update commands work with. The program's values come from start-up; tests give their
// own (a loopback endpoint, a test CA, fakes for the idle check and the installation).
struct UpdateEnvironment {
    // The base manifest URL of the stable channel (the build's UPDATE_MANIFEST_URL).
    std::string manifest_url = std::string(update_selection::UPDATE_MANIFEST_URL);
    // The process-wide channel selection.
    std::function<update_selection::Slot const&()> selection = update_selection::update_selection;
    std::string current_version;         // the running program's version
    tavrelin_core::Json updater_block;   // the generated configuration's updater block (`pubkey`)
    std::filesystem::path cache_dir;     // the application cache folder; empty when unknown
    std::filesystem::path trust_anchor;  // tests only: a CA file trusted in place of the system's
    std::chrono::milliseconds incremental_bound = std::chrono::seconds(600);
    std::shared_ptr<tavrelin_core::Clock> clock = tavrelin_core::steady_clock();  // times incremental_bound
    // The workflow idle check; the program's checks the state folder's local video runs.
    std::function<Result<void>()> require_idle;
    // Every check of the folder the update would replace (writable by the user, not the system's,
    // holding nothing beyond what a release installed), run before any transfer.
    std::function<Result<void>()> check_install;
    // Installs verified installer bytes over the running program's folder and asks for the restart
    // into it; the program's uses the updater's safe extraction and swap.
    std::function<Result<void>(std::span<const std::uint8_t>)> install;
};

// The program's environment: the build's endpoint, version and updater block, the user cache folder
// of the application `identifier`, the state folder's idle check and the installation of this
// program's folder.
[[nodiscard]] UpdateEnvironment program_environment(std::string current_version, tavrelin_core::Json updater_block,
                                                   std::string_view identifier);

struct HeldUpdate {
    std::string version;
    std::vector<std::uint8_t> bytes;
};

struct PendingUpdateState {
    std::optional<HeldUpdate> held_update;
    bool download_running = false;
    bool discard_result = false;
};

class PendingUpdate {
public:
    static constexpr std::string_view kStateName = "Pending update";

    explicit PendingUpdate(UpdateEnvironment environment) : m_environment(std::move(environment)) {}

    [[nodiscard]] UpdateEnvironment const& environment() const { return m_environment; }

    // Runs fn(PendingUpdateState&) under the lock.
    template <class Fn>
    decltype(auto) with_state(Fn&& fn) {
        return m_state.with_lock(std::forward<Fn>(fn));
    }

private:
    UpdateEnvironment m_environment;
    tavrelin_core::Guarded<PendingUpdateState> m_state;
};

// The one download reservation: clears `download_running` when it ends, on every path.
class UpdateDownloadGuard {
public:
    explicit UpdateDownloadGuard(PendingUpdate& pending) : m_pending(&pending) {}
    UpdateDownloadGuard(UpdateDownloadGuard&& other) noexcept : m_pending(std::exchange(other.m_pending, nullptr)) {}
    UpdateDownloadGuard& operator=(UpdateDownloadGuard&&) = delete;
    UpdateDownloadGuard(UpdateDownloadGuard const&) = delete;
    ~UpdateDownloadGuard() { release(); }
    // Ends the reservation now.
    void release() {
        if (auto* pending = std::exchange(m_pending, nullptr))
            pending->with_state([](PendingUpdateState& state) { state.download_running = false; });
    }

private:
    PendingUpdate* m_pending;
};

inline constexpr std::string_view kDownloadInProgress = "an update download is already in progress";
inline constexpr std::string_view kStillDownloading = "the update is still downloading; try again shortly";

// None when `version` is already held; else a reservation, or kDownloadInProgress.
[[nodiscard]] Result<std::optional<UpdateDownloadGuard>> reserve_update_prefetch(PendingUpdate& pending,
                                                                                 std::string_view version);
// Takes the held installer out (the store is empty afterwards): its bytes when it is of `version`;
// else a reservation, or kStillDownloading.
[[nodiscard]] Result<std::variant<std::vector<std::uint8_t>, UpdateDownloadGuard>> reserve_update_install(
    PendingUpdate& pending, std::string_view version);

}  // namespace update_commands
