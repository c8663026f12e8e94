/*
 * Finds and ends the local service and what it started by reading the process table from /proc.
 * Identities come from each /proc/<pid>/stat or from an eight-column text table. ServiceGroup
 * tracks one service child, its process group (whose id is the service's pid) and a growing list
 * of recorded descendants, and reaps zombies re-parented to this program along the way. stop
 * closes the service's standard input, waits, sends TERM and then KILL to recorded descendants and
 * to the group, and waits again; a failed step hands over to fallback. end_children and end_marked
 * are separate sweeps that end this program's children or any process whose environment holds a
 * launch mark.
 */
#include "src/service/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/unique_fd.h"
#include "core/fs/folder_listing.h"
#include "core/fs/os_error.h"
#include "core/text/text.h"

namespace process_group {
namespace {

using tavrelin_core::fail;
using tavrelin_core::is_ascii_white_space;
using tavrelin_core::WhiteSpace;

// The pause between two looks at the process table in every waiting loop.
constexpr auto kPoll = std::chrono::milliseconds(20);
// The longest single wait for the group and recorded descendants to disappear.
constexpr auto kGroupWait = std::chrono::seconds(1);
constexpr auto kFallbackPoll = std::chrono::seconds(1);

// Runs of white space count as one separator, so "  1   2 " gives "1" and "2", and an empty line
// gives nothing.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_ascii_white_space(line[at], WhiteSpace::C)) ++at;
        auto start = at;
        while (at < line.size() && !is_ascii_white_space(line[at], WhiteSpace::C)) ++at;
        if (at > start) found.push_back(line.substr(start, at - start));
    }
    return found;
}

// One optional "+" and then digits only; a "-" or a value past the 32-bit range such as
// "4294967296" gives none.
std::optional<std::uint32_t> parse_id(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    for (char c : word)
        if (!tavrelin_core::is_ascii_digit(c)) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// GCC 12 at -O3 falsely reports -Wrestrict for "literal" + a temporary std::string (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string group_target(pid_t pid) { return "-" + std::to_string(pid); }
#pragma GCC diagnostic pop

}  // namespace

// Each line must split into exactly eight words: pid, parent, group, then five words joined with
// single spaces as the start time; any other line fails the whole table.
Result<ProcessSnapshot> parse_process_table(std::string_view text) {
    ProcessSnapshot snapshot;
    while (auto line = tavrelin_core::next_line(text, tavrelin_core::CarriageReturn::DropAtLineEnd)) {
        auto parts = words(*line);
        if (parts.size() != 8) return fail(std::string(kInvalidIdentity));
        auto pid = parse_id(parts[0]);
        auto ppid = parse_id(parts[1]);
        auto pgid = parse_id(parts[2]);
        if (!pid || !ppid || !pgid) return fail(std::string(kInvalidIdentity));
        std::string started(parts[3]);
        for (std::size_t i = 4; i < 8; ++i) started.append(" ").append(parts[i]);
        snapshot.push_back({*pid, *ppid, *pgid, std::move(started)});
    }
    return snapshot;
}

namespace {

// The whole of a small /proc file, read with plain system calls (a process that ends while it is
// read fails the read with ESRCH); none when it cannot be read.
std::optional<std::string> read_proc_file(std::string const& path) {
    tavrelin_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    while (true) {
        auto got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

// Fields are counted from the last ")": rest[0] is the state, rest[1] to rest[3] parent, group and
// session, and rest[19] the start time, kept as digit text; a one-letter state of "Z" marks a
// zombie.
std::optional<ProcessIdentity> parse_proc_stat(std::string_view text) {
    // "pid (command) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice num_threads itrealvalue starttime ...": the command may hold
    // spaces and parentheses, so the fields after it are found from its last ")".
    auto open = text.find(" (");
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    auto pid = parse_id(text.substr(0, open));
    auto rest = words(text.substr(close + 1));
    if (!pid || rest.size() < 20 || rest[0].size() != 1) return std::nullopt;
    auto ppid = parse_id(rest[1]);
    auto pgid = parse_id(rest[2]);
    auto session = parse_id(rest[3]);
    if (!ppid || !pgid || !session || rest[19].empty() || rest[19].find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return ProcessIdentity{*pid, *ppid, *pgid, std::string(rest[19]), *session, rest[0] == "Z"};
}

// Only a failure to list /proc fails the table; a process that ended meanwhile or whose stat does
// not parse is left out.
Result<ProcessSnapshot> read_process_table() {
    auto proc = tavrelin_core::FolderListing::open(AT_FDCWD, "/proc", tavrelin_core::ReadOptions::Links::Follow);
    if (!proc) return fail(std::string(kCouldNotInspect));
    ProcessSnapshot snapshot;
    while (auto entry = proc->next()) {
        std::string_view name = entry->name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        auto text = read_proc_file("/proc/" + std::string(name) + "/stat");
        if (!text) continue;  // ended meanwhile
        if (auto identity = parse_proc_stat(*text)) snapshot.push_back(std::move(*identity));
    }
    return snapshot;
}

Result<ProcessSnapshot> ProcessTools::snapshot() { return read_process_table(); }

// Returns 0 as soon as this program has no child left; otherwise each live child gets TERM once
// and, from `grace` on, KILL on every round, and at twice `grace` the survivors are counted, e.g.
// grace 500 ms: KILL from 500 ms, answer at 1000 ms.
Result<std::size_t> end_children(std::chrono::milliseconds grace) {
    auto const self = static_cast<std::uint32_t>(::getpid());
    auto& clock = *tavrelin_core::steady_clock();
    auto const start = clock.now();
    std::unordered_set<std::uint32_t> asked;
    while (true) {
        // Collect what has ended; no child at all is the end.
        while (true) {
            int status = 0;
            pid_t const ended = ::waitpid(-1, &status, WNOHANG);
            // A positive pid means one more was reaped, so reaping goes on; 0 means children still
            // run.
            if (ended > 0 || (ended < 0 && errno == EINTR)) continue;
            if (ended < 0 && errno == ECHILD) return std::size_t{0};
            break;
        }
        auto table = read_process_table();
        if (!table) return fail(table.error());
        auto const waited = clock.now() - start;
        std::size_t alive = 0;
        for (auto const& process : *table) {
            if (process.ppid != self || process.zombie) continue;
            ++alive;
            auto const pid = static_cast<pid_t>(process.pid);
            if (waited >= grace) ::kill(pid, SIGKILL);
            else if (asked.insert(process.pid).second) ::kill(pid, SIGTERM);
        }
        if (waited >= 2 * grace) return alive;
        clock.sleep_for(kPoll);
    }
}

// Any process but this one whose environment holds `mark` as a whole entry is ended like
// end_children's; an unreadable table counts as empty, so the answer is then 0 at once.
std::size_t end_marked(std::string_view mark, std::chrono::milliseconds grace) {
    auto const self = static_cast<std::uint32_t>(::getpid());
    auto& clock = *tavrelin_core::steady_clock();
    auto const start = clock.now();
    ProcessTools tools;
    std::unordered_set<std::uint32_t> asked;
    while (true) {
        auto table = read_process_table().value_or(ProcessSnapshot{});
        auto const waited = clock.now() - start;
        std::size_t alive = 0;
        for (auto const& process : table) {
            auto const pid = static_cast<pid_t>(process.pid);
            if (process.pid == self) continue;
            if (process.zombie) {
                // An adopted orphan that has ended: only this program can collect it.
                int status = 0;
                // A zombie started through child_process is left for its own Child to wait on.
                if (process.ppid == self && !child_process::owned_by_child(pid)) ::waitpid(pid, &status, WNOHANG);
                continue;
            }
            if (!tools.environment_holds(pid, mark)) continue;
            ++alive;
            if (waited >= grace) ::kill(pid, SIGKILL);
            else if (asked.insert(process.pid).second) ::kill(pid, SIGTERM);
        }
        if (alive == 0 || waited >= 2 * grace) return alive;
        clock.sleep_for(kPoll);
    }
}

// Imitates a kill command's result as a wait status: 0 when sent, exit code 1 otherwise. The
// target is the third argument after "--" or the second of two; a leading "-" names a group, and 0
// or an id above INT32_MAX is refused before the cast.
Result<int> ProcessTools::emulate_kill_tool(std::vector<std::string> const& args) {
    constexpr int kNotSent = 1 << 8;  // the wait status of exit code 1
    if (args.empty()) return kNotSent;
    int signal = -1;
    if (args[0] == "-0") signal = 0;
    else if (args[0] == "-TERM") signal = SIGTERM;
    else if (args[0] == "-KILL") signal = SIGKILL;
    std::string_view target = args.size() == 3 && args[1] == "--" ? std::string_view(args[2])
                              : args.size() == 2                 ? std::string_view(args[1])
                                                                 : std::string_view{};
    bool group = target.starts_with('-');
    if (group) target.remove_prefix(1);
    auto id = parse_id(target);
    if (signal < 0 || !id || *id == 0 || *id > static_cast<std::uint32_t>(INT32_MAX)) return kNotSent;
    auto pid = static_cast<pid_t>(*id);
    return ::kill(group ? -pid : pid, signal) == 0 ? 0 : kNotSent;
}

// environ holds NUL-separated entries; only an entry equal to `entry` counts, so "K=v" does not
// match "K=v2". An unreadable file gives false.
bool ProcessTools::environment_holds(pid_t pid, std::string_view entry) {
    auto text = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    if (!text) return false;
    std::string_view rest = *text;
    while (auto held = tavrelin_core::next_piece(rest, '\0'))
        if (*held == entry) return true;
    return false;
}

// Made once per program run as name "=" and a random UUID; every later call returns the same text.
std::string const& launch_mark() {
    static std::string const mark =
        std::string(kLaunchMarkName) + "=" + tavrelin_core::uuid_simple(tavrelin_core::uuid_v4());
    return mark;
}

void mark_child(child_process::Environment& environment) {
    // Only the text after "name=" is the value, so the child's entry equals launch_mark() exactly.
    environment.set(kLaunchMarkName, std::string_view(launch_mark()).substr(kLaunchMarkName.size() + 1));
}

// One instance shared by every caller.
std::shared_ptr<ProcessTools> system_tools() {
    static auto const tools = std::make_shared<ProcessTools>();
    return tools;
}

// m_pid is read before `child` is moved; m_self is this program's pid, compared against parent
// ids.
ServiceGroup::ServiceGroup(child_process::Child child, child_process::UniqueFd stdin_write,
                           std::shared_ptr<ProcessTools> tools, std::shared_ptr<tavrelin_core::Clock> clock)
    : m_pid(child.pid()),
      m_child(std::move(child)),
      m_stdin(std::move(stdin_write)),
      m_tools(std::move(tools)),
      m_clock(std::move(clock)),
      m_self(static_cast<std::uint32_t>(::getpid())) {}

// Stops the service unless already stopped; a failure is logged, never thrown.
ServiceGroup::~ServiceGroup() {
    try {
        if (auto stopped = stop(); !stopped) {
            tavrelin_core::log_line("could not stop sidecar " + std::to_string(m_pid) + ": " + stopped.error());
        }
    } catch (...) {
        // Out of memory while stopping: nothing more can be done from a destructor.
    }
}

// Every snapshot first reaps the service's adopted zombies; those reaped are dropped from it.
Result<ProcessSnapshot> ServiceGroup::process_snapshot() {
    auto snapshot = TRY(m_tools->snapshot());
    collect_adopted(snapshot);
    return snapshot;
}

// An orphan counts when its parent is this program and it is not the service itself; known
// identities come first, then group or session ids while the service runs, then the launch mark.
bool ServiceGroup::adopted_from_service(ProcessIdentity const& entry) {
    if (entry.ppid != m_self || entry.pid == static_cast<std::uint32_t>(m_pid)) return false;
    // A child this program started itself is its starter's to collect, never an orphan.
    if (child_process::owned_by_child(static_cast<pid_t>(entry.pid))) return false;
    if (recorded(entry)) return true;
    // The group and session ids are the service's own only while it runs; later they may be reused.
    auto const own = static_cast<std::uint32_t>(m_pid);
    if (!m_exited && (entry.pgid == own || entry.session == own)) return true;
    // An ended process no longer shows its environment.
    return !entry.zombie && m_launch_mark && m_tools->environment_holds(static_cast<pid_t>(entry.pid), *m_launch_mark);
}

// Only a zombie whose wait succeeded is removed; one that could not be collected stays in the
// snapshot.
void ServiceGroup::collect_adopted(ProcessSnapshot& snapshot) {
    std::erase_if(snapshot, [this](ProcessIdentity const& entry) {
        if (!entry.zombie || !adopted_from_service(entry)) return false;
        // Only this program can collect a child of its own, and this one is no Child's: the
        // identity cannot change before the wait.
        int status = 0;
        return ::waitpid(static_cast<pid_t>(entry.pid), &status, WNOHANG) == static_cast<pid_t>(entry.pid);
    });
}

bool ServiceGroup::recorded(ProcessIdentity const& identity) const {
    for (auto const& known : m_descendants)
        if (known.same_process(identity)) return true;
    return false;
}

void ServiceGroup::record(ProcessIdentity const& identity) {
    if (!recorded(identity)) m_descendants.push_back(identity);
}

// While the service runs the search starts from it and every member of its group; after its exit
// only recorded processes still present seed it, since the group id may be reused. Adopted orphans
// are added, then every child of a listed process, breadth first. `listed` keeps each pid once,
// and every process found but the service is recorded.
Result<void> ServiceGroup::capture_descendants() {
    auto snapshot = TRY(process_snapshot());
    auto const own = static_cast<std::uint32_t>(m_pid);
    std::vector<std::uint32_t> work;
    std::unordered_set<std::uint32_t> listed;
    auto follow = [&](std::uint32_t pid) {
        work.push_back(pid);
        listed.insert(pid);
    };
    if (!m_exited) {
        follow(own);
        for (auto const& entry : snapshot) {
            if (entry.pgid != own || entry.pid == own) continue;
            follow(entry.pid);
            record(entry);
        }
    } else {
        for (auto const& known : m_descendants)
            for (auto const& entry : snapshot)
                if (entry.same_process(known) && !listed.contains(entry.pid)) follow(entry.pid);
    }
    // Orphans of the service re-parented to this program, and so below it no longer.
    for (auto const& entry : snapshot) {
        if (listed.contains(entry.pid) || entry.zombie || !adopted_from_service(entry)) continue;
        follow(entry.pid);
        record(entry);
    }
    for (std::size_t at = 0; at < work.size(); ++at) {
        auto parent = work[at];
        for (auto const& entry : snapshot) {
            if (entry.ppid != parent || listed.contains(entry.pid)) continue;
            follow(entry.pid);
            record(entry);
        }
    }
    return {};
}

std::vector<ProcessIdentity> ServiceGroup::live_descendants(ProcessSnapshot const& snapshot) const {
    std::vector<ProcessIdentity> live;
    for (auto const& entry : snapshot)
        if (recorded(entry)) live.push_back(entry);
    return live;
}

// Before the exit the group is probed with signal 0 directly; after it, only when a recorded
// process still alive carries the service's pid as its group id.
Result<bool> ServiceGroup::group_exists() {
    if (m_exited) {
        // Nothing recorded: no snapshot could show a member.
        if (m_descendants.empty()) return false;
        // The group id may have been reused: it is probed only through a recorded process in it.
        auto snapshot = TRY(process_snapshot());
        bool member_alive = false;
        for (auto const& entry : live_descendants(snapshot))
            if (entry.pgid == static_cast<std::uint32_t>(m_pid)) member_alive = true;
        if (!member_alive) return false;
    }
    auto status = TRY(m_tools->emulate_kill_tool({"-0", "--", group_target(m_pid)}));
    return child_process::exited_cleanly(status);
}

// A failed send is an error only while the group still exists.
Result<void> ServiceGroup::signal_group(std::string_view signal) {
    auto status = TRY(m_tools->emulate_kill_tool({std::string(signal), "--", group_target(m_pid)}));
    if (child_process::exited_cleanly(status)) return {};
    if (TRY(group_exists())) return fail("could not send " + std::string(signal) + " to sidecar process group");
    return {};
}

// Live recorded processes are signalled in reverse snapshot order; a failed kill is an error only
// when that same process is still in a fresh snapshot.
Result<void> ServiceGroup::signal_descendants(std::string_view signal) {
    if (m_descendants.empty()) return {};  // no snapshot could show one
    auto live = live_descendants(TRY(process_snapshot()));
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
        auto status = TRY(m_tools->emulate_kill_tool({std::string(signal), std::to_string(it->pid)}));
        if (child_process::exited_cleanly(status)) continue;
        // A failed kill matters only when the same process is still there.
        for (auto const& entry : TRY(process_snapshot()))
            if (entry.same_process(*it)) return fail("could not stop sidecar descendant " + std::to_string(it->pid));
    }
    return {};
}

// The first collected status is kept and marks the service as exited; later calls return it
// without waiting again.
Result<std::optional<int>> ServiceGroup::try_wait() {
    if (m_status) return m_status;
    auto status = TRY(m_child.try_wait());
    if (!status) return std::optional<int>{};
    m_status = status;
    m_exited = true;
    return m_status;
}

// Each round captures descendants before waiting, so group members are recorded while the group id
// still belongs to the service.
Result<bool> ServiceGroup::wait_for_child(std::chrono::seconds limit) {
    // Once the exit is collected no look at the table could change the answer; the group's wait
    // that follows looks for whatever the service left.
    if (m_exited) return true;
    auto const start = m_clock->now();
    while (true) {
        TRY(capture_descendants());
        TRY(try_wait());
        if (m_exited) return true;
        if (m_clock->now() >= start + limit) return false;
        m_clock->sleep_for(kPoll);
    }
}

// Done when the group probe fails and no recorded descendant is alive; gives up after kGroupWait.
Result<bool> ServiceGroup::wait_for_group() {
    auto const start = m_clock->now();
    TRY(capture_descendants());
    while (true) {
        TRY(try_wait());
        if (!TRY(group_exists()) && (m_descendants.empty() || live_descendants(TRY(process_snapshot())).empty()))
            return true;
        if (m_clock->now() >= start + kGroupWait) return false;
        m_clock->sleep_for(kPoll);
        TRY(capture_descendants());
    }
}

// The service first gets kExitGrace to leave after its input closed; descendants are signalled
// before the group, TERM first and KILL only when the group wait fails, then kKillGrace and a last
// group wait decide success.
Result<void> ServiceGroup::stop_sequence() {
    TRY(wait_for_child(kExitGrace));
    TRY(signal_descendants("-TERM"));
    if (TRY(group_exists())) TRY(signal_group("-TERM"));
    if (!TRY(wait_for_group())) {
        TRY(signal_descendants("-KILL"));
        if (TRY(group_exists())) TRY(signal_group("-KILL"));
    }
    if (!TRY(wait_for_child(kKillGrace))) return fail(std::string(kDidNotExit));
    if (!TRY(wait_for_group())) return fail(std::string(kGroupDidNotExit));
    return {};
}

// m_stopped is set only after a full stop sequence, so after a failure a later call, such as the
// destructor's, tries again.
Result<void> ServiceGroup::stop() {
    if (m_stopped) return {};
    auto captured = capture_descendants();
    // Closing the pipe is the first thing the service sees of a stop, whatever the capture gave.
    close_stdin();
    if (!captured) return fallback(std::move(captured).error());
    if (auto stopped = stop_sequence(); !stopped) return fallback(std::move(stopped).error());
    m_stopped = true;
    return {};
}

void ServiceGroup::poll_for_exit() {
    auto const start = m_clock->now();
    while (true) {
        auto status = try_wait();
        // Polling ends on a wait error or once a status is collected.
        if (!status || *status) return;
        if (m_clock->now() >= start + kFallbackPoll) return;
        m_clock->sleep_for(kPoll);
    }
}

// Waits up to kFallbackPoll for the exit; a still running service gets KILL to its group, whose
// result is ignored, and to its own pid. The original error is always returned.
Result<void> ServiceGroup::fallback(std::string error) {
    close_stdin();
    poll_for_exit();
    if (!m_exited) {
        (void)signal_group("-KILL");
        if (::kill(m_pid, SIGKILL) != 0) return fail(std::move(error));
        poll_for_exit();
    }
    return fail(std::move(error));
}

}  // namespace process_group
