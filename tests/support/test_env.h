// Fixtures shared by the test suites: a private temporary folder, a file read whole, a scoped
// environment variable, a free loopback port, a loopback listener that never answers, the
// process's peak memory, whether a thread sleeps in a system call, ending the processes that
// descend from the test, and polling until a condition holds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_env {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with everything in it (folders a test
// made read-only included).
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "pinuva-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
        // Each folder is opened to the owner before it is entered; links are not followed.
        for (fs::recursive_directory_iterator it(m_path, fs::directory_options::skip_permission_denied, ignored), end;
             !ignored && it != end; it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    [[nodiscard]] fs::path const& path() const { return m_path; }
    [[nodiscard]] fs::path operator/(std::string const& name) const { return m_path / name; }

    // The names directly inside the folder, sorted.
    [[nodiscard]] std::vector<std::string> names() const { return names_in(m_path); }

    static std::vector<std::string> names_in(fs::path const& folder) {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path m_path;
};

// How long a test waits for an event before it fails: far beyond any healthy wait (it only keeps a
// broken build from hanging the suite).
inline constexpr std::chrono::seconds kWaitBound{30};

// Polls every `poll` until `done` holds; false after `bound`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = kWaitBound,
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// The whole content of a file; empty when it cannot be read (a process's /proc file fails its read
// once the process has ended, and the stream reports that by throwing).
inline std::string slurp(fs::path const& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (std::ios_base::failure const&) {
        return {};
    }
}

// The live processes that descend from this one by parent links (zombies left out).
inline std::vector<pid_t> descendant_processes() {
    std::vector<std::pair<pid_t, pid_t>> parents;   // (pid, parent)
    for (auto const& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text = slurp(entry.path() / "stat");
        auto const end = text.rfind(')');
        if (end == std::string::npos || end + 4 > text.size()) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(text.c_str() + end + 1, " %c %ld", &state, &parent) != 2 || state == 'Z') continue;
        parents.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent));
    }
    std::vector<pid_t> found{::getpid()};
    for (std::size_t at = 0; at < found.size(); ++at)
        for (auto const& [pid, parent] : parents)
            if (parent == found[at]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

// Whether thread `tid` of this process sleeps in system call `number` (SYS_write, …) with
// `first_argument` (a descriptor, say): a test waits for that before it interrupts the call.
inline bool sleeping_in_call(pid_t tid, long number, unsigned long first_argument) {
    auto const task = "/proc/self/task/" + std::to_string(tid);
    std::string const stat = slurp(task + "/stat");
    auto const end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S') return false;
    long called = -1;
    unsigned long argument = 0;
    std::string const call = slurp(task + "/syscall");  // "number 0xarg1 0xarg2 …" while in a call
    return std::sscanf(call.c_str(), "%ld %lx", &called, &argument) == 2 && called == number &&
           argument == first_argument;
}

// Ends every process that descends from this one and waits until they are gone, at most 10 s: for
// a test that ran the web engine, whose processes would otherwise still write into the test's
// folder after it was removed.
inline void end_descendant_processes() {
    for (pid_t pid : descendant_processes()) ::kill(pid, SIGKILL);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!descendant_processes().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Sets or unsets one environment variable and puts the old value back when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
        if (char const* old = std::getenv(m_name.c_str())) m_old = std::string(old);
        apply(value);
    }
    ~ScopedEnv() { apply(m_old); }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    void apply(std::optional<std::string> const& value) {
        if (value) ::setenv(m_name.c_str(), value->c_str(), 1);
        else ::unsetenv(m_name.c_str());
    }

    std::string m_name;
    std::optional<std::string> m_old;
};

// A port on 127.0.0.1 that was free a moment ago: bound and closed again, so a child can listen on it,
// or, with nothing listening, a port whose connections are refused.
inline std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool const found = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) ::close(fd);
    if (!found) throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

// A listener on 127.0.0.1 that never accepts: a client's connection completes in its backlog and no
// answer ever follows, so only the client's own time-out ends the exchange.
class SilentListener {
public:
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) throw std::runtime_error("cannot make a socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(m_fd);
            throw std::runtime_error("cannot listen on loopback");
        }
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    SilentListener(SilentListener const&) = delete;
    SilentListener& operator=(SilentListener const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// The peak of this process's resident memory since the last reset_peak_resident() (VmHWM), in
// KiB; 0 when it cannot be read.
inline std::uint64_t peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}
// Starts peak_resident_kib() again from the memory resident now.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The growth from `before` to `after` KiB in MiB; the kernel's counts are approximate, so a peak read
// after a reset may be a little below one read before: that is no growth.
inline std::uint64_t growth_mib(std::uint64_t before, std::uint64_t after) {
    return after > before ? (after - before) / 1024 : 0;
}

// Whether AddressSanitizer runs in this build: its quarantine keeps freed memory resident (up to
// 256 MiB), so a bound on peak growth there measures the quarantine, not the code.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace test_env
