#include "src/system/keep_awake.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "core/base/guarded.h"
#include "core/base/log.h"
#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/fs/state_dir.h"
#include "core/runtime/clock.h"

namespace keep_awake {

using tavrelin_core::Json;

struct KeepAwakeGuard::End {
    std::stop_source ended;
    std::mutex mutex;
    std::optional<int> status;
    std::function<void(int)> listener;
};

std::optional<KeepAwakeGuard> KeepAwakeGuard::hold(child_process::Child child) {
    auto end = std::make_shared<End>();
    auto watched = child_process::watch_exit(child, [end](int status) {
        std::function<void(int)> listener;
        {
            std::lock_guard lock(end->mutex);
            end->status = status;
            listener = std::move(end->listener);
            end->listener = nullptr;
        }
        end->ended.request_stop();
        if (listener) listener(status);
    });
    KeepAwakeGuard guard(std::move(child), std::move(end));
    if (!watched) return std::nullopt;  // released: the group is killed and collected
    return guard;
}

KeepAwakeGuard& KeepAwakeGuard::operator=(KeepAwakeGuard&& other) noexcept {
    if (this != &other) {
        release();
        m_child = std::move(other.m_child);
        m_end = std::move(other.m_end);
    }
    return *this;
}

std::stop_token KeepAwakeGuard::ended() const { return m_end ? m_end->ended.get_token() : std::stop_token(); }

std::optional<int> KeepAwakeGuard::on_end(std::function<void(int status)> listener) {
    if (!m_end) return std::nullopt;
    std::lock_guard lock(m_end->mutex);
    if (m_end->status) return m_end->status;
    m_end->listener = std::move(listener);
    return std::nullopt;
}

void KeepAwakeGuard::release() {
    if (m_end) {
        std::lock_guard lock(m_end->mutex);
        m_end->listener = nullptr;
    }
    if (m_child.pid() <= 0) return;
    // The tool runs its own child (the sleeper); end the whole group, ignoring a failure (it may be
    // gone already). The leader is never collected before this, so the group id is still the
    // tool's. The caller's thread never waits: the reaper collects the leader.
    (void)m_child.signal_group(SIGKILL);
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
    return KeepAwakeGuard::hold(std::move(*child));
}

std::optional<KeepAwakeGuard> start_keep_awake(child_process::Environment const& environment,
                                               std::vector<std::string> const& command, std::chrono::milliseconds settle) {
    auto guard = spawn_keep_awake(environment, command);
    if (!guard) return std::nullopt;
    // A tool that cannot inhibit (no session bus) exits at once: that is no start.
    auto const clock = tavrelin_core::steady_clock();
    if (!clock->sleep_until(clock->now() + settle, guard->ended())) return std::nullopt;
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
    return json && tavrelin_core::boolean_member(*json, "keep_awake").value_or(false);
}

namespace {

// Writes {"keep_awake":true|false} whole, creating the folder; failures are ignored. The file is
// replaced, never truncated, so an interrupted write leaves the old setting; a link, FIFO or device
// in its place is left alone and said so on standard error.
void write_preference(bool on) {
    auto state_dir = tavrelin_core::state_dir_for(tavrelin_core::kProfile);
    std::error_code error;
    std::filesystem::create_directories(state_dir, error);
    // The state folder itself may be a link the user made; the file in it is never followed.
    tavrelin_core::UniqueFd folder(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;
    auto written = tavrelin_core::replace_regular_file(folder.get(), "desktop.json",
                                                       on ? R"({"keep_awake":true})" : R"({"keep_awake":false})");
    if (!written && tavrelin_core::is_refusal(written.error()))
        tavrelin_core::log_line("keep-awake preference not saved: " +
                                tavrelin_core::read_error_text("desktop.json", written.error(), 0));
}

struct Slot {
    std::optional<KeepAwakeGuard> guard;
    std::uint64_t serial = 0;  // names the held guard to its end's listener
    // A tool that ends before this did not start.
    tavrelin_core::Clock::time_point first_look_until{};
    // "desktop.json" was last written true by this program.
    bool recorded_on = false;
    // The held tool has ended and stays held (killed from outside).
    bool tool_ended = false;
};

}  // namespace

struct KeepAwake::Shared {
    explicit Shared(child_process::Environment environment) : environment(std::move(environment)) {}
    child_process::Environment const environment;
    std::shared_ptr<tavrelin_core::Clock> const clock = tavrelin_core::steady_clock();
    std::atomic<std::uint64_t> next_serial{1};
    tavrelin_core::Guarded<Slot> slot;
};

namespace {

using Shared = KeepAwake::Shared;

// The held tool ended with `status`: a refusal turns keep-awake off (see KeepAwake). Lock held.
void tool_ended(Shared const& shared, Slot& slot, int status) {
    bool const failed = WIFEXITED(status) && WEXITSTATUS(status) != 0;
    if (!failed && shared.clock->now() >= slot.first_look_until) {
        slot.tool_ended = true;
        return;
    }
    slot.guard.reset();
    if (slot.recorded_on) write_preference(false);
    slot.recorded_on = false;
}

// Holds `guard` as keep-awake on; a tool that ends before `first_look_until` did not start. Lock held.
void hold(std::shared_ptr<Shared> const& shared, Slot& slot, KeepAwakeGuard guard,
          tavrelin_core::Clock::time_point first_look_until) {
    auto const serial = shared->next_serial++;
    slot.guard = std::move(guard);
    slot.serial = serial;
    slot.first_look_until = first_look_until;
    slot.tool_ended = false;
    auto ended = slot.guard->on_end([weak = std::weak_ptr<Shared>(shared), serial](int status) {
        auto shared = weak.lock();
        if (!shared) return;
        shared->slot.with_lock([&](Slot& slot) {
            if (slot.guard && slot.serial == serial) tool_ended(*shared, slot, status);
        });
    });
    if (ended) tool_ended(*shared, slot, *ended);
}

}  // namespace

KeepAwake::KeepAwake(child_process::Environment environment, std::optional<KeepAwakeGuard> guard)
    : m_shared(std::make_shared<Shared>(std::move(environment))) {
    if (guard)
        m_shared->slot.with_lock([&](Slot& slot) {
            hold(m_shared, slot, std::move(*guard), m_shared->clock->now() + kSettle);
        });
}

bool KeepAwake::set(bool enabled) {
    // The whole change, the file write included, happens under the lock.
    return m_shared->slot.with_lock([&](Slot& slot) {
        if (!enabled) {
            slot.guard.reset();
        } else if (!slot.guard) {
            // Its first look is over once started; a later end is told by the watch.
            if (auto guard = start_keep_awake(m_shared->environment))
                hold(m_shared, slot, std::move(*guard), tavrelin_core::Clock::time_point{});
        }
        bool on = slot.guard.has_value();
        write_preference(on);
        slot.recorded_on = on;
        return on;
    });
}

bool KeepAwake::active() const {
    return m_shared->slot.with_lock([](Slot const& slot) { return slot.guard.has_value(); });
}

bool KeepAwake::holds_ended_tool() const {
    return m_shared->slot.with_lock([](Slot const& slot) { return slot.guard.has_value() && slot.tool_ended; });
}

void KeepAwake::release() {
    m_shared->slot.with_lock([](Slot& slot) { slot.guard.reset(); });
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

std::shared_ptr<KeepAwake> at_startup(std::filesystem::path const& state_dir, child_process::Environment environment,
                                      std::vector<std::string> const& command) {
    std::optional<KeepAwakeGuard> guard;
    if (requested(state_dir)) guard = spawn_keep_awake(environment, command);
    return std::make_shared<KeepAwake>(std::move(environment), std::move(guard));
}

}  // namespace keep_awake
