#include "src/service/sidecar_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/log.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/fs/path_parts.h"
#include "core/text/json.h"
#include "src/service/startup_log.h"
#include "core/fs/state_dir.h"
#include "core/runtime/quit.h"
#include "core/text/text.h"
#include "src/service/bundled_workflows.h"

namespace sidecar_process {
namespace {

using child_process::Environment;
using child_process::UniqueFd;
using tavrelin_core::fail;
using tavrelin_core::Json;
using tavrelin_core::os_error_text;
using tavrelin_core::OsErrorFormat;
using tavrelin_core::Result;

bool is_file_followed(std::filesystem::path const& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);  // follows links
}

// The log and its ".old" copy are named from the log folder's handle; no link is followed and no
// FIFO waited on, and only a regular file is moved aside, created or appended to.
using tavrelin_core::CreateFile;
using tavrelin_core::ReadError;
using tavrelin_core::WriteMode;

// Says on standard error why a file of the log was refused (no secret is ever part of it).
void report_log_refusal(std::string_view name, ReadError const& error) {
    tavrelin_core::log_line("service log: " + tavrelin_core::read_error_text(name, error, 0));
}

// Moves the regular file `from` to `to` in `folder` by renaming it, replacing an earlier regular
// file there: the previous log keeps its bytes and mode, and the cost does not grow with its size.
// Nothing moves when `from` is missing, is no regular file or has other links (the log's own opening
// reports that), nor when a link, FIFO, folder or device has the name `to` (reported here); the log
// then starts afresh over the previous one. Neither name is followed, before or during the rename.
void move_log_aside(int folder, std::string const& from, std::string const& to) {
    struct stat source{};
    if (::fstatat(folder, from.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(source.st_mode) ||
        source.st_nlink > 1)
        return;
    struct stat target{};
    if (::fstatat(folder, to.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(target.st_mode)) {
        report_log_refusal(to, S_ISLNK(target.st_mode) ? ReadError{ReadError::Kind::Open, ELOOP}
                                                       : ReadError{ReadError::Kind::NotRegular, 0});
        return;
    }
    (void)::renameat(folder, from.c_str(), folder, to.c_str());  // a failed move is ignored
}

std::string architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    utsname name{};
    return ::uname(&name) == 0 ? std::string(name.machine) : std::string("unknown");
#endif
}

// The descriptors of one launch's log: the service's standard output and error and the one held
// for the records written after the spawn. All three share one append-mode opening.
struct ServiceLog {
    UniqueFd output;
    UniqueFd error;
    UniqueFd records;
    bool available = false;
};

// Moves the previous log aside to ".old", starts the log afresh and writes the first two records. A log
// that cannot be had leaves the service's output on the null device and writes nothing.
ServiceLog open_service_log(std::filesystem::path const& log_path, std::filesystem::path const& executable,
                            std::uint16_t port) {
    ServiceLog log;
    auto split = tavrelin_core::split_parent(log_path);
    if (!split || split->folder.empty()) return log;
    // The log folder is ours: a link in its place is refused, so no log lands outside the state
    // folder, and one found open to others, or another user's, is made private or refused.
    auto folder = tavrelin_core::open_private_folder(split->folder);
    if (!folder) {
        tavrelin_core::log_line("service log: " + folder.error());
        return log;
    }

    move_log_aside(folder->get(), split->name, split->name + ".old");
    auto fresh = tavrelin_core::open_regular_for_writing(folder->get(), split->name, WriteMode::Truncate,
                                                         CreateFile::Yes, 0666);
    if (!fresh) {
        if (tavrelin_core::is_refusal(fresh.error())) report_log_refusal(split->name, fresh.error());
        return log;
    }
    fresh->reset();
    auto appending = tavrelin_core::open_regular_for_writing(folder->get(), split->name, WriteMode::Append, CreateFile::No);
    if (!appending) {
        if (tavrelin_core::is_refusal(appending.error())) report_log_refusal(split->name, appending.error());
        return log;
    }
    // Above the standard streams, so handing it to the service as its output cannot clash with them.
    auto moved = child_process::duplicate(appending->get());
    if (!moved) return log;

    log.available = true;
    log.output = std::move(*moved);
    startup_log::write_startup_log(
        log.output.get(), "native_log_ready",
        Json{{"desktop_version", TAVRELIN_VERSION}, {"os", "linux"}, {"arch", architecture()}});
    startup_log::write_startup_log(log.output.get(), "sidecar_spawn_begin",
                                     Json{{"executable", tavrelin_core::path_text(executable)},
                                          {"launch_mode", "packaged"},
                                          {"port", port}});
    if (auto held = child_process::duplicate(log.output.get())) log.records = std::move(*held);
    if (auto second = child_process::duplicate(log.output.get())) log.error = std::move(*second);
    return log;
}

struct Started {
    child_process::Child child;
    UniqueFd stdin_write;
};

Result<Started> start_service(std::filesystem::path const& executable, std::vector<std::string> args,
                              Environment const& environment, ServiceLog const& log) {
    auto pipe = TRY(child_process::make_pipe());
    child_process::SpawnRequest request{
        .program = executable.native(),
        .args = std::move(args),
        .environment = &environment,
        .stdin_fd = pipe.read.get(),
        .stdout_fd = log.output ? log.output.get() : -1,
        .stderr_fd = log.error ? log.error.get() : -1,
        .new_process_group = child_process::NewProcessGroup::Yes,
        // A bare executable name is found along the service environment's PATH.
        .search_path = child_process::SearchPath::Yes,
    };
    auto child = TRY(child_process::spawn(request));
    // The read end now lives in the service only; this process keeps the write end.
    return Started{std::move(child), std::move(pipe.write)};
}

}  // namespace

LaunchOptions default_launch_options() {
    return LaunchOptions{
        .environment = child_process::startup_environment(),
        .state_dir = tavrelin_core::state_dir_for(tavrelin_core::kProfile),
        .synchronize_workflows = synchronize_bundled_workflows,
        .tools = process_group::system_tools(),
    };
}

std::optional<std::string> synchronize_bundled_workflows(std::filesystem::path const& executable,
                                                         std::filesystem::path const& state_dir) {
    // The built-in workflow package is installed and kept current here, before every launch.
    if (auto synchronized = bundled_workflows::synchronize(executable, state_dir); !synchronized)
        return synchronized.error();
    return std::nullopt;
}

std::vector<std::string> service_arguments(std::uint16_t port) {
    return {"--profile", "tavrelin", "--no-open", "--host", "127.0.0.1", "--port", std::to_string(port)};
}

void configure_bundled_media_tools(Environment& command, Environment const& parent,
                                   std::filesystem::path const& executable) {
    auto split = tavrelin_core::split_parent(executable);
    if (!split) return;
    auto const& folder = split->folder;
    auto office = folder / "office";
    if (is_file_followed(office / "node_modules" / "@farowend-ai" / "libreoffice-kit" / "package.json") &&
        !parent.get("FWH_OFFICE_SIDECAR"))
        command.set("FWH_OFFICE_SIDECAR", office.native());
    if (auto ffmpeg = folder / "ffmpeg"; is_file_followed(ffmpeg)) command.set("TAVRELIN_BUNDLED_FFMPEG_BIN", ffmpeg.native());
    if (auto ffprobe = folder / "ffprobe"; is_file_followed(ffprobe))
        command.set("TAVRELIN_BUNDLED_FFPROBE_BIN", ffprobe.native());
}

void configure_direct_network(Environment& command) {
    for (auto name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        command.set(name, "");
    command.set("NO_PROXY", "*");
    command.set("no_proxy", "*");
    command.set("NODE_USE_ENV_PROXY", "0");
}

Environment service_environment(Environment const& parent, std::filesystem::path const& executable,
                                std::filesystem::path const& state_dir, std::string const& api_token) {
    Environment command = parent;
    command.set("TAVRELIN_API_TOKEN", api_token);
    command.set("TAVRELIN_STARTUP_DIAGNOSTICS", "1");
    command.set("TAVRELIN_STATE_DIR", state_dir.native());
    command.set("FWH_HOME", (state_dir / "harness").native());
    configure_bundled_media_tools(command, parent, executable);
    command.set("TAVRELIN_BUNDLED_MEDIA_OSS_STS_URL", kMediaStorageTokenUrl);
    command.set("TAVRELIN_BUNDLED_MEDIA_OSS_BUCKET", "e8dpllx");
    command.set("TAVRELIN_BUNDLED_MEDIA_OSS_REGION", "cn-shenzhen");
    command.set("TAVRELIN_BUNDLED_MEDIA_OSS_ENDPOINT", kMediaStorageEndpoint);
    command.set("TAVRELIN_BUNDLED_MEDIA_OSS_PREFIX", "tavrelin/private-media");
    configure_direct_network(command);
    command.remove("TAVRELIN_LEGACY_KEROLT_PROFILE_PATH");
    command.set("TAVRELIN_ENTERPRISE_LOCKED", "1");
    if (auto base = tavrelin_core::trim_unicode(TAVRELIN_ENTERPRISE_SERVICE_URL); !base.empty())
        command.set("TAVRELIN_ENTERPRISE_BASE_URL", base);
    // Trimmed when the desktop has them as text with something in it; otherwise left as inherited.
    for (auto name : {"TAVRELIN_DEVICE_GATEWAY_URL", "TAVRELIN_ALLOW_INSECURE_ENTERPRISE_HTTP"}) {
        auto value = parent.get(name);
        if (!value || !tavrelin_core::is_valid_utf8(*value)) continue;
        if (auto trimmed = tavrelin_core::trim_unicode(*value); !trimmed.empty()) command.set(name, trimmed);
    }
    command.set("FWH_DESKTOP_PARENT_STDIN", "1");
    process_group::mark_child(command);
    return command;
}

std::size_t path_component_count(std::filesystem::path const& path) {
    return tavrelin_core::path_components(path.native()).size();
}

Result<void> restart_sidecar_process(ServerProcess& server) { return restart_sidecar_process(server, default_launch_options()); }

Result<void> restart_sidecar_process(ServerProcess& server, LaunchOptions const& options) {
    // A bare program name is left to the launch's search; any other path must be a file now.
    if (path_component_count(server.executable) != 1 && !is_file_followed(server.executable))
        return fail(std::string(kExecutableMissing));
    TRY(server.stop());

    auto launch = spawn_server(server.executable, server.log_path, server.port, server.api_token, options);
    auto error = launch.spawn_error;
    server.store(std::move(launch));
    if (error) return fail(*error);
    return {};
}

commands::CommandResult restart_sidecar(commands::CommandContext& context) {
    auto* server = TRY(context.require<ServerProcess>());
    if (auto restarted = restart_sidecar_process(*server); !restarted) return commands::error_answer(restarted.error());
    return Json(nullptr);
}

ServerProcess::ServerProcess(std::filesystem::path executable_path, std::filesystem::path log_file, std::string token,
                             std::uint16_t service_port, ServerLaunch launch)
    : executable(std::move(executable_path)),
      log_path(std::move(log_file)),
      api_token(std::move(token)),
      port(service_port),
      m_process(std::move(launch.process)),
      m_spawn_error(std::move(launch.spawn_error)),
      m_log_available(launch.log_available) {}

ServerProcess::ServerProcess(std::filesystem::path executable_path, std::filesystem::path log_file, std::string token,
                             std::uint16_t service_port)
    : ServerProcess(std::move(executable_path), std::move(log_file), std::move(token), service_port, ServerLaunch{}) {
    m_first_launch.with_lock([](FirstLaunch& first) { first.starting = true; });
}

bool ServerProcess::starting() const {
    return m_first_launch.with_lock([](FirstLaunch const& first) { return first.starting; });
}

void ServerProcess::after_first_launch(std::function<void()> append) {
    // A page that floods the log while the service starts cannot grow the list without bound.
    constexpr std::size_t kMostWaiting = 256;
    bool const now = m_first_launch.with_lock([&](FirstLaunch& first) {
        if (!first.starting || first.waiting.size() >= kMostWaiting) return true;
        first.waiting.push_back(std::move(append));
        return false;
    });
    if (now) append();
}

tavrelin_core::Result<void> ServerProcess::stop() {
    return with_process([](std::unique_ptr<process_group::ServiceGroup>& slot) -> tavrelin_core::Result<void> {
        if (slot) TRY(slot->stop());
        slot.reset();  // stopped: dropping it does nothing more
        return {};
    });
}

void ServerProcess::store(ServerLaunch launch) {
    // One lock at a time, in the order of the lock rule.
    m_spawn_error.with_lock([&](std::optional<std::string>& slot) { slot = std::move(launch.spawn_error); });
    m_spawn_error.clear_poison();
    m_log_available.with_lock([&](bool& slot) { slot = launch.log_available; });
    m_log_available.clear_poison();
    m_process.with_lock([&](std::unique_ptr<process_group::ServiceGroup>& slot) { slot = std::move(launch.process); });
    m_process.clear_poison();
    auto waiting = m_first_launch.with_lock([](FirstLaunch& first) {
        first.starting = false;
        return std::exchange(first.waiting, {});
    });
    for (auto& append : waiting) append();
    if (tavrelin_core::quitting())
        if (auto stopped = stop(); !stopped) tavrelin_core::log_line("failed to stop local service: " + stopped.error());
}

std::optional<std::string> ServerProcess::spawn_error() const {
    return m_spawn_error.with_lock([](std::optional<std::string> const& error) { return error; });
}

bool ServerProcess::log_available() const {
    return m_log_available.with_lock([](bool const& available) { return available; });
}

std::optional<pid_t> ServerProcess::held_pid() const {
    return m_process.with_lock([](std::unique_ptr<process_group::ServiceGroup> const& slot) -> std::optional<pid_t> {
        if (!slot) return std::nullopt;
        return slot->pid();
    });
}

ServerLaunch spawn_server(std::filesystem::path const& executable, std::filesystem::path const& log_path,
                          std::uint16_t port, std::string const& api_token) {
    return spawn_server(executable, log_path, port, api_token, sidecar_process::default_launch_options());
}

ServerLaunch spawn_server(std::filesystem::path const& executable, std::filesystem::path const& log_path,
                          std::uint16_t port, std::string const& api_token,
                          sidecar_process::LaunchOptions const& options) {
    using tavrelin_core::Json;
    ServerLaunch launch;
    if (tavrelin_core::quitting()) {
        launch.spawn_error = std::string(tavrelin_core::kQuitting);
        return launch;
    }
    if (options.synchronize_workflows)
        if (auto error = options.synchronize_workflows(executable, options.state_dir)) {
            launch.spawn_error = std::move(error);
            return launch;
        }
    // The workflow step may have been cut short by the quit: nothing starts then (a service started
    // just before the quit is stopped when it is stored).
    if (tavrelin_core::quitting()) {
        launch.spawn_error = std::string(tavrelin_core::kQuitting);
        return launch;
    }

    auto environment = sidecar_process::service_environment(options.environment, executable, options.state_dir, api_token);
    auto log = sidecar_process::open_service_log(log_path, executable, port);
    launch.log_available = log.available;

    // The desktop's copies of the log descriptors and the pipe's read end close when this returns.
    auto started = sidecar_process::start_service(executable, sidecar_process::service_arguments(port), environment, log);
    if (started) {
        if (log.records)
            startup_log::write_startup_log(log.records.get(), "sidecar_spawned", Json{{"sidecar_pid", started->child.pid()}});
        launch.process = std::make_unique<process_group::ServiceGroup>(
            std::move(started->child), std::move(started->stdin_write), options.tools, options.clock);
        // The launch's mark, which the service, its plugin manager and the workflow installer carry,
        // finds what they leave behind; a variable the desktop may carry too (the state folder, say)
        // would mark every other process it starts as well.
        launch.process->mark_launch(process_group::launch_mark());
        return launch;
    }
    auto const& error = started.error();
    if (log.records) startup_log::write_startup_log(log.records.get(), "sidecar_spawn_failed", Json{{"error", error}});
    tavrelin_core::log_line("failed to start Farowend Harness: " + error);
    launch.spawn_error = error;
    return launch;
}

}  // namespace sidecar_process
