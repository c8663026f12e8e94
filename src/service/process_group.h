// Supervision of the local service's process group: the service runs as the leader of its own
// group, and stopping it ends the service, everything left in its group and every process that
// descends from them by parent links, including descendants that moved to a group of their own.
//
// Processes are known by identity (process id + start time) from fresh /bin/ps snapshots, so a
// process id handed to an unrelated process never counts as one of ours; signals go through
// /bin/kill. Nothing here starts a thread: every call blocks its caller, polling every 20 ms on
// the process's clock (the steady clock unless a test gives its own).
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

// One process of a snapshot. `started` is the lstart column under the C locale: five words joined
// by single spaces. Two identities are the same process when pid and started are equal.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::uint32_t pgid = 0;
    std::string started;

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

// Parses "pid ppid pgid lstart" lines (the ps output, already decoded as text): exactly 8 words a
// line, ids in decimal with an optional "+" that fit 32 bits. Any other line fails the whole
// table with "invalid process identity". A CR before a line end is dropped.
[[nodiscard]] Result<ProcessSnapshot> parse_process_table(std::string_view text);

// The two tools the supervision runs. Tests replace them to count calls or to make them fail.
class ProcessTools {
public:
    virtual ~ProcessTools() = default;
    // /bin/ps -axo pid=,ppid=,pgid=,lstart= with LC_ALL=C: its wait status and standard output.
    virtual Result<child_process::ToolOutput> run_ps();
    // /bin/kill with `args`, every standard stream on the null device: its wait status.
    virtual Result<int> run_kill(std::vector<std::string> const& args);
};

[[nodiscard]] std::shared_ptr<ProcessTools> system_tools();

// The running local service: its process (also its group's id), the write end of its standard
// input (the desktop's lifetime pipe), and the identities of the processes it started.
//
// One holder at a time; every call runs on the caller's thread. Dropping it runs stop() and, when
// that fails, writes one "[tavrelin] could not stop sidecar {pid}: {error}" line to standard error.
class SidecarProcess {
public:
    SidecarProcess(child_process::Child child, child_process::UniqueFd stdin_write,
                   std::shared_ptr<ProcessTools> tools = system_tools(),
                   std::shared_ptr<tavrelin_core::Clock> clock = tavrelin_core::steady_clock());
    ~SidecarProcess();
    SidecarProcess(SidecarProcess const&) = delete;
    SidecarProcess& operator=(SidecarProcess const&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] bool stopped() const { return m_stopped; }
    [[nodiscard]] bool exited() const { return m_exited; }
    [[nodiscard]] bool stdin_open() const { return static_cast<bool>(m_stdin); }
    // The wait status once collected.
    [[nodiscard]] std::optional<int> exit_status() const { return m_status; }
    [[nodiscard]] std::vector<ProcessIdentity> const& descendants() const { return m_descendants; }

    // A fresh snapshot of every process; "could not inspect sidecar descendants" when ps fails.
    [[nodiscard]] Result<ProcessSnapshot> process_snapshot();
    // Records processes newly found in the group (while the service runs) and below the followed
    // processes by parent links. Once the service has exited, only recorded processes still alive
    // are followed: the group id may belong to someone else by then.
    [[nodiscard]] Result<void> capture_descendants();
    // The snapshot's entries that are recorded descendants, in snapshot order.
    [[nodiscard]] std::vector<ProcessIdentity> live_descendants(ProcessSnapshot const& snapshot) const;
    [[nodiscard]] Result<bool> group_exists();
    // `signal` is the /bin/kill argument: "-TERM" or "-KILL".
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
    // the first error is returned; a later stop runs the whole sequence again.
    [[nodiscard]] Result<void> stop();

private:
    Result<void> stop_sequence();
    Result<void> fallback(std::string error);
    void close_stdin() { m_stdin.reset(); }
    void poll_for_exit();
    [[nodiscard]] bool recorded(ProcessIdentity const& identity) const;
    void record(ProcessIdentity const& identity);

    pid_t m_pid;
    child_process::Child m_child;  // collected by try_wait, or at the latest when dropped
    child_process::UniqueFd m_stdin;
    std::shared_ptr<ProcessTools> m_tools;
    std::shared_ptr<tavrelin_core::Clock> m_clock;
    std::vector<ProcessIdentity> m_descendants;
    std::optional<int> m_status;
    bool m_stopped = false;
    bool m_exited = false;
};

}  // namespace process_group
