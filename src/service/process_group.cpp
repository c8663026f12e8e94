#include "src/service/process_group.h"

#include <signal.h>
#include <sys/wait.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "core/fs/os_error.h"
#include "core/text/text.h"

namespace process_group {
namespace {

using tavrelin_core::fail;

constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kGroupWait = std::chrono::seconds(1);
constexpr auto kExitGrace = std::chrono::seconds(6);
constexpr auto kKillGrace = std::chrono::seconds(1);
constexpr auto kFallbackPoll = std::chrono::seconds(1);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_space(line[at])) ++at;
        auto start = at;
        while (at < line.size() && !is_space(line[at])) ++at;
        if (at > start) found.push_back(line.substr(start, at - start));
    }
    return found;
}

std::optional<std::uint32_t> parse_id(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    for (char c : word)
        if (c < '0' || c > '9') return std::nullopt;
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

Result<ProcessSnapshot> parse_process_table(std::string_view text) {
    ProcessSnapshot snapshot;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto parts = words(line);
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

Result<child_process::ToolOutput> ProcessTools::run_ps() {
    auto environment = child_process::startup_environment();
    environment.set("LC_ALL", "C");
    return child_process::run_tool("/bin/ps", {"-axo", "pid=,ppid=,pgid=,lstart="}, environment, true);
}

Result<int> ProcessTools::run_kill(std::vector<std::string> const& args) {
    auto output = TRY(child_process::run_tool("/bin/kill", args, child_process::startup_environment(), false));
    return output.status;
}

std::shared_ptr<ProcessTools> system_tools() {
    static auto const tools = std::make_shared<ProcessTools>();
    return tools;
}

SidecarProcess::SidecarProcess(child_process::Child child, child_process::UniqueFd stdin_write,
                               std::shared_ptr<ProcessTools> tools, std::shared_ptr<tavrelin_core::Clock> clock)
    : m_pid(child.pid()),
      m_child(std::move(child)),
      m_stdin(std::move(stdin_write)),
      m_tools(std::move(tools)),
      m_clock(std::move(clock)) {}

SidecarProcess::~SidecarProcess() {
    try {
        if (auto stopped = stop(); !stopped) {
            auto line = "[tavrelin] could not stop sidecar " + std::to_string(m_pid) + ": " + stopped.error() + "\n";
            std::fputs(line.c_str(), stderr);
        }
    } catch (...) {
        // Out of memory while stopping: nothing more can be done from a destructor.
    }
}

Result<ProcessSnapshot> SidecarProcess::process_snapshot() {
    auto output = TRY(m_tools->run_ps());
    if (!child_process::exited_cleanly(output.status)) return fail(std::string(kCouldNotInspect));
    return parse_process_table(tavrelin_core::utf8_lossy(output.out));
}

bool SidecarProcess::recorded(ProcessIdentity const& identity) const {
    for (auto const& known : m_descendants)
        if (known.same_process(identity)) return true;
    return false;
}

void SidecarProcess::record(ProcessIdentity const& identity) {
    if (!recorded(identity)) m_descendants.push_back(identity);
}

Result<void> SidecarProcess::capture_descendants() {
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

std::vector<ProcessIdentity> SidecarProcess::live_descendants(ProcessSnapshot const& snapshot) const {
    std::vector<ProcessIdentity> live;
    for (auto const& entry : snapshot)
        if (recorded(entry)) live.push_back(entry);
    return live;
}

Result<bool> SidecarProcess::group_exists() {
    if (m_exited) {
        // The group id may have been reused: it is probed only through a recorded process in it.
        auto snapshot = TRY(process_snapshot());
        bool member_alive = false;
        for (auto const& entry : live_descendants(snapshot))
            if (entry.pgid == static_cast<std::uint32_t>(m_pid)) member_alive = true;
        if (!member_alive) return false;
    }
    auto status = TRY(m_tools->run_kill({"-0", "--", group_target(m_pid)}));
    return child_process::exited_cleanly(status);
}

Result<void> SidecarProcess::signal_group(std::string_view signal) {
    auto status = TRY(m_tools->run_kill({std::string(signal), "--", group_target(m_pid)}));
    if (child_process::exited_cleanly(status)) return {};
    if (TRY(group_exists())) return fail("could not send " + std::string(signal) + " to sidecar process group");
    return {};
}

Result<void> SidecarProcess::signal_descendants(std::string_view signal) {
    auto live = live_descendants(TRY(process_snapshot()));
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
        auto status = TRY(m_tools->run_kill({std::string(signal), std::to_string(it->pid)}));
        if (child_process::exited_cleanly(status)) continue;
        // A failed kill matters only when the same process is still there.
        for (auto const& entry : TRY(process_snapshot()))
            if (entry.same_process(*it)) return fail("could not stop sidecar descendant " + std::to_string(it->pid));
    }
    return {};
}

Result<std::optional<int>> SidecarProcess::try_wait() {
    if (m_status) return m_status;
    auto status = TRY(m_child.try_wait());
    if (!status) return std::optional<int>{};
    m_status = status;
    m_exited = true;
    return m_status;
}

Result<bool> SidecarProcess::wait_for_child(std::chrono::seconds limit) {
    auto deadline = m_clock->now() + limit;
    while (true) {
        TRY(capture_descendants());
        TRY(try_wait());
        if (m_exited) return true;
        if (m_clock->now() >= deadline) return false;
        m_clock->sleep_for(kPoll);
    }
}

Result<bool> SidecarProcess::wait_for_group() {
    auto deadline = m_clock->now() + kGroupWait;
    TRY(capture_descendants());
    while (true) {
        TRY(try_wait());
        if (!TRY(group_exists()) && live_descendants(TRY(process_snapshot())).empty()) return true;
        if (m_clock->now() >= deadline) return false;
        m_clock->sleep_for(kPoll);
        TRY(capture_descendants());
    }
}

Result<void> SidecarProcess::stop_sequence() {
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

Result<void> SidecarProcess::stop() {
    if (m_stopped) return {};
    auto captured = capture_descendants();
    // Closing the pipe is the first thing the service sees of a stop, whatever the capture gave.
    close_stdin();
    if (!captured) return fallback(std::move(captured).error());
    if (auto stopped = stop_sequence(); !stopped) return fallback(std::move(stopped).error());
    m_stopped = true;
    return {};
}

void SidecarProcess::poll_for_exit() {
    auto deadline = m_clock->now() + kFallbackPoll;
    while (true) {
        auto status = try_wait();
        if (!status || *status) return;
        if (m_clock->now() >= deadline) return;
        m_clock->sleep_for(kPoll);
    }
}

Result<void> SidecarProcess::fallback(std::string error) {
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
