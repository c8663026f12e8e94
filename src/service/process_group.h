// Supervision of the local service's process group: the service runs as the leader of its own
// group, and stopping it ends the service, everything left in its group and every process that
// descends from them by parent links, including descendants that moved to a group of their own.
//
// Processes are known by identity (process id + start time) from fresh snapshots of the process
// table read from /proc, so a process id handed to an unrelated process never counts as one of
// ours; signals go through kill(2). Nothing here starts a thread: every call blocks its caller,
// polling every 20 ms on the process's clock (the steady clock unless a test gives its own).
//
// The program is the child subreaper of its descendants, so a daemon the service starts (a
// double fork, often with setsid) is re-parented to the program instead of to init. Such an
// adopted orphan is counted as the service's when it was recorded below the service, when it is
// in the service's group or session while the service runs, or when its environment carries the
// launch's mark (launch_mark(): an entry every child that runs the service's executable is given
// and the program itself does not have). It is then stopped with the service, and collected here
// once it has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/process/child_process.h"
#include "core/runtime/clock.h"

namespace process_group {

using tavrelin_core::Result;

// One process of a snapshot. `started` is its start time as text (clock ticks since boot from
// /proc; the lstart words in a ps listing). Two identities are the same process when pid and
// started are equal. `session` and `zombie` are known only from /proc (0 and false otherwise).
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::uint32_t pgid = 0;
    std::string started;
    std::uint32_t session = 0;
    bool zombie = false;  // ended, waiting to be collected by its parent

    [[nodiscard]] bool same_process(ProcessIdentity const& other) const {
        return pid == other.pid && started == other.started;
    }
    bool operator==(ProcessIdentity const&) const = default;
};

using ProcessSnapshot = std::vector<ProcessIdentity>;

inline constexpr std::string_view kCouldNotInspect = "could not inspect sidecar descendants";
inline constexpr std::string_view kInvalidIdentity = "invalid process identity";
inline constexpr std::string_view kDidNotExit = "sidecar did not exit";
inline constexpr std::string_view kGroupDidNotExit = "sidecar process group did not exit";

// Parses "pid ppid pgid lstart" lines (a ps listing, already decoded as text): exactly 8 words a
// line, ids in decimal with an optional "+" that fit 32 bits. Any other line fails the whole
// table with "invalid process identity". A CR before a line end is dropped.
[[nodiscard]] Result<ProcessSnapshot> parse_process_table(std::string_view text);

// Every process of the system from /proc/<pid>/stat, in directory order; a process that ends while
// it is read is left out. "could not inspect sidecar descendants" when /proc cannot be listed.
[[nodiscard]] Result<ProcessSnapshot> read_process_table();

// Parses one /proc/<pid>/stat text; none when it does not have the kernel's form.
[[nodiscard]] std::optional<ProcessIdentity> parse_proc_stat(std::string_view text);

// Ends every child of this process and collects it, orphans re-parented here while they end
// included: SIGTERM first, SIGKILL to what is left once `grace` has passed, and giving up after
// another `grace`. Answers how many children were still alive then (0 when none is left). Blocks
// the caller; for the moment before the program replaces itself, when nothing else runs.
[[nodiscard]] Result<std::size_t> end_children(std::chrono::milliseconds grace);

// How long the service has to exit once its standard input is closed, and how long what a TERM
// of the stop reached has before its KILL. A stop at quit keeps both: the service may be saving.
inline constexpr std::chrono::seconds kExitGrace{6};
inline constexpr std::chrono::seconds kKillGrace{1};

// Ends every process but this one whose environment holds `mark` ("NAME=VALUE"): what the service,
// its plugin manager or the workflow installer left running, wherever it moved. TERM first, KILL to
// what is left once `grace` has passed, giving up after another `grace`; ended orphans re-parented
// to this program are collected. Answers how many were still alive then (at once when none is
// left). Blocks the caller.
[[nodiscard]] std::size_t end_marked(std::string_view mark, std::chrono::milliseconds grace);

// What the supervision asks of the system. Tests replace it to count calls or to make them fail.
class ProcessTools {
public:
    virtual ~ProcessTools() = default;
    // The process table (read_process_table()).
    virtual Result<ProcessSnapshot> snapshot();
    // Sends a signal with kill(2), given as kill(1)'s arguments: "-0", "-TERM" or "-KILL", then
    // either "--" and "-PGID" (the group) or a process id. Answers a wait status as the tool would
    // end: 0 when the signal was sent, exit status 1 when not.
    virtual Result<int> emulate_kill_tool(std::vector<std::string> const& args);
    // Whether the environment `pid` started with holds `entry` ("NAME=VALUE"); false when it
    // cannot be read.
    virtual bool environment_holds(pid_t pid, std::string_view entry);
};

[[nodiscard]] std::shared_ptr<ProcessTools> system_tools();

// The name of the launch's mark in a child's environment.
inline constexpr std::string_view kLaunchMarkName = "TAVRELIN_LAUNCH_MARK";

// The launch's mark, "TAVRELIN_LAUNCH_MARK={32 random hex digits}", made once per run of the
// program. The program's own environment never holds it (a value it inherited is another run's),
// so no process it did not give the mark to carries it, whatever the desktop's environment holds.
[[nodiscard]] std::string const& launch_mark();

// Gives the child's environment the launch's mark: for every child that runs the service's
// executable (the service, its plugin manager, the workflow package's installer), so the daemons
// they leave behind are known as the service's.
void mark_child(child_process::Environment& environment);

// The running local service: its process (also its group's id), the write end of its standard
// input (the desktop's lifetime pipe), and the identities of the processes it started.
//
// One holder at a time; every call runs on the caller's thread. Dropping it runs stop() and, when
// that fails, logs "could not stop sidecar {pid}: {error}".
class ServiceGroup {
public:
    ServiceGroup(child_process::Child child, child_process::UniqueFd stdin_write,
                 std::shared_ptr<ProcessTools> tools = system_tools(),
                 std::shared_ptr<tavrelin_core::Clock> clock = tavrelin_core::steady_clock());
    ~ServiceGroup();
    ServiceGroup(ServiceGroup const&) = delete;
    ServiceGroup& operator=(ServiceGroup const&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] bool stopped() const { return m_stopped; }
    [[nodiscard]] bool exited() const { return m_exited; }
    [[nodiscard]] bool stdin_open() const { return static_cast<bool>(m_stdin); }
    // The wait status once collected.
    [[nodiscard]] std::optional<int> exit_status() const { return m_status; }
    [[nodiscard]] std::vector<ProcessIdentity> const& descendants() const { return m_descendants; }

    // Counts an orphan re-parented to this program as the service's when its environment holds
    // `entry` ("NAME=VALUE"), an entry the launch gave the service (and so the processes it starts)
    // and the program's own environment lacks: launch_mark() for the program's launches.
    void mark_launch(std::string entry) { m_launch_mark = std::move(entry); }

    // A fresh snapshot of every process; "could not inspect sidecar descendants" when ps fails.
    [[nodiscard]] Result<ProcessSnapshot> process_snapshot();
    // Records processes newly found in the group (while the service runs) and below the followed
    // processes by parent links. Once the service has exited, only recorded processes still alive
    // are followed: the group id may belong to someone else by then.
    [[nodiscard]] Result<void> capture_descendants();
    // The snapshot's entries that are recorded descendants, in snapshot order.
    [[nodiscard]] std::vector<ProcessIdentity> live_descendants(ProcessSnapshot const& snapshot) const;
    [[nodiscard]] Result<bool> group_exists();
    // `signal` is given as kill(1) takes it: "-TERM" or "-KILL".
    [[nodiscard]] Result<void> signal_group(std::string_view signal);
    [[nodiscard]] Result<void> signal_descendants(std::string_view signal);
    [[nodiscard]] Result<bool> wait_for_child(std::chrono::seconds limit);
    [[nodiscard]] Result<bool> wait_for_group();
    // waitpid without waiting: the status once collected (it then stays collected), none while the
    // service runs.
    [[nodiscard]] Result<std::optional<int>> try_wait();

    // Closes standard input, gives the service 6 s to exit, then TERM to its recorded descendants
    // and group, 1 s, KILL to whatever remains, and waits 1 s each for the service and the group.
    // On any failure the fallback still closes the pipe and kills the group and the service, and
    // the first error is returned; a later stop runs the whole sequence again. The program's quit
    // shortens none of it: a stop ends early only when the service and its group do (about 9 s at
    // most, 2 s more in the fallback).
    [[nodiscard]] Result<void> stop();

private:
    Result<void> stop_sequence();
    Result<void> fallback(std::string error);
    void close_stdin() { m_stdin.reset(); }
    void poll_for_exit();
    [[nodiscard]] bool recorded(ProcessIdentity const& identity) const;
    void record(ProcessIdentity const& identity);
    // Whether an orphan re-parented to this program belongs to the service (see the file comment).
    [[nodiscard]] bool adopted_from_service(ProcessIdentity const& entry);
    // Collects the ended orphans of the service re-parented here and leaves them out of `snapshot`.
    void collect_adopted(ProcessSnapshot& snapshot);

    pid_t m_pid;
    child_process::Child m_child;  // collected by try_wait, or at the latest when dropped
    child_process::UniqueFd m_stdin;
    std::shared_ptr<ProcessTools> m_tools;
    std::shared_ptr<tavrelin_core::Clock> m_clock;
    std::vector<ProcessIdentity> m_descendants;
    std::optional<std::string> m_launch_mark;
    std::uint32_t m_self;  // this program's process id, the parent of re-parented orphans
    std::optional<int> m_status;
    bool m_stopped = false;
    bool m_exited = false;
};

}  // namespace process_group
