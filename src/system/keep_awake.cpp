#include "src/system/keep_awake.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "core/base/log.h"
#include "core/fs/state_dir.h"
#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/runtime/clock.h"

namespace keep_awake {

using tavrelin_core::Json;

KeepAwakeGuard& KeepAwakeGuard::operator=(KeepAwakeGuard&& other) noexcept {
    if (this != &other) {
        release();
        m_child = std::move(other.m_child);
        m_collected = std::exchange(other.m_collected, false);
    }
    return *this;
}

bool KeepAwakeGuard::ended() {
    if (auto status = m_child.try_wait(); status && status->has_value()) m_collected = true;
    return m_collected;
}

void KeepAwakeGuard::release() {
    if (m_child.pid() <= 0) return;
    // The tool runs its own child (the sleeper); end the whole group, ignoring a failure (it may be
    // gone already). The caller's thread never waits: the reaper collects the leader.
    if (!m_collected) (void)m_child.signal_group(SIGKILL);
    std::move(m_child).detach_to_reaper();
}

std::vector<std::string> inhibitor_command() {
    return {"systemd-inhibit", "--what=idle:sleep", "--who=Pinuva", "--why=Pinuva keeps the computer awake",
            "--mode=block", "sleep", "infinity"};
}

namespace {

// The program's own standard stream when it is open, else -1 (the child gets the null device).
int own_stream(int fd) { return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1; }

}  // namespace

std::optional<KeepAwakeGuard> spawn_keep_awake(child_process::Environment const& environment,
                                               std::vector<std::string> const& command) {
    if (command.empty()) return std::nullopt;
    child_process::SpawnRequest request{
        .program = command.front(),
        .args = {command.begin() + 1, command.end()},
        .environment = &environment,
        .stdin_fd = own_stream(STDIN_FILENO),
        .stdout_fd = own_stream(STDOUT_FILENO),
        .stderr_fd = own_stream(STDERR_FILENO),
        .new_process_group = child_process::NewProcessGroup::Yes,
        .search_path = child_process::SearchPath::Yes,
    };
    auto child = child_process::spawn(request);
    if (!child) return std::nullopt;
    return KeepAwakeGuard(std::move(*child));
}

std::optional<KeepAwakeGuard> start_keep_awake(child_process::Environment const& environment,
                                               std::vector<std::string> const& command, std::chrono::milliseconds settle) {
    auto guard = spawn_keep_awake(environment, command);
    if (!guard) return std::nullopt;
    // A tool that cannot inhibit (no session bus, no permission) exits at once: that is no start.
    auto deadline = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < deadline) {
        if (guard->ended()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (guard->ended()) return std::nullopt;
    return guard;
}

bool requested(std::filesystem::path const& state_dir) {
    using tavrelin_core::ReadOptions;
    auto text = tavrelin_core::read_whole(state_dir / "desktop.json", {.links = ReadOptions::Links::Refuse,
                                                                       .waiting = ReadOptions::Waiting::NonBlocking,
                                                                       .regular_only = true,
                                                                       .single_link = true,
                                                                       .max_bytes = kPreferenceByteLimit});
    if (!text) return false;
    auto json = tavrelin_core::parse_json(*text, tavrelin_core::Duplicates::Keep);
    if (!json || !json->is_object()) return false;
    auto found = json->find("keep_awake");
    return found != json->end() && found->is_boolean() && found->get<bool>();
}

namespace {

// Writes {"keep_awake":true|false} in place, creating the folder; failures are ignored. The file
// is never written through a link or into a FIFO or device: those are refused, and said so on
// standard error.
void write_preference(bool on) {
    auto state_dir = tavrelin_core::state_dir_for(tavrelin_core::kProfile);
    std::error_code error;
    std::filesystem::create_directories(state_dir, error);
    // The state folder itself may be a link the user made; the file in it is never followed.
    tavrelin_core::UniqueFd folder(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;
    auto file = tavrelin_core::open_regular_for_writing(folder.get(), "desktop.json", tavrelin_core::WriteMode::Truncate,
                                                        tavrelin_core::CreateFile::Yes, 0666);
    if (!file) {
        if (tavrelin_core::is_refusal(file.error()))
            tavrelin_core::log_line("keep-awake preference not saved: " +
                                    tavrelin_core::read_error_text("desktop.json", file.error(), 0));
        return;
    }
    (void)tavrelin_core::write_all(file->get(), on ? R"({"keep_awake":true})" : R"({"keep_awake":false})");
}

}  // namespace

bool KeepAwake::set(bool enabled) {
    // The whole change, the file write included, happens under the lock.
    return m_slot.with_lock([&](std::optional<KeepAwakeGuard>& guard) {
        if (!enabled) guard.reset();
        else if (!guard) guard = start_keep_awake(m_environment);
        bool on = guard.has_value();
        write_preference(on);
        return on;
    });
}

bool KeepAwake::active() const {
    return m_slot.with_lock([](std::optional<KeepAwakeGuard> const& guard) { return guard.has_value(); });
}

commands::CommandResult set_keep_awake(commands::CommandContext& context) {
    bool enabled = context.boolean("enabled");
    auto* keep = TRY(context.require<KeepAwake>());
    return Json(keep->set(enabled));
}

commands::CommandResult get_keep_awake(commands::CommandContext& context) {
    auto* keep = TRY(context.require<KeepAwake>());
    return Json(keep->active());
}

void KeepAwake::release() {
    m_slot.with_lock([](std::optional<KeepAwakeGuard>& guard) { guard.reset(); });
}

void KeepAwake::drop_if_ended(pid_t pid) {
    m_slot.with_lock([pid](std::optional<KeepAwakeGuard>& guard) {
        if (guard && guard->pid() == pid && guard->ended()) guard.reset();
    });
}

std::shared_ptr<KeepAwake> at_startup(std::filesystem::path const& state_dir, child_process::Environment environment,
                                      tavrelin_core::Executor& executor, std::vector<std::string> const& command,
                                      std::chrono::milliseconds settle) {
    std::optional<KeepAwakeGuard> guard;
    if (requested(state_dir)) guard = spawn_keep_awake(environment, command);
    pid_t const pid = guard ? guard->pid() : -1;
    auto keep = std::make_shared<KeepAwake>(std::move(environment), std::move(guard));
    if (pid > 0) {
        auto deadline = std::chrono::steady_clock::now() + settle;
        executor.spawn_blocking([weak = std::weak_ptr<KeepAwake>(keep), pid, deadline] {
            (void)tavrelin_core::steady_clock()->sleep_until(deadline);
            if (auto keep = weak.lock()) keep->drop_if_ended(pid);
        });
    }
    return keep;
}

}  // namespace keep_awake
