// Fixtures for the supervision tests: a private state folder, the fwh stand-in behind a link in a
// folder of the test's own, and readers of /proc and of the service log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs/atomic_file.h"
#include "core/text/json.h"
#include "core/text/text.h"
#include "core/base/random.h"
#include "core/runtime/clock.h"
#include "src/service/sidecar_process.h"
#include "tests/support/test_env.h"

namespace sidecar_test {

namespace fs = std::filesystem;
using child_process::Environment;
using Switches = std::vector<std::pair<std::string, std::string>>;

inline fs::path standin() { return TAVRELIN_FWH_STANDIN; }

// Empty when the file cannot be read. Plain system calls: /proc files of a process that ends while
// they are read fail with ESRCH, which libstdc++'s file streams turn into an exception.
inline std::string read_file(fs::path const& path) { return tavrelin_core::read_file(path).value_or(""); }

inline void write_file(fs::path const& path, std::string const& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

using test_env::eventually;

// One HTTP exchange with 127.0.0.1:port; the raw response ("" when nothing connects).
inline std::string http_exchange(std::uint16_t port, std::string const& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return reply;
}

// The fields of /proc/<pid>/stat after the command name: [0] is the state, [1] ppid, [2] pgid,
// [3] session, [19] the start time in clock ticks.
inline std::vector<std::string> proc_stat(pid_t pid) {
    auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// A process as first seen: its id with its start time, so a reused id never counts as it.
struct ProcessMark {
    pid_t pid = 0;
    std::string start;

    static std::optional<ProcessMark> of(pid_t pid) {
        auto fields = proc_stat(pid);
        if (fields.size() < 20) return std::nullopt;
        return ProcessMark{pid, fields[19]};
    }
    // Still the same process, and not merely a zombie waiting to be collected.
    [[nodiscard]] bool running() const {
        auto fields = proc_stat(pid);
        return fields.size() >= 20 && fields[19] == start && fields[0] != "Z";
    }
};

inline std::vector<std::string> split_nul(std::string const& bytes) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : bytes) {
        if (c == '\0') parts.push_back(std::exchange(current, {}));
        else current += c;
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

inline std::vector<std::string> proc_cmdline(pid_t pid) {
    return split_nul(read_file("/proc/" + std::to_string(pid) + "/cmdline"));
}

// Waits until the new program's arguments are readable: the spawn returns once the child has let
// go of this process's memory, a moment before the kernel publishes the new program's arguments.
inline bool program_started(pid_t pid) {
    return eventually([pid] { return !read_file("/proc/" + std::to_string(pid) + "/cmdline").empty(); });
}

inline std::map<std::string, std::string> proc_environ(pid_t pid) {
    std::map<std::string, std::string> variables;
    for (auto const& entry : split_nul(read_file("/proc/" + std::to_string(pid) + "/environ"))) {
        auto equals = entry.find('=');
        variables[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
    }
    return variables;
}

// Descriptor number to link target ("pipe:[123]", "socket:[456]", a path).
inline std::map<int, std::string> proc_fds(pid_t pid) {
    std::map<int, std::string> fds;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code link_error;
        auto target = fs::read_symlink(entry.path(), link_error);
        fds[std::stoi(entry.path().filename().string())] = link_error ? "?" : target.string();
    }
    return fds;
}

inline std::vector<std::string> lines_of(std::string const& text) {
    auto const lines = tavrelin_core::split_lines(text, tavrelin_core::CarriageReturn::Keep);
    return {lines.begin(), lines.end()};
}

// The start-up records of a log, parsed, in file order.
inline std::vector<tavrelin_core::Json> startup_records(std::string const& log) {
    std::vector<tavrelin_core::Json> records;
    constexpr std::string_view prefix = "[tavrelin-startup] ";
    for (auto const& line : lines_of(log))
        if (line.starts_with(prefix))
            records.push_back(tavrelin_core::Json::parse(line.substr(prefix.size())));
    return records;
}

// The number after `prefix` on the first log line that starts with it.
inline std::optional<pid_t> pid_after(std::string const& log, std::string const& prefix) {
    for (auto const& line : lines_of(log))
        if (line.starts_with(prefix)) return static_cast<pid_t>(std::stol(line.substr(prefix.size())));
    return std::nullopt;
}

// The process table and kill(2) as usual, with every call recorded; snapshots can be made to fail.
class RecordingTools : public process_group::ProcessTools {
public:
    tavrelin_core::Result<process_group::ProcessSnapshot> snapshot() override {
        std::lock_guard lock(m_mutex);
        ++m_ps_runs;
        if (m_failing_ps != 0) {
            if (m_failing_ps > 0) --m_failing_ps;
            return tavrelin_core::fail(std::string(process_group::kCouldNotInspect));
        }
        if (m_ps_output) return process_group::parse_process_table(*m_ps_output);
        return ProcessTools::snapshot();
    }
    tavrelin_core::Result<int> emulate_kill_tool(std::vector<std::string> const& args) override {
        {
            std::lock_guard lock(m_mutex);
            m_kills.push_back(args);
        }
        return ProcessTools::emulate_kill_tool(args);
    }

    // The next `times` snapshots fail; a negative count fails every one.
    void fail_ps(int times) {
        std::lock_guard lock(m_mutex);
        m_failing_ps = times;
    }
    // Answers the ps listing `text` for every snapshot until use_real_ps().
    void replace_ps_output(std::string text) {
        std::lock_guard lock(m_mutex);
        m_ps_output = std::move(text);
    }
    void use_real_ps() {
        std::lock_guard lock(m_mutex);
        m_ps_output.reset();
    }
    std::vector<std::vector<std::string>> kills() {
        std::lock_guard lock(m_mutex);
        return m_kills;
    }
    int ps_runs() {
        std::lock_guard lock(m_mutex);
        return m_ps_runs;
    }

private:
    std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_kills;
    std::optional<std::string> m_ps_output;
    int m_ps_runs = 0;
    int m_failing_ps = 0;
};

// A private state folder and the stand-in reached through `bin/fwh`.
class Sandbox {
public:
    Sandbox() {
        state = root / "state";
        log = state / "logs" / "farowend-harness.log";
        old_log = state / "logs" / "farowend-harness.log.old";
        executable = root / "bin" / "fwh";
        fs::create_directories(executable.parent_path());
        fs::create_symlink(standin(), executable);
        // The built-in workflow package lies beside the stand-in in the build, as in a delivery.
        fs::create_directory_symlink(standin().parent_path() / "workflows", executable.parent_path() / "workflows");
        token = tavrelin_core::api_token();
        port = test_env::free_loopback_port();
    }

    // The test process's environment without stray switches, plus `switches`.
    [[nodiscard]] Environment environment(Switches const& switches = {}) const {
        std::vector<std::string> entries;
        for (auto const& entry : child_process::startup_environment().entries())
            if (!entry.starts_with("FWH_TEST_")) entries.push_back(entry);
        Environment environment(std::move(entries));
        for (auto const& [name, value] : switches) environment.set(name, value);
        return environment;
    }

    [[nodiscard]] sidecar_process::LaunchOptions options(
        Switches const& switches = {}, std::shared_ptr<process_group::ProcessTools> tools = nullptr,
        std::shared_ptr<tavrelin_core::Clock> clock = nullptr) const {
        sidecar_process::LaunchOptions options{
            .environment = environment(switches),
            .state_dir = state,
            // These tests are about the launch; the workflow package's own tests cover that step.
            .synchronize_workflows = {},
        };
        if (tools) options.tools = std::move(tools);
        if (clock) options.clock = std::move(clock);
        return options;
    }

    [[nodiscard]] sidecar_process::ServerLaunch launch(Switches const& switches = {},
                                      std::shared_ptr<process_group::ProcessTools> tools = nullptr,
                                      std::shared_ptr<tavrelin_core::Clock> clock = nullptr) const {
        return sidecar_process::spawn_server(executable, log, port, token,
                                             options(switches, std::move(tools), std::move(clock)));
    }

    [[nodiscard]] std::string log_text() const { return read_file(log); }
    [[nodiscard]] bool log_contains(std::string const& text) const { return log_text().find(text) != std::string::npos; }

    test_env::TempDir temp;
    fs::path root = temp.path();
    fs::path state;
    fs::path log;
    fs::path old_log;
    fs::path executable;
    std::string token;
    std::uint16_t port = 0;
};

}  // namespace sidecar_test
