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
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process/child_process.h"
#include "src/bridge/commands.h"

namespace keep_awake {

// Owns one running keep-awake process group, watched from its start: the kernel tells a thread of
// the watch when the tool ends. Releasing it kills the whole group without waiting; the reaper then
// collects the leader. Until then an ended leader stays uncollected, so its group id cannot be
// taken by another process and the kill reaches only what is left of the tool.
class KeepAwakeGuard {
public:
    // Takes `child` (the leader of its own group) and starts watching it; none when no watch can be
    // had (the child is then ended).
    [[nodiscard]] static std::optional<KeepAwakeGuard> hold(child_process::Child child);
    KeepAwakeGuard(KeepAwakeGuard&& other) noexcept = default;
    KeepAwakeGuard& operator=(KeepAwakeGuard&& other) noexcept;
    KeepAwakeGuard(KeepAwakeGuard const&) = delete;
    KeepAwakeGuard& operator=(KeepAwakeGuard const&) = delete;
    ~KeepAwakeGuard() { release(); }

    [[nodiscard]] pid_t pid() const { return m_child.pid(); }
    // Stopped once the tool has ended, before any listener is told.
    [[nodiscard]] std::stop_token ended() const;
    // Tells `listener` the tool's wait status once it ends, on the watch's thread. When it has
    // ended already, nothing is kept and its status is the answer instead.
    [[nodiscard]] std::optional<int> on_end(std::function<void(int status)> listener);
    void release();

    struct End;  // what the watch and the guard share

private:
    KeepAwakeGuard(child_process::Child child, std::shared_ptr<End> end)
        : m_child(std::move(child)), m_end(std::move(end)) {}
    child_process::Child m_child;
    std::shared_ptr<End> m_end;
};

// The keep-awake command line; its program is found through the search path.
[[nodiscard]] std::vector<std::string> inhibitor_command();

// How long the tool must keep running to count as started: one that refuses at once (no session
// bus) ends within it. A tool that refuses later (a policy check) is told by its end (below).
inline constexpr std::chrono::milliseconds kSettle{200};

// Starts the command in its own process group with `environment` (the program is looked up along
// its PATH) and only the standard streams, without waiting; no guard when it cannot be spawned.
[[nodiscard]] std::optional<KeepAwakeGuard> spawn_keep_awake(child_process::Environment const& environment,
                                                             std::vector<std::string> const& command = inhibitor_command());

// spawn_keep_awake, then waits out `settle` on the program's clock, or less when the tool ends
// first: no guard when it ended within it.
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
//
// The held tool's end is learned from its exit. A tool that ends within kSettle of being held, or
// ends with a failure status at any time (it refused, or lost its inhibitor), was no start:
// keep-awake turns off, and when set() last wrote "desktop.json" true, it is written false (a tool
// held from start-up alone leaves the file as it was, for the next launch). A tool killed by a
// signal (from outside) stays held, as does one that exits with status 0: keep-awake stays on
// until it is turned off.
class KeepAwake {
public:
    static constexpr std::string_view kStateName = "Keep-awake";

    // With a guard: held as started now (a tool that ends within kSettle did not start).
    explicit KeepAwake(child_process::Environment environment, std::optional<KeepAwakeGuard> guard = std::nullopt);
    // Turns keep-awake on (starting the tool unless it runs) or off, writes the outcome to
    // "desktop.json" of the state directory and answers it; all of it under the lock.
    [[nodiscard]] bool set(bool enabled);
    // Whether the keep-awake process is held.
    [[nodiscard]] bool active() const;
    // Whether keep-awake is on with a tool that has ended (killed from outside) and whose end has
    // been dealt with: it stays held until turned off.
    [[nodiscard]] bool holds_ended_tool() const;
    // Takes the guard out and ends its process; nothing when keep-awake is off.
    void release();

    struct Shared;  // what the tool's watch reaches, for as long as it lives

private:
    std::shared_ptr<Shared> m_shared;
};

// Start-up's keep-awake: when "desktop.json" in `state_dir` asks for it, the tool is spawned and
// held at once, without waiting: its end tells whether it started (see KeepAwake). Otherwise
// keep-awake is off. Nothing is written.
[[nodiscard]] std::shared_ptr<KeepAwake> at_startup(std::filesystem::path const& state_dir,
                                                    child_process::Environment environment,
                                                    std::vector<std::string> const& command = inhibitor_command());

commands::CommandResult set_keep_awake(commands::CommandContext& context);
commands::CommandResult get_keep_awake(commands::CommandContext& context);

}  // namespace keep_awake
