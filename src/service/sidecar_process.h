// The local agent service as the application sees it: one launch (spawn_server), the shared
// state that holds the running service (ServerProcess), and stopping and restarting it.
//
// Threads: launches run on the main thread (setup, the restart command), so two never overlap;
// they take none of ServerProcess's locks. A stop holds the process slot's lock from start to end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/process/child_process.h"
#include "core/runtime/clock.h"
#include "src/bridge/commands.h"
#include "src/service/process_group.h"

namespace sidecar_process {

// The outcome of one launch: exactly one of `process` and `spawn_error` is set.
struct ServerLaunch {
    std::unique_ptr<process_group::SidecarProcess> process;
    std::optional<std::string> spawn_error;
    bool log_available = false;  // the service log was opened for this launch
};

// The supervised local agent service. The first four fields are fixed for the whole run and read
// without a lock; the last three hold the latest launch, each under its own lock.
//
// Lock order: the log flag's lock is always taken last; the spawn-error lock and the process
// slot's lock are never held together.
struct ServerProcess {
    ServerProcess(std::filesystem::path executable_path, std::filesystem::path log_file, std::string token,
                  std::uint16_t service_port, ServerLaunch launch);

    const std::filesystem::path executable;
    const std::filesystem::path log_path;
    const std::string api_token;  // secret: never logged, shown or written
    const std::uint16_t port;
    tavrelin_core::Guarded<std::unique_ptr<process_group::SidecarProcess>> process;
    tavrelin_core::Guarded<std::optional<std::string>> spawn_error;
    tavrelin_core::Guarded<bool> log_available;
};

inline constexpr std::string_view kLogFileName = "farowend-harness.log";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kExecutableMissing = "the local service executable is missing";

// Object storage the service keeps media in (region cn-shenzhen), fixed when the program is built:
// the storage-token service lives on this edition's enterprise service.
inline constexpr std::string_view kMediaStorageTokenUrl = TAVRELIN_MEDIA_STORAGE_TOKEN_URL;
inline constexpr std::string_view kMediaStorageEndpoint = TAVRELIN_MEDIA_STORAGE_ENDPOINT;

// What a launch takes from its surroundings. The program uses default_launch_options(); tests
// give their own environment, state directory, tools and clock.
struct LaunchOptions {
    // The desktop's environment, which the service inherits with the changes of service_environment.
    child_process::Environment environment;
    std::filesystem::path state_dir;
    // Brings the built-in workflow package up to date before the launch; an error text stops it.
    std::function<std::optional<std::string>(std::filesystem::path const& executable,
                                             std::filesystem::path const& state_dir)>
        synchronize_workflows;
    std::shared_ptr<process_group::ProcessTools> tools = process_group::system_tools();
    // The clock the launched service's stop waits on.
    std::shared_ptr<tavrelin_core::Clock> clock = tavrelin_core::steady_clock();
};

// The start-up environment, the state directory of this edition, the workflow step below.
[[nodiscard]] LaunchOptions default_launch_options();

// The built-in workflow package's synchronisation (bundled_workflows::synchronize with the
// desktop's start-up environment): nothing, or the error that stops the launch.
[[nodiscard]] std::optional<std::string> synchronize_bundled_workflows(std::filesystem::path const& executable,
                                                                       std::filesystem::path const& state_dir);

// "--profile tavrelin --no-open --host 127.0.0.1 --port {port}".
[[nodiscard]] std::vector<std::string> service_arguments(std::uint16_t port);

// The service's environment: `parent` with the token, state folders, bundled tools, storage
// settings, proxies off, the enterprise settings and the lifetime-pipe flag, in that order.
[[nodiscard]] child_process::Environment service_environment(child_process::Environment const& parent,
                                                             std::filesystem::path const& executable,
                                                             std::filesystem::path const& state_dir,
                                                             std::string const& api_token);
// The office kit and the media tools that lie beside the executable (nothing when the executable
// path has no parent folder). FWH_OFFICE_SIDECAR is set only when `parent` has none at all.
void configure_bundled_media_tools(child_process::Environment& command, child_process::Environment const& parent,
                                   std::filesystem::path const& executable);
// Every proxy variable present and empty, NO_PROXY "*", NODE_USE_ENV_PROXY "0".
void configure_direct_network(child_process::Environment& command);

// How many components a path has when "." inside it and repeated "/" are not counted ("/" is one,
// "./fwh" two, "a//b/" two, "" none).
[[nodiscard]] std::size_t path_component_count(std::filesystem::path const& path);

// Stops the held service and launches it again with the same executable, log, port and token.
[[nodiscard]] tavrelin_core::Result<void> restart_sidecar_process(ServerProcess& server);
[[nodiscard]] tavrelin_core::Result<void> restart_sidecar_process(ServerProcess& server, LaunchOptions const& options);

// Command body of restart_sidecar: null, or the restart's error text.
commands::CommandResult restart_sidecar(commands::CommandContext& context);

// Launches the local agent service in its own process group, its output on the rotated log.
// Never fails as a call: whatever went wrong is in the launch.
[[nodiscard]] ServerLaunch spawn_server(std::filesystem::path const& executable, std::filesystem::path const& log_path,
                                        std::uint16_t port, std::string const& api_token);
[[nodiscard]] ServerLaunch spawn_server(std::filesystem::path const& executable, std::filesystem::path const& log_path,
                                        std::uint16_t port, std::string const& api_token,
                                        LaunchOptions const& options);

// Stops the held service with its process group and empties the slot; the service stays in the
// slot when its stop fails, so the next stop tries again.
[[nodiscard]] tavrelin_core::Result<void> stop_server_process(ServerProcess& server);

}  // namespace sidecar_process
