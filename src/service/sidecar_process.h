// The local agent service as the application sees it: one launch (spawn_server), the shared
// state that holds the running service (ServerProcess), and stopping and restarting it.
//
// Threads: launches run on the blocking pool (the first one from the setup step, the restart and
// plugin commands), one at a time in the commands' queue of service changes; they take none of
// ServerProcess's locks. A stop holds the process slot's lock from start to end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
    std::unique_ptr<process_group::ServiceGroup> process;
    std::optional<std::string> spawn_error;
    bool log_available = false;  // the service log was opened for this launch
};

inline constexpr std::string_view kLogFileName = "farowend-harness.log";
using tavrelin_core::kPoisonedLock;
inline constexpr std::string_view kExecutableMissing = "the local service executable is missing";

// Shared state: the supervised local agent service. The four public fields are fixed for the whole
// run and read without a lock; the latest launch (its process, spawn error and log flag) is
// reached only through the operations below, which take the locks themselves.
class ServerProcess {
public:
    static constexpr std::string_view kStateName = "Local service";

    ServerProcess(std::filesystem::path executable_path, std::filesystem::path log_file, std::string token,
                  std::uint16_t service_port, ServerLaunch launch);
    // The record before its first launch has been stored: starting() until then.
    ServerProcess(std::filesystem::path executable_path, std::filesystem::path log_file, std::string token,
                  std::uint16_t service_port);

    const std::filesystem::path executable;
    const std::filesystem::path log_path;
    const std::string api_token;  // secret: never logged, shown or written
    const std::uint16_t port;

    // Stops the held service with its process group and empties the slot; the service stays in
    // the slot when its stop fails, so the next stop tries again. Holds the slot for the whole stop.
    // kPoisonedLock, with nothing stopped, when the slot is poisoned.
    [[nodiscard]] tavrelin_core::Result<void> stop();
    // Keeps `launch` as the latest launch. Each part is replaced whole, so a part poisoned before is
    // sound again; a service still held is dropped, which stops it. Callers spawn first, then
    // store: no lock is held across a spawn. A service stored once the program quits is stopped
    // at once (the exit's own stop may have passed already).
    void store(ServerLaunch launch);
    // Whether the first launch is still under way (the record was made without one).
    [[nodiscard]] bool starting() const;
    // Runs `append` (a write to the service log) now, or, while the first launch is under way, once
    // it has stored its launch: the launch starts the log afresh, which would drop what came before.
    void after_first_launch(std::function<void()> append);
    // The latest launch's spawn error.
    [[nodiscard]] std::optional<std::string> spawn_error() const;
    // Whether the latest launch opened the service log.
    [[nodiscard]] bool log_available() const;
    // The held service's process id, none when the slot is empty. A poisoned slot is read too: a
    // process id trusts nothing of the state.
    [[nodiscard]] std::optional<pid_t> held_pid() const;
    // Runs fn(std::unique_ptr<ServiceGroup>&), which answers a Result, with the slot locked, and
    // gives fn's answer; kPoisonedLock, without calling fn, when the slot is poisoned. An exception
    // that leaves fn poisons the slot. fn may read the log flag; it must not call the other
    // operations.
    template <class Fn>
    [[nodiscard]] auto with_process(Fn&& fn) -> std::invoke_result_t<Fn&, std::unique_ptr<process_group::ServiceGroup>&> {
        return m_process.with_lock_checked(std::forward<Fn>(fn));
    }

private:
    // Lock order: the log flag's lock is always taken last; the spawn-error lock and the process
    // slot's lock are never held together.
    tavrelin_core::Guarded<std::unique_ptr<process_group::ServiceGroup>> m_process;
    tavrelin_core::Guarded<std::optional<std::string>> m_spawn_error;
    tavrelin_core::Guarded<bool> m_log_available;
    // The first launch's state and the writes that wait for it.
    struct FirstLaunch {
        bool starting = false;
        std::vector<std::function<void()>> waiting;
    };
    tavrelin_core::Guarded<FirstLaunch> m_first_launch;
};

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
// settings, proxies off, the enterprise settings, the lifetime-pipe flag and the launch's mark, in
// that order.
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
// Never fails as a call: whatever went wrong is in the launch. Once the program quits nothing is
// started: the launch's error is kQuitting.
[[nodiscard]] ServerLaunch spawn_server(std::filesystem::path const& executable, std::filesystem::path const& log_path,
                                        std::uint16_t port, std::string const& api_token);
[[nodiscard]] ServerLaunch spawn_server(std::filesystem::path const& executable, std::filesystem::path const& log_path,
                                        std::uint16_t port, std::string const& api_token,
                                        LaunchOptions const& options);

}  // namespace sidecar_process
