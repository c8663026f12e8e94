#include "core/process/opener.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "core/process/child_process.h"

namespace tavrelin_core {
namespace {

constexpr char kGio[] = "/usr/bin/gio";
constexpr char kGdbus[] = "/usr/bin/gdbus";

// A file URI of an absolute path: every byte but the unreserved ones and "/" percent-encoded, so
// the text holds no quote or backslash either.
std::string file_uri(std::string const& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (char c : path) {
        auto const u = static_cast<unsigned char>(c);
        bool const plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri.push_back(c);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[u >> 4]);
            uri.push_back(kHex[u & 0xF]);
        }
    }
    return uri;
}

std::string status_text(std::string_view what, int status) {
    if (WIFSIGNALED(status)) return std::string(what) + " was ended by signal " + std::to_string(WTERMSIG(status));
    return std::string(what) + " exited with status " + std::to_string(WEXITSTATUS(status));
}

Result<child_process::Child> spawn(std::string program, std::vector<std::string> args) {
    child_process::SpawnRequest request{.program = std::move(program),
                                        .args = std::move(args),
                                        .environment = &child_process::startup_environment(),
                                        .stdin_fd = -1,
                                        .stdout_fd = -1,
                                        .stderr_fd = -1,
                                        .new_process_group = child_process::NewProcessGroup::Yes,
                                        .search_path = child_process::SearchPath::No};
    return child_process::spawn(request);
}

Result<child_process::Child> spawn_open(std::string const& target) { return spawn(kGio, {"open", "--", target}); }

class SystemProcess final : public OpenerProcess {
public:
    // `fallback`: a folder to open when the first child (a reveal) fails.
    SystemProcess(child_process::Child child, std::string what, std::optional<std::string> fallback)
        : m_child(std::move(child)), m_what(std::move(what)), m_fallback(std::move(fallback)) {}

    Result<std::optional<Result<void>>> try_wait() override {
        auto status = TRY(m_child.try_wait());
        if (!status) return std::optional<Result<void>>();
        return finished(*status);
    }

    Result<void> wait() override {
        while (true) {
            auto status = TRY(m_child.wait());
            auto outcome = TRY(finished(status));
            if (outcome) return *outcome;
        }
    }

    void kill() override {
        if (auto ended = m_child.try_wait(); ended && *ended) return;
        (void)m_child.signal_group(SIGKILL);
        (void)m_child.wait();
    }

private:
    // The outcome of an ended child, or none when the fallback was started in its place.
    Result<std::optional<Result<void>>> finished(int status) {
        if (child_process::exited_cleanly(status)) return std::optional<Result<void>>(Result<void>{});
        if (m_fallback) {
            auto folder = std::move(*m_fallback);
            m_fallback.reset();
            m_what = "gio open";
            auto started = spawn_open(folder);
            if (!started) return std::optional<Result<void>>(fail(started.error()));
            m_child = std::move(*started);
            return std::optional<Result<void>>();
        }
        return std::optional<Result<void>>(fail(status_text(m_what, status)));
    }

    child_process::Child m_child;
    std::string m_what;
    std::optional<std::string> m_fallback;
};

class SystemOpener final : public Opener {
public:
    Result<std::unique_ptr<OpenerProcess>> start(OpenRequest const& request) override {
        if (!request.reveal) {
            auto child = TRY(spawn_open(request.target));
            return std::make_unique<SystemProcess>(std::move(child), "gio open", std::nullopt);
        }
        std::filesystem::path const path(request.target);
        std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
        auto child = spawn(kGdbus, {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                    "/org/freedesktop/FileManager1", "--method",
                                    "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(request.target) + "']",
                                    ""});
        if (!child) {
            auto opened = TRY(spawn_open(folder));
            return std::make_unique<SystemProcess>(std::move(opened), "gio open", std::nullopt);
        }
        return std::make_unique<SystemProcess>(std::move(*child), "gdbus", std::move(folder));
    }
};

}  // namespace

Opener& system_opener() {
    static SystemOpener s_opener;
    return s_opener;
}

Result<void> open_and_wait(Opener& opener, OpenRequest const& request) {
    auto process = TRY(opener.start(request));
    return process->wait();
}

BoundedOutcome wait_bounded(OpenerProcess& process, Clock& clock, Clock::duration limit, Clock::duration poll) {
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
        clock.sleep_for(poll);
    }
}

}  // namespace tavrelin_core
