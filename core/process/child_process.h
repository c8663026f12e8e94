// Starting child programs: owned descriptors, environments built as data, one spawn call, and the
// child as a value that is always collected. Every child of the program starts here.
//
// Every descriptor made here is close-on-exec and numbered above standard input, output and
// error, so nothing leaks into a child except what a spawn hands it as its fds 0, 1 and 2. The
// desktop's own environment is read once, before main, and never changed: each child gets an
// environment built from that snapshot.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/base/unique_fd.h"
#include "core/runtime/quit.h"

namespace child_process {

using tavrelin_core::UniqueFd;

// open(2) with O_CLOEXEC added; the descriptor is moved above 2. The error is the system's text.
[[nodiscard]] tavrelin_core::Result<UniqueFd> open_fd(std::filesystem::path const& path, int flags, mode_t mode = 0);
// A close-on-exec duplicate above 2.
[[nodiscard]] tavrelin_core::Result<UniqueFd> duplicate(int fd);

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
// A close-on-exec pipe, both ends above 2.
[[nodiscard]] tavrelin_core::Result<Pipe> make_pipe();

// An environment as data: "NAME=VALUE" entries in order, raw bytes.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::vector<std::string> entries) : m_entries(std::move(entries)) {}
    // A copy of the process's environment as it is now.
    [[nodiscard]] static Environment from_process();

    // The value of the first entry named `name`.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    // Replaces the first entry of that name (dropping any later ones) or appends one.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    [[nodiscard]] std::vector<std::string> const& entries() const { return m_entries; }

private:
    std::vector<std::string> m_entries;
};

// The desktop's environment as it was when the program started, before any library could change
// it. Children inherit this, never the live environment.
[[nodiscard]] Environment const& startup_environment();

// Whether a program name without "/" is looked up along the PATH of the child's environment.
enum class SearchPath { No, Yes };
// Whether the child leads a new process group of its own (its group id is its process id).
enum class NewProcessGroup { No, Yes };

struct SpawnRequest {
    // The file to run; with SearchPath::Yes, a name without "/" is looked up along the PATH of
    // `environment`, as exec does. Never run through a shell.
    std::string program;
    std::vector<std::string> args;  // after argv[0], which is `program`
    // The child's whole environment; none gives it an empty one. The live environment of this
    // process is never passed on.
    Environment const* environment = nullptr;
    // The child's fds 0, 1 and 2; -1 gives the null device. The child keeps no other descriptor.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // With Yes, the child leads a new process group before it runs.
    NewProcessGroup new_process_group = NewProcessGroup::No;
    SearchPath search_path = SearchPath::No;
};

// One started child process and the duty to collect it, held by exactly one owner.
//
//     auto child = TRY(child_process::spawn(request));
//     ... close its input, or child.signal_group(SIGTERM) when it leads its own group ...
//     int status = TRY(child.wait());
//
// No zombie is ever left: destroying a child that has not been collected waits for it (so its
// owner ends it first), and detach_to_reaper() hands it to a thread that waits for it instead. A
// child ended through its process group is collected the same way. A moved-from child owns
// nothing. Threads: one owner thread at a time.
class Child {
public:
    Child(Child&& other) noexcept;
    // Collects the child this one held, as the destructor does, before taking the other's.
    Child& operator=(Child&& other) noexcept;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child();

    // The process id; -1 once moved from or detached.
    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] bool leads_group() const { return m_leads_group; }
    // waitpid without waiting: the wait status once collected (it then stays collected), none while
    // the child runs.
    [[nodiscard]] tavrelin_core::Result<std::optional<int>> try_wait();
    // Waits for the child to end: its wait status.
    [[nodiscard]] tavrelin_core::Result<int> wait();
    // Sends `signal` to the child's whole process group; only for a child that leads one. The
    // group id stays taken while any member lives, so this still reaches what is left of the
    // group after the leader was collected.
    [[nodiscard]] tavrelin_core::Result<void> signal_group(int signal);
    // Gives the child to a thread of its own that waits for it, so the caller never blocks; when no
    // thread can be had, waits here. For a child that leads its own group, the thread then also
    // collects the members of that group re-parented to this process (orphans left when the
    // leader ended), as they end. This value owns nothing afterwards.
    void detach_to_reaper() &&;

private:
    friend tavrelin_core::Result<Child> spawn(SpawnRequest const& request);
    Child(pid_t pid, NewProcessGroup group) : m_pid(pid), m_leads_group(group == NewProcessGroup::Yes) {}
    void collect() noexcept;

    pid_t m_pid = -1;
    bool m_leads_group = false;
    std::optional<int> m_status;
};

// Calls `on_end` once with the wait status of `child` when it ends, on a thread of its own that the
// kernel wakes at the child's exit (no polling). The child is not collected: its Child keeps that
// duty, and until it is done the ended child's id (and group id) stays taken. No call comes for a
// child collected before the watch saw it end. The thread ends when the child does, so the child's
// owner ends it, as it must anyway. Fails (and watches nothing) when no thread can be had.
[[nodiscard]] tavrelin_core::Result<void> watch_exit(Child const& child, std::function<void(int status)> on_end);

// Starts the child with every signal at its default action and none blocked, and only the three
// standard descriptors. Answers the child, or the system's error text when it could not be started
// (no child exists then).
[[nodiscard]] tavrelin_core::Result<Child> spawn(SpawnRequest const& request);

struct ToolOutput {
    int status = 0;   // wait status
    std::string out;  // standard output (empty unless captured)
    std::string err;  // standard error (empty unless captured)
};

// The most a captured stream keeps: its last kToolOutputLimit bytes.
inline constexpr std::size_t kToolOutputLimit = 4 * 1024 * 1024;

// Runs a tool to its end with standard input on the null device, as the leader of a process group
// of its own; a name without "/" is looked up along the PATH of `environment`. With `capture`, its
// standard output and standard error are collected (drained together, so neither pipe can stall
// it) until the tool exits, then whatever the pipes still hold is taken without waiting: a process
// the tool left behind holding the pipes cannot keep the caller waiting. Each stream keeps its last
// kToolOutputLimit bytes. Without `capture`, both go to the null device.
// A stop requested on `cancel` (the program's quit unless given) ends the wait: the tool's group
// gets TERM, then KILL after kQuitTermWindow, and the answer is kQuitting.
[[nodiscard]] tavrelin_core::Result<ToolOutput> run_tool(std::string program, std::vector<std::string> args,
                                                         Environment const& environment, bool capture,
                                                         std::stop_token cancel = tavrelin_core::quit_token());

// Whether `pid` is a child of this process held by a Child value (not yet collected). Code that
// collects children it did not start (adopted orphans) must leave these alone.
[[nodiscard]] bool owned_by_child(pid_t pid);

// Makes this process the child subreaper of its descendants: an orphan anywhere below it is
// re-parented here instead of to init, so it can still be found, ended and collected.
[[nodiscard]] tavrelin_core::Result<void> become_child_subreaper();

// True for a wait status of a normal exit with code 0.
[[nodiscard]] bool exited_cleanly(int status);

}  // namespace child_process
