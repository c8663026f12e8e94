#include "core/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/fs/os_error.h"
#include "core/runtime/quit.h"
#include "core/runtime/thread.h"

extern char** environ;

namespace child_process {
namespace {

using tavrelin_core::fail;
using tavrelin_core::os_error_text;
using tavrelin_core::OsErrorFormat;
using tavrelin_core::Result;

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Moves a fresh descriptor to 3 or above, so it can never be mistaken for a standard stream
// when a child's fds 0 to 2 are arranged.
Result<UniqueFd> above_stdio(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    return UniqueFd(moved);
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(SpawnSetup const&) = delete;
    SpawnSetup& operator=(SpawnSetup const&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// The files to try for `program`: itself when it names a path or no search is asked for, else
// each PATH folder in turn.
std::vector<std::string> candidates(std::string const& program, Environment const& environment, SearchPath lookup) {
    if (program.empty()) return {};
    if (lookup == SearchPath::No || program.find('/') != std::string::npos) return {program};
    std::string_view search = environment.get("PATH").value_or("/bin:/usr/bin");
    std::vector<std::string> files;
    while (true) {
        auto colon = search.find(':');
        auto folder = search.substr(0, colon);
        // An empty element means the current folder, as exec takes it.
        files.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return files;
}

// The children held by Child values. The lock is held across a spawn and its registration, so
// whoever reads the process table and then asks owned_by_child() never takes a child that is
// being started for an orphan.
struct OwnedChildren {
    std::mutex mutex;
    std::unordered_set<pid_t> pids;
};

OwnedChildren& owned_children() {
    static OwnedChildren owned;
    return owned;
}

void release_owned(pid_t pid) {
    auto& owned = owned_children();
    std::lock_guard lock(owned.mutex);
    owned.pids.erase(pid);
}

// waitpid(pid, 0) retried on EINTR: the wait status, or the error number.
std::expected<int, int> wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            int error = errno;
            release_owned(pid);
            return std::unexpected(error);
        }
    release_owned(pid);
    return status;
}

}  // namespace

Result<UniqueFd> open_fd(std::filesystem::path const& path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    return above_stdio(UniqueFd(fd));
}

Result<UniqueFd> duplicate(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    return UniqueFd(copy);
}

Result<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    Pipe pipe;
    pipe.read = TRY(above_stdio(std::move(read_end)));
    pipe.write = TRY(above_stdio(std::move(write_end)));
    return pipe;
}

Environment Environment::from_process() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return Environment(std::move(entries));
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
    for (auto const& entry : m_entries)
        if (entry.size() > name.size() && entry_name(entry) == name) return std::string_view(entry).substr(name.size() + 1);
    return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
    std::string entry = std::string(name) + "=" + std::string(value);
    bool placed = false;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (entry_name(*it) != name) {
            ++it;
        } else if (!placed) {
            *it = entry;
            placed = true;
            ++it;
        } else {
            it = m_entries.erase(it);
        }
    }
    if (!placed) m_entries.push_back(std::move(entry));
}

void Environment::remove(std::string_view name) {
    std::erase_if(m_entries, [name](std::string const& entry) { return entry_name(entry) == name; });
}

namespace {
// Taken during static initialisation, before main and before any thread exists.
[[maybe_unused]] Environment const& g_taken_at_start = startup_environment();
}  // namespace

Environment const& startup_environment() {
    static Environment const snapshot = Environment::from_process();
    return snapshot;
}

Result<Child> spawn(SpawnRequest const& request) {
    static Environment const empty;
    Environment const& environment = request.environment ? *request.environment : empty;

    std::optional<UniqueFd> null_device;
    auto stream = [&](int fd) -> Result<int> {
        if (fd >= 0) return fd;
        if (!null_device) null_device = TRY(open_fd("/dev/null", O_RDWR));
        return null_device->get();
    };
    int in = TRY(stream(request.stdin_fd));
    int out = TRY(stream(request.stdout_fd));
    int err = TRY(stream(request.stderr_fd));

    SpawnSetup setup;
    // dup2 clears close-on-exec on the copies; everything from 3 up is closed in the child.
    posix_spawn_file_actions_adddup2(&setup.actions, in, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err, 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // A desktop program may block signals or ignore SIGPIPE; the child must start clean, or a TERM
    // sent to stop it would do nothing.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.new_process_group == NewProcessGroup::Yes) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attributes, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, flags);

    std::vector<std::string> argv_text{request.program};
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<std::string> env_text = environment.entries();
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);

    bool denied = false;
    auto& owned = owned_children();
    std::lock_guard registering(owned.mutex);
    for (auto const& file : candidates(request.program, environment, request.search_path)) {
        pid_t pid = 0;
        int error = ::posix_spawn(&pid, file.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
        if (error == 0) {
            owned.pids.insert(pid);
            return Child(pid, request.new_process_group);
        }
        if (error == EACCES) denied = true;
        else if (error != ENOENT && error != ENOTDIR) return fail(os_error_text(error, OsErrorFormat::Plain));
    }
    return fail(os_error_text(denied ? EACCES : ENOENT, OsErrorFormat::Plain));
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_leads_group(std::exchange(other.m_leads_group, false)),
      m_status(std::exchange(other.m_status, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        collect();
        m_pid = std::exchange(other.m_pid, -1);
        m_leads_group = std::exchange(other.m_leads_group, false);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

Child::~Child() { collect(); }

void Child::collect() noexcept {
    if (m_pid <= 0 || m_status) return;
    // An error (ECHILD: it was collected elsewhere) leaves nothing to wait for either.
    if (auto status = wait_status(m_pid)) m_status = *status;
}

Result<std::optional<int>> Child::try_wait() {
    if (m_status || m_pid <= 0) return m_status;
    int status = 0;
    pid_t got;
    do got = ::waitpid(m_pid, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    if (got == 0) return std::optional<int>{};
    release_owned(m_pid);
    m_status = status;
    return m_status;
}

Result<int> Child::wait() {
    if (m_status) return *m_status;
    if (m_pid <= 0) return fail(os_error_text(ECHILD, OsErrorFormat::Plain));
    auto status = wait_status(m_pid);
    if (!status) return fail(os_error_text(status.error(), OsErrorFormat::Plain));
    m_status = *status;
    return *status;
}

Result<void> Child::signal_group(int signal) {
    if (m_pid <= 0 || !m_leads_group) return fail(os_error_text(ESRCH, OsErrorFormat::Plain));
    if (::kill(-m_pid, signal) != 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    return {};
}

namespace {

// Waits for the leader, then for the children of this process still in its group: orphans of the
// group that were re-parented here. No other child of this process is in that group.
void collect_with_group(pid_t pid, bool leads_group) {
    (void)wait_status(pid);
    if (!leads_group) return;
    int status = 0;
    while (::waitpid(-pid, &status, 0) > 0 || errno == EINTR) {
    }
}

}  // namespace

void Child::detach_to_reaper() && {
    pid_t pid = std::exchange(m_pid, -1);
    bool leads_group = std::exchange(m_leads_group, false);
    if (pid <= 0 || std::exchange(m_status, std::nullopt)) return;
    tavrelin_core::start_thread_or_run_here([pid, leads_group] { collect_with_group(pid, leads_group); }).detach();
}

namespace {

// Appends `chunk` to `kept`, keeping only the last kToolOutputLimit bytes.
void keep_tail(std::string& kept, std::string_view chunk) {
    if (chunk.size() >= kToolOutputLimit) {
        kept.assign(chunk.substr(chunk.size() - kToolOutputLimit));
        return;
    }
    kept.append(chunk);
    if (kept.size() > kToolOutputLimit) kept.erase(0, kept.size() - kToolOutputLimit);
}

// A descriptor that becomes readable when `pid` ends; none where the kernel has no pidfd.
UniqueFd exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    // Close-on-exec from the start.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0)
        if (auto moved = above_stdio(UniqueFd(static_cast<int>(fd)))) return std::move(*moved);
#else
    (void)pid;
#endif
    return UniqueFd();
}

// Reads what `fd` holds now without waiting; false once it has ended. `budget` bounds the bytes
// taken, so a writer that keeps filling the pipe cannot hold the reader.
bool drain_now(int fd, std::string& kept, std::size_t budget) {
    std::array<char, 65536> buffer;
    while (budget > 0) {
        auto got = ::read(fd, buffer.data(), std::min(buffer.size(), budget));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 && errno == EAGAIN;
        keep_tail(kept, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        budget -= static_cast<std::size_t>(got);
    }
    return true;
}

// Ends a tool whose wait was cancelled: TERM to its group, KILL to the group once
// kQuitTermWindow has passed or at once when it has ended (what it left in its group goes too), and
// collects it. The group is signalled before the leader is collected, so its id cannot have been
// reused.
void end_tool(Child& child, int exited) {
    (void)child.signal_group(SIGTERM);
    auto const deadline = std::chrono::steady_clock::now() + tavrelin_core::kQuitTermWindow;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (exited >= 0) {
            pollfd entry{exited, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(std::max<long>(0, left.count()))) > 0) break;
        } else {
            if (auto ended = child.try_wait(); !ended || *ended) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    (void)child.signal_group(SIGKILL);
    (void)child.wait();
}

}  // namespace

Result<void> watch_exit(Child const& child, std::function<void(int status)> on_end) {
    pid_t const pid = child.pid();
    if (pid <= 0) return fail(os_error_text(ECHILD, OsErrorFormat::Plain));
    // Taken now, while the Child holds the process uncollected, so the descriptor names this very
    // process even if its id is reused after the collection.
    auto exited = exit_descriptor(pid);
    try {
        std::thread([pid, exited = std::move(exited), on_end = std::move(on_end)] {
            siginfo_t info{};
            int waited;
            // WNOWAIT: seen, left uncollected for its owner.
            do waited = exited ? ::waitid(P_PIDFD, static_cast<id_t>(exited.get()), &info, WEXITED | WNOWAIT)
                               : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            while (waited != 0 && errno == EINTR);
            if (waited != 0) return;
            // The same encoding waitpid gives.
            int status = 0;
            if (info.si_code == CLD_EXITED) status = (info.si_status & 0xff) << 8;
            else status = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
            on_end(status);
        }).detach();
    } catch (std::system_error const& error) {
        return fail(os_error_text(error.code().value(), OsErrorFormat::Plain));
    }
    return {};
}

Result<ToolOutput> run_tool(std::string program, std::vector<std::string> args, Environment const& environment,
                            bool capture, std::stop_token cancel) {
    std::optional<Pipe> out;
    std::optional<Pipe> err;
    if (capture) {
        out = TRY(make_pipe());
        err = TRY(make_pipe());
    }
    // Woken when the wait is cancelled, so the poll below ends at once.
    int woken = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (woken < 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    UniqueFd wake = TRY(above_stdio(UniqueFd(woken)));
    if (cancel.stop_requested()) return fail(std::string(tavrelin_core::kQuitting));
    SpawnRequest request{
        .program = std::move(program),
        .args = std::move(args),
        .environment = &environment,
        .stdin_fd = -1,
        .stdout_fd = capture ? out->write.get() : -1,
        .stderr_fd = capture ? err->write.get() : -1,
        // Its own group, so a cancelled wait ends whatever the tool started in it too.
        .new_process_group = NewProcessGroup::Yes,
        .search_path = SearchPath::Yes,
    };
    auto child = TRY(spawn(request));
    std::stop_callback on_cancel(cancel, [fd = wake.get()] {
        std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    });
    ToolOutput output;
    if (capture) {
        out->write.reset();
        err->write.reset();
    }
    // Both streams are read together, so a tool that fills one pipe cannot stall, until the tool
    // itself has exited: a process it left running may hold the pipes open for ever.
    auto exited = exit_descriptor(child.pid());
    // Without a pidfd the exit is checked between reads, at least every 50 ms.
    int const timeout = exited ? -1 : 50;
    std::array<pollfd, 4> fds{{{capture ? out->read.get() : -1, POLLIN, 0},
                               {capture ? err->read.get() : -1, POLLIN, 0},
                               {exited.get(), POLLIN, 0},
                               {wake.get(), POLLIN, 0}}};
    std::array<std::string*, 2> kept{&output.out, &output.err};
    std::array<char, 65536> buffer;
    bool running = true;
    while (running) {
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) return fail(os_error_text(errno, OsErrorFormat::Plain));
        if (cancel.stop_requested()) {
            end_tool(child, exited.get());
            return fail(std::string(tavrelin_core::kQuitting));
        }
        for (std::size_t i = 0; ready > 0 && i < kept.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            auto got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) fds[i].fd = -1;
            else keep_tail(*kept[i], std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
        if (exited ? (ready > 0 && fds[2].revents != 0) : TRY(child.try_wait()).has_value()) running = false;
    }
    // The tool has exited: take what is buffered, without waiting.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (fds[i].fd < 0) continue;
        int flags = ::fcntl(fds[i].fd, F_GETFL);
        if (flags >= 0 && ::fcntl(fds[i].fd, F_SETFL, flags | O_NONBLOCK) == 0)
            (void)drain_now(fds[i].fd, *kept[i], 2 * kToolOutputLimit);
    }
    // Closed before the wait, so nothing the tool left behind can stall on them; the tool has
    // exited, so the wait returns at once.
    if (capture) {
        out->read.reset();
        err->read.reset();
    }
    output.status = TRY(child.wait());
    return output;
}

bool owned_by_child(pid_t pid) {
    auto& owned = owned_children();
    std::lock_guard lock(owned.mutex);
    return owned.pids.contains(pid);
}

Result<void> become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail(os_error_text(errno, OsErrorFormat::Plain));
    return {};
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace child_process
