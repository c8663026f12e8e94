// Adding and removing community plugins of the local agent service: the request is checked, the
// service is stopped, its own plugin manager runs to its end, and the service is started again.
// Threads: manage waits on the service and its plugin manager: a blocking-pool task, service-changes queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json.h"
#include "core/base/result.h"
#include "core/process/child_process.h"
#include "src/bridge/commands.h"
#include "src/service/sidecar_process.h"

namespace community_plugins {

inline constexpr std::string_view kBadAction = "plugin action must be add or remove";
inline constexpr std::string_view kBadPackage = "plugin package must be one package name or one exact source";
inline constexpr std::string_view kExecutableMissing = "the local FWH executable is missing";
inline constexpr std::string_view kRejected = "FWH rejected the plugin change";
inline constexpr std::string_view kCannotStart = "could not start FWH plugin manager: ";
inline constexpr std::size_t kMaxPackageBytes = 512;
inline constexpr std::size_t kErrorTailCharacters = 2000;

// The answer once the plugin manager has been attempted.
struct CommunityPluginMutation {
    bool ok = false;         // the plugin manager exited with status 0 and the service runs again
    bool restarted = false;  // the service was started again
    std::optional<std::string> error;  // none when ok
};

// {"ok":...,"restarted":...,"error":...} with the keys in that order.
[[nodiscard]] tavrelin_core::Json to_json(CommunityPluginMutation const& mutation);

// "add" or "remove" exactly, else kBadAction.
[[nodiscard]] tavrelin_core::Result<void> check_action(std::string_view action);
// The package trimmed of Unicode white space: 1 to 512 bytes, not starting with "-", without
// white space or NUL inside; else kBadPackage.
[[nodiscard]] tavrelin_core::Result<std::string> package_spec(std::string_view package_name);

// The plugin manager's arguments after the program; the package is always the last, one element.
[[nodiscard]] std::vector<std::string> plugin_arguments(std::string_view action, std::string const& package);
// `parent` with TAVRELIN_STATE_DIR, FWH_HOME and the launch's mark, nothing else.
[[nodiscard]] child_process::Environment plugin_environment(child_process::Environment const& parent,
                                                            std::filesystem::path const& state_dir);

// The last 2000 characters of the trimmed, lossily decoded text, or `fallback` when nothing is left.
[[nodiscard]] std::string error_tail(std::string_view captured, std::string_view fallback);

struct PluginRun {
    int status = 0;            // wait status
    std::string error_output;  // standard error, whole
};
// Runs the program with standard input on the null device, reading standard output (dropped) and
// standard error together until both end, then waits for it. An error when it cannot be started.
[[nodiscard]] tavrelin_core::Result<PluginRun> run_plugin_manager(std::filesystem::path const& program,
                                                                  std::vector<std::string> args,
                                                                  child_process::Environment const& environment);

// The whole change: an error (the command's error) when the request stopped before the plugin
// manager, otherwise the mutation. The restart uses `options`.
[[nodiscard]] tavrelin_core::Result<CommunityPluginMutation> manage(sidecar_process::ServerProcess& server, std::string_view action,
                                                                    std::string_view package_name,
                                                                    sidecar_process::LaunchOptions const& options);

// Command body of manage_community_plugin (arguments `action` and `packageName`).
commands::CommandResult manage_community_plugin(commands::CommandContext& context);

}  // namespace community_plugins
