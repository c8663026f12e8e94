/*
 * Adds or removes one community plugin by stopping the local service, running the service's own
 * executable as its plugin manager, and starting the service again whatever that run gave. manage
 * orders the steps: check_action and package_spec refuse a bad request before anything is stopped,
 * plugin_arguments and plugin_environment build the child's command line and environment, and
 * run_plugin_manager keeps its standard error. The restart result and the exit status then decide
 * the CommunityPluginMutation, which manage_community_plugin turns into the command's JSON answer.
 */
#include "src/service/community_plugins.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/text/text.h"

namespace community_plugins {
namespace {

namespace fs = std::filesystem;
using tavrelin_core::fail;
using tavrelin_core::Json;
using tavrelin_core::Result;

// `changed` is whether the plugin manager exited cleanly; the restart error is appended in both
// wordings.
std::string restart_failure(bool changed, std::string const& restart_error) {
    return changed ? "The plugin change was applied, but the local service could not be restarted: " + restart_error
                   : "The plugin change failed and the local service could not be restarted: " + restart_error;
}

}  // namespace

Json to_json(CommunityPluginMutation const& mutation) {
    return Json{{"ok", mutation.ok},
                {"restarted", mutation.restarted},
                {"error", mutation.error ? Json(*mutation.error) : Json(nullptr)}};
}

Result<void> check_action(std::string_view action) {
    if (action == "add" || action == "remove") return {};
    return fail(std::string(kBadAction));
}

Result<std::string> package_spec(std::string_view package_name) {
    // Text from the bridge is valid UTF-8; anything else is refused rather than guessed at.
    if (!tavrelin_core::is_valid_utf8(package_name)) return fail(std::string(kBadPackage));
    auto package = tavrelin_core::trim_unicode(package_name);
    // The size is counted in bytes after trimming, and a leading "-" is refused so the package
    // argument cannot read as an option.
    if (package.empty() || package.size() > kMaxPackageBytes || package.front() == '-') return fail(std::string(kBadPackage));
    // next_code_point advances `at`, so there is no increment here; inner white space or NUL
    // refuses the name, e.g. " a " passes as "a" but "a b" fails.
    for (std::size_t at = 0; at < package.size();) {
        auto c = tavrelin_core::next_code_point(package, at);
        if (!c || *c == 0 || tavrelin_core::is_unicode_white_space(*c)) return fail(std::string(kBadPackage));
    }
    return std::string(package);
}

std::vector<std::string> plugin_arguments(std::string_view action, std::string const& package) {
    std::vector<std::string> args{"plugin", "--profile", "tavrelin", std::string(action), "--ignore-scripts",
                                  "--workspace-root"};
    // Only "add" pins the exact version; for add "x" the list is plugin --profile tavrelin add
    // --ignore-scripts --workspace-root --save-exact x.
    if (action == "add") args.emplace_back("--save-exact");
    args.push_back(package);
    return args;
}

child_process::Environment plugin_environment(child_process::Environment const& parent, fs::path const& state_dir) {
    child_process::Environment environment = parent;
    environment.set("TAVRELIN_STATE_DIR", state_dir.native());
    environment.set("FWH_HOME", (state_dir / "harness").native());
    // The launch mark lets end_marked find the plugin manager and whatever it leaves running.
    process_group::mark_child(environment);
    return environment;
}

std::string error_tail(std::string_view captured, std::string_view fallback) {
    auto text = tavrelin_core::utf8_lossy(captured);
    auto trimmed = tavrelin_core::trim_unicode(text);
    if (trimmed.empty()) return std::string(fallback);
    // Walk back over kErrorTailCharacters scalar values: a byte that is not a continuation byte
    // starts one.
    std::size_t start = trimmed.size();
    // Each step moves `start` to the first byte of the character before it; text shorter than the
    // limit stops at 0 and is returned whole.
    for (std::size_t counted = 0; start > 0 && counted < kErrorTailCharacters; ++counted)
        start = tavrelin_core::utf8_character_start(trimmed, start - 1);
    return std::string(trimmed.substr(start));
}

Result<PluginRun> run_plugin_manager(fs::path const& program, std::vector<std::string> args,
                                     child_process::Environment const& environment) {
    auto output = TRY(child_process::run_tool(program.native(), std::move(args), environment, true));
    return PluginRun{output.status, std::move(output.err)};
}

Result<CommunityPluginMutation> manage(sidecar_process::ServerProcess& server, std::string_view action, std::string_view package_name,
                                       sidecar_process::LaunchOptions const& options) {
    TRY(check_action(action));
    auto package = TRY(package_spec(package_name));
    // Only a path of more than one component is checked for a regular file here, before the
    // service is stopped; a bare name is not checked.
    if (sidecar_process::path_component_count(server.executable) != 1) {
        std::error_code error;
        if (!fs::is_regular_file(server.executable, error)) return fail(std::string(kExecutableMissing));
    }
    // A failed stop ends the request as an error while nothing has changed.
    TRY(server.stop());

    // From here on every outcome is an answer, and the service is always started again.
    auto run = run_plugin_manager(server.executable, plugin_arguments(action, package),
                                  plugin_environment(options.environment, options.state_dir));
    // The restart runs even when the plugin manager could not be started.
    auto restarted = sidecar_process::restart_sidecar_process(server, options);

    CommunityPluginMutation mutation;
    mutation.restarted = restarted.has_value();
    // A plugin manager that could not start leaves `ok` false and still reports whether the
    // restart worked.
    if (!run) {
        mutation.error = std::string(kCannotStart) + run.error();
        return mutation;
    }
    bool changed = child_process::exited_cleanly(run->status);
    if (!restarted) {
        mutation.error = restart_failure(changed, restarted.error());
        return mutation;
    }
    mutation.ok = changed;
    // A nonzero exit reports the tail of standard error, or kRejected when it was empty.
    if (!changed) mutation.error = error_tail(run->error_output, kRejected);
    return mutation;
}

commands::CommandResult manage_community_plugin(commands::CommandContext& context) {
    auto* server = TRY(context.require<sidecar_process::ServerProcess>());
    auto mutation = manage(*server, context.text("action"), context.text("packageName"),
                           sidecar_process::default_launch_options());
    // Only refusals before the plugin manager ran become an error answer; every later outcome is
    // answered as JSON.
    if (!mutation) return commands::error_answer(mutation.error());
    return to_json(*mutation);
}

}  // namespace community_plugins
