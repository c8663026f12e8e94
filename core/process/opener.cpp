/*
 * Opens a target, or shows it in the file manager, by starting desktop helper programs as children
 * that each lead their own process group, and turns their wait status into a result.
 * SystemOpener::start picks a gdbus ShowItems call for a reveal, else gio open, with xdg-open when
 * gio is not found. Each started helper is wrapped in a SystemProcess. When a reveal fails, its
 * parent folder is opened in its place, so a SystemProcess may pass through a second child before
 * it reports. open_and_wait and wait_bounded poll such a process against a Clock, and either leave
 * it to a reaper or kill it when the limit runs out.
 */
#include "core/process/opener.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "core/fs/os_error.h"
#include "core/process/child_process.h"
#include "core/text/text.h"

namespace tavrelin_core {
namespace {

using child_process::Environment;

// Found along the PATH of the environment given to the opener.
constexpr char kGio[] = "gio";
constexpr char kXdgOpen[] = "xdg-open";
constexpr char kGdbus[] = "gdbus";

// A file URI of an absolute path: every byte but the unreserved ones and "/" percent-encoded, so
// the text holds no quote or backslash either.
std::string file_uri(std::string const& path) {
    // Each byte outside the plain set becomes '%' followed by hex_upper of that single byte, so a
    // space or a quote cannot reach the gdbus argument.
    std::string uri = "file://";
    for (char c : path) {
        auto const u = static_cast<unsigned char>(c);
        bool const plain = is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri.push_back(c);
        } else {
            uri += '%' + hex_upper({&u, 1});
        }
    }
    return uri;
}

std::string status_text(std::string_view what, int status) {
    // A signal death is checked first; every other status is read as a normal exit, because the
    // Child never asks waitpid for stopped children.
    if (WIFSIGNALED(status)) return std::string(what) + " was ended by signal " + std::to_string(WTERMSIG(status));
    return std::string(what) + " exited with status " + std::to_string(WEXITSTATUS(status));
}

Result<child_process::Child> spawn(Environment const& environment, std::string program, std::vector<std::string> args) {
    // Its own group lets kill() reach whatever the helper started. All three streams go to the
    // null device, and a bare name is looked up along the environment's PATH.
    child_process::SpawnRequest request{.program = std::move(program),
                                        .args = std::move(args),
                                        .environment = &environment,
                                        .stdin_fd = -1,
                                        .stdout_fd = -1,
                                        .stderr_fd = -1,
                                        .new_process_group = child_process::NewProcessGroup::Yes,
                                        .search_path = child_process::SearchPath::Yes};
    return child_process::spawn(request);
}

struct Started {
    child_process::Child child;
    std::string what;  // names the program in failure texts
};

// Opens `target` with gio; where gio is not installed (its start fails with ENOENT, which spawn
// gives as the plain system text), with xdg-open. xdg-open takes no "--", so a target it could read
// as an option is refused instead.
Result<Started> spawn_open(Environment const& environment, std::string const& target) {
    auto gio = spawn(environment, kGio, {"open", "--", target});
    if (gio) return Started{std::move(*gio), "gio open"};
    // spawn reports errors only as text, so the fallback is chosen by comparing against the ENOENT
    // text; EACCES and any other error are returned unchanged.
    if (gio.error() != os_error_text(ENOENT, OsErrorFormat::Plain)) return fail(gio.error());
    // Without "--", a target such as "-x" would be taken as an option.
    if (target.starts_with('-')) return fail("xdg-open cannot open a target that begins with \"-\"");
    auto opened = TRY(spawn(environment, kXdgOpen, {target}));
    return Started{std::move(opened), "xdg-open"};
}

class SystemProcess final : public OpenerProcess {
public:
    // `fallback`: a folder to open when the first child (a reveal) fails.
    SystemProcess(std::shared_ptr<Environment const> environment, Started started, std::optional<std::string> fallback)
        : m_environment(std::move(environment)),
          m_child(std::move(started.child)),
          m_what(std::move(started.what)),
          m_fallback(std::move(fallback)) {}

    Result<std::optional<Result<void>>> try_wait() override {
        auto status = TRY(m_child.try_wait());
        // None while the child runs. finished() also gives none when it has just started the
        // fallback, so the caller keeps polling the new child.
        if (!status) return std::optional<Result<void>>();
        return finished(*status);
    }

    Result<void> wait() override {
        while (true) {
            // Loops when a failed reveal was replaced by the folder open; m_child then holds the
            // new child, so it is waited for in turn.
            auto status = TRY(m_child.wait());
            auto outcome = TRY(finished(status));
            if (outcome) return *outcome;
        }
    }

    void kill() override {
        // Once collected, the group id may already belong to another process, so no signal is
        // sent.
        if (auto ended = m_child.try_wait(); ended && *ended) return;
        (void)m_child.signal_group(SIGKILL);
        (void)m_child.wait();
    }

    void leave() override { std::move(m_child).detach_to_reaper(); }

private:
    // The outcome of an ended child, or none when the fallback was started in its place.
    Result<std::optional<Result<void>>> finished(int status) {
        if (child_process::exited_cleanly(status)) return std::optional<Result<void>>(Result<void>{});
        if (m_fallback) {
            // The fallback is used at most once: it is cleared, so a failing folder open reports
            // its own status rather than starting again.
            auto folder = std::move(*m_fallback);
            m_fallback.reset();
            auto started = spawn_open(*m_environment, folder);
            if (!started) return std::optional<Result<void>>(fail(started.error()));
            // The move assignment collects the old child, which is already collected, so it
            // returns at once.
            m_child = std::move(started->child);
            m_what = std::move(started->what);
            return std::optional<Result<void>>();
        }
        return std::optional<Result<void>>(fail(status_text(m_what, status)));
    }

    std::shared_ptr<Environment const> m_environment;
    child_process::Child m_child;
    std::string m_what;
    std::optional<std::string> m_fallback;
};

class SystemOpener final : public Opener {
public:
    explicit SystemOpener(Environment environment)
        : m_environment(std::make_shared<Environment const>(std::move(environment))) {}

    Result<std::unique_ptr<OpenerProcess>> start(OpenRequest const& request) override {
        if (!request.reveal) return opened(request.target);
        std::filesystem::path const path(request.target);
        // "/home/u/a.txt" gives "/home/u"; a bare "a.txt" has no parent, so "." is used.
        std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
        // The ShowItems argument is a one-element array of the file URI; the empty last argument
        // is the startup id. The URI's encoding keeps the quoted literal intact.
        auto child = spawn(*m_environment, kGdbus,
                           {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                            "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                            "['" + file_uri(request.target) + "']", ""});
        // If gdbus cannot be started, the folder is opened straight away instead.
        if (!child) return opened(folder);
        return std::make_unique<SystemProcess>(m_environment, Started{std::move(*child), "gdbus"}, std::move(folder));
    }

private:
    Result<std::unique_ptr<OpenerProcess>> opened(std::string const& target) {
        auto started = TRY(spawn_open(*m_environment, target));
        return std::make_unique<SystemProcess>(m_environment, std::move(started), std::nullopt);
    }

    std::shared_ptr<Environment const> m_environment;
};

}  // namespace

Opener& system_opener() {
    // Built once, from the startup snapshot rather than the live environment.
    static SystemOpener s_opener(child_process::startup_environment());
    return s_opener;
}

std::unique_ptr<Opener> make_system_opener(child_process::Environment environment) {
    return std::make_unique<SystemOpener>(std::move(environment));
}

Result<void> open_and_wait(Opener& opener, OpenRequest const& request, Clock::duration limit, std::stop_token cancel) {
    constexpr auto kPoll = std::chrono::milliseconds(20);
    auto process = TRY(opener.start(request));
    auto& clock = *steady_clock();
    auto const deadline = clock.now() + limit;
    while (true) {
        auto state = process->try_wait();
        if (!state) {
            process->leave();
            return fail(state.error());
        }
        if (*state) return **state;
        // A helper still running when the limit passes counts as success: it is handed to a
        // reaper, not killed.
        if (clock.now() >= deadline) {
            process->leave();
            return {};
        }
        if (!clock.sleep_for(kPoll, cancel)) {
            process->leave();
            return fail(std::string(kQuitting));
        }
    }
}

// Time is measured from the first call. With a 2 s limit and 100 ms polls, about 20 checks are
// made before the kill. A failure or timeout kills the process, but a cancel only leaves it, so
// quitting never blocks on a kill.
BoundedOutcome wait_bounded(OpenerProcess& process, Clock& clock, Clock::duration limit, Clock::duration poll,
                            std::stop_token cancel) {
    auto const start = clock.now();
    while (true) {
        auto state = process.try_wait();
        if (!state) {
            process.kill();
            return BoundedOutcome::Failed;
        }
        if (*state) return **state ? BoundedOutcome::Succeeded : BoundedOutcome::Failed;
        if (clock.now() - start >= limit) {
            process.kill();
            return BoundedOutcome::TimedOut;
        }
        if (!clock.sleep_for(poll, cancel)) {
            process.leave();
            return BoundedOutcome::Failed;
        }
    }
}

}  // namespace tavrelin_core
