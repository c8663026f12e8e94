// Keeping the machine awake while the application runs.
//
// Keep-awake runs the desktop's inhibitor tool as a child in its own process group for as long as
// the preference is on; the preference lives in "desktop.json" of the state directory and is
// applied again at the next start.
// Threads: at_startup on the main thread (it never waits); KeepAwake's members on the blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/guarded.h"
#include "core/process/child_process.h"
#include "core/runtime/runtime.h"
#include "src/bridge/commands.h"

namespace keep_awake {

// Owns one running keep-awake process group. Releasing it kills the whole group without waiting;
// the leader is collected by the spawner's reaper.
class KeepAwakeGuard {
public:
    explicit KeepAwakeGuard(child_process::Child child) : m_child(std::move(child)) {}
    KeepAwakeGuard(KeepAwakeGuard&& other) noexcept = default;
    KeepAwakeGuard& operator=(KeepAwakeGuard&& other) noexcept;
    KeepAwakeGuard(KeepAwakeGuard const&) = delete;
    KeepAwakeGuard& operator=(KeepAwakeGuard const&) = delete;
    ~KeepAwakeGuard() { release(); }

    [[nodiscard]] pid_t pid() const { return m_child.pid(); }
    // Whether the process has ended; an ended one is collected here, and its release then sends
    // no signal (its group id may be free again).
    [[nodiscard]] bool ended();
    void release();

private:
    child_process::Child m_child;
    bool m_collected = false;
};

// The keep-awake command line; its program is found through the search path.
[[nodiscard]] std::vector<std::string> inhibitor_command();

// How long the tool must keep running to count as started: one that refuses (no session bus, no
// permission) exits at once.
inline constexpr std::chrono::milliseconds kSettle{200};

// Starts the command in its own process group with `environment` (the program is looked up along
// its PATH) and only the standard streams, without waiting; no guard when it cannot be spawned.
[[nodiscard]] std::optional<KeepAwakeGuard> spawn_keep_awake(child_process::Environment const& environment,
                                                             std::vector<std::string> const& command = inhibitor_command());

// spawn_keep_awake, then waits out `settle`: no guard when the tool ended within it.
[[nodiscard]] std::optional<KeepAwakeGuard> start_keep_awake(
    child_process::Environment const& environment, std::vector<std::string> const& command = inhibitor_command(),
    std::chrono::milliseconds settle = kSettle);

// The largest "desktop.json" read: the program writes 20 bytes; the bound keeps a hostile file
// from filling memory.
inline constexpr std::uint64_t kPreferenceByteLimit = 65536;

// True only when "desktop.json" in `state_dir` is a JSON object whose "keep_awake" is the boolean
// true. The file is read without following a link or waiting on a FIFO, and only when it is a
// regular file of at most kPreferenceByteLimit bytes.
[[nodiscard]] bool requested(std::filesystem::path const& state_dir);

// Shared state: the environment keep-awake starts with (the program's start-up snapshot) and the
// optional running keep-awake process, under one lock that each operation takes for its whole run.
class KeepAwake {
public:
    static constexpr std::string_view kStateName = "Keep-awake";

    explicit KeepAwake(child_process::Environment environment, std::optional<KeepAwakeGuard> guard = std::nullopt)
        : m_environment(std::move(environment)), m_slot(std::move(guard)) {}
    // Turns keep-awake on (starting the tool unless it runs) or off, writes the outcome to
    // "desktop.json" of the state directory and answers it; all of it under the lock.
    [[nodiscard]] bool set(bool enabled);
    // Whether the keep-awake process is held.
    [[nodiscard]] bool active() const;
    // Takes the guard out and ends its process; nothing when keep-awake is off.
    void release();
    // The check of a start that did not wait: when the held guard is still the process `pid` and
    // that process has ended, keep-awake turns off (the tool refused). Any other guard, or none,
    // stays as it is. Nothing is written or reported.
    void drop_if_ended(pid_t pid);

private:
    child_process::Environment const m_environment;
    tavrelin_core::Guarded<std::optional<KeepAwakeGuard>> m_slot;
};

// Start-up's keep-awake: when "desktop.json" in `state_dir` asks for it, the tool is spawned and
// held at once, and its check (a tool that ends within `settle` did not start) runs `settle` later
// on `executor`'s blocking pool, so the caller never waits for it; else keep-awake is off.
[[nodiscard]] std::shared_ptr<KeepAwake> at_startup(std::filesystem::path const& state_dir,
                                                    child_process::Environment environment,
                                                    tavrelin_core::Executor& executor,
                                                    std::vector<std::string> const& command = inhibitor_command(),
                                                    std::chrono::milliseconds settle = kSettle);

commands::CommandResult set_keep_awake(commands::CommandContext& context);
commands::CommandResult get_keep_awake(commands::CommandContext& context);

}  // namespace keep_awake
