// The built-in package installed through the stand-in's plugin manager, on real launches.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/sidecar/sidecar_test_support.h"
#include "tests/workflows/workflow_test_support.h"

namespace bw = bundled_workflows;
using workflow_test::plugin_calls;
using workflow_test::put;
using workflow_test::put_run;
using workflow_test::with_status;
using namespace sidecar_test;
using tavrelin_core::Json;

namespace {

// Launch options whose workflow step is the real synchronisation with the given environment.
sidecar_process::LaunchOptions synchronizing(Sandbox const& sandbox, Environment environment) {
    auto options = sandbox.options();
    options.environment = environment;
    // The environment is captured by value so the step can run after this function returns.
    // Returning a text hands the failure to the launch; nullopt lets the service start.
    options.synchronize_workflows = [environment](fs::path const& executable,
                                                  fs::path const& state) -> std::optional<std::string> {
        auto synchronized = bw::synchronize(executable, state, environment);
        if (!synchronized) return synchronized.error();
        return std::nullopt;
    };
    return options;
}

// Parses the manifest compiled into the program. The Release tests establish that it reads back,
// so the result is dereferenced directly.
bw::Release built_in() { return *bw::read_release(bw::release_manifest()); }

fs::path copy_in(Sandbox const& sandbox) {
    // The copy is named by the archive's digest inside workflow-packages under the state folder.
    // This is the path passed as the plugin manager's last argument.
    return sandbox.state / "workflow-packages" / (built_in().sha256 + ".tgz");
}

std::map<std::string, std::string> as_map(Environment const& environment) {
    std::map<std::string, std::string> map;
    for (auto const& entry : environment.entries()) {
        // Splits at the first '=', so a value containing '=' stays whole. For a repeated name,
        // emplace keeps the first value.
        auto equals = entry.find('=');
        map.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return map;
}

void stop(sidecar_process::ServerLaunch& launch) {
    // An assertion failing here returns only from this helper; the calling test goes on.
    ASSERT_TRUE(launch.process);
    ASSERT_TRUE(launch.process->stop().has_value());
}

}  // namespace

TEST(Installer, FirstLaunchRunsThePluginManagerExactlyAndTheSecondDoesNot) {
    Sandbox sandbox;
    // A file named ffmpeg beside the executable lets the test check the path handed to the plugin
    // manager.
    write_file(sandbox.executable.parent_path() / "ffmpeg", "tool");
    auto record = sandbox.root / "plugin-calls.jsonl";
    // The parent's proxy setting must come out blank in the child. The unrelated marker must pass
    // through unchanged.
    auto parent = sandbox.environment({{"FWH_TEST_PLUGIN_RECORD", record.string()},
                                       {"HTTPS_PROXY", "http://proxy.invalid:3128"},
                                       {"PINUVA_TEST_MARKER", "kept"}});
    auto options = synchronizing(sandbox, parent);

    auto first = sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port, sandbox.token, options);
    ASSERT_TRUE(first.process) << first.spawn_error.value_or("");
    auto calls = plugin_calls(record);
    ASSERT_EQ(calls.size(), 1u);
    auto copy = copy_in(sandbox);
    EXPECT_EQ(calls[0]["argv"], Json::array({sandbox.executable.string(), "plugin", "--profile", "tavrelin", "add",
                                             "--ignore-scripts", "--workspace-root", "--save-exact", copy.string()}));

    auto expected = as_map(parent);
    // Every proxy variable, in both letter cases, must be present and empty, even where the parent
    // had none. Proxying is also disabled by NO_PROXY "*" and the Node switch set to 0.
    for (auto name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) expected[name] = "";
    expected["NO_PROXY"] = "*";
    expected["no_proxy"] = "*";
    expected["NODE_USE_ENV_PROXY"] = "0";
    expected["TAVRELIN_BUNDLED_FFMPEG_BIN"] = (sandbox.executable.parent_path() / "ffmpeg").string();
    expected["TAVRELIN_STATE_DIR"] = sandbox.state.string();
    expected["FWH_HOME"] = (sandbox.state / "harness").string();
    expected["TAVRELIN_PROFILE_CHECK"] = "1";
    // The mark is a NAME=value string. Skipping the name's length plus one drops the name and the
    // '='; for example, "M=abc" leaves "abc".
    expected["TAVRELIN_LAUNCH_MARK"] = process_group::launch_mark().substr(process_group::kLaunchMarkName.size() + 1);
    EXPECT_EQ((calls[0]["env"].get<std::map<std::string, std::string>>()), expected);
    // Neither the API token nor the parent-stdin variable may reach the plugin manager.
    EXPECT_FALSE(calls[0]["env"].contains("TAVRELIN_API_TOKEN"));
    EXPECT_FALSE(calls[0]["env"].contains("FWH_DESKTOP_PARENT_STDIN"));
    EXPECT_EQ(calls[0]["fds"], (Json{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
    EXPECT_EQ(calls[0]["pgid"], calls[0]["pid"]);  // a group of its own, so the quit can end all of it
    EXPECT_EQ(calls[0]["cwd"], fs::current_path().string());

    auto release = built_in();
    // installed.json is compact with its keys in sorted order, and it carries the digest from the
    // built-in manifest.
    EXPECT_EQ(read_file(sandbox.state / "workflow-packages" / "installed.json"),
              R"({"package":"@tavrelin/short-drama-workflow","sha256":")" + release.sha256 +
                  R"(","version":"0.7.0-local.20261019.1"})");
    EXPECT_EQ(workflow_test::mode_of(copy), 0600u);
    // The private copy must match, byte for byte, the archive shipped in the workflows folder
    // beside the executable.
    EXPECT_EQ(read_file(copy), read_file(sandbox.executable.parent_path() / "workflows" / release.file));
    // The service itself never gets the profile-check switch.
    ASSERT_TRUE(program_started(first.process->pid()));
    EXPECT_EQ(proc_environ(first.process->pid()).count("TAVRELIN_PROFILE_CHECK"), 0u);
    stop(first);

    auto second = sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port, sandbox.token, options);
    ASSERT_TRUE(second.process) << second.spawn_error.value_or("");
    // The record and copy left by the first launch are enough for the second launch to skip the
    // plugin manager, so the record still holds one call.
    EXPECT_EQ(plugin_calls(record).size(), 1u);
    stop(second);
}

// Only the state folder changes from the default options. The built-in wiring runs the
// synchronisation with the desktop process's own environment, without any test switch.
TEST(Installer, TheWiredLaunchStepInstallsWithTheDesktopsOwnEnvironment) {
    Sandbox sandbox;
    auto options = sidecar_process::default_launch_options();
    options.state_dir = sandbox.state;
    auto launch = sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port, sandbox.token, options);
    ASSERT_TRUE(launch.process) << launch.spawn_error.value_or("");
    // Without a record switch the stand-in records into the state directory it was given.
    auto calls = plugin_calls(sandbox.state / "fwh-plugin-calls.jsonl");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["env"]["TAVRELIN_PROFILE_CHECK"], "1");
    // installed confirms the profile, the release and the copy agree after the launch.
    EXPECT_TRUE(bw::installed(workflow_test::profile_of(sandbox.state), built_in(), copy_in(sandbox)));
    stop(launch);
}

// A running run defers the install silently. The service starts without an error, the plugin
// manager never runs, and workflow-packages is not created.
TEST(Installer, ABusyRunDefersThePackageAndTheServiceStillStarts) {
    Sandbox sandbox;
    auto record = sandbox.root / "plugin-calls.jsonl";
    put_run(workflow_test::default_workspace(sandbox.state), "run_local_7", with_status("running"));
    auto options = synchronizing(sandbox, sandbox.environment({{"FWH_TEST_PLUGIN_RECORD", record.string()}}));
    auto launch = sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port, sandbox.token, options);
    ASSERT_TRUE(launch.process) << launch.spawn_error.value_or("");
    EXPECT_FALSE(launch.spawn_error);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(sandbox.state / "workflow-packages"));
    stop(launch);

    // Once the run has settled, the next launch installs.
    put_run(workflow_test::default_workspace(sandbox.state), "run_local_7", with_status("completed"));
    auto next = sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port, sandbox.token, options);
    ASSERT_TRUE(next.process) << next.spawn_error.value_or("");
    // The record did not exist before, so one entry means exactly this launch installed.
    EXPECT_EQ(plugin_calls(record).size(), 1u);
    stop(next);
}

TEST(Installer, ADigestMismatchStopsTheLaunchBeforeAnythingIsTouched) {
    Sandbox sandbox;
    auto release = built_in();
    auto delivered = sandbox.executable.parent_path() / "workflows";
    auto bytes = read_file(delivered / release.file);
    // fs::remove takes away only this entry, so the altered archive is written into a new folder
    // and not into what the entry led to.
    fs::remove(delivered);
    // Flipping one bit in the middle is enough to change the digest.
    bytes[bytes.size() / 2] ^= 0x20;
    put(delivered / release.file, bytes);
    auto record = sandbox.root / "plugin-calls.jsonl";
    auto options = synchronizing(sandbox, sandbox.environment({{"FWH_TEST_PLUGIN_RECORD", record.string()}}));

    auto launch = sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port, sandbox.token, options);
    EXPECT_FALSE(launch.process);
    EXPECT_EQ(launch.spawn_error, "Bundled workflow checksum failed; reinstall the desktop update");
    EXPECT_FALSE(launch.log_available);
    // The digest is checked before the state folder, the log or the copy is created.
    EXPECT_FALSE(fs::exists(sandbox.state));  // no folder, no log, no copy
    EXPECT_FALSE(fs::exists(record));
}

// A nonzero exit or a signal gives the network message. A run that ends normally without
// activating the release, or with another version, gives the activation message. Failing to start
// the program gives the system text. Every failure leaves no installed.json, while 1 MiB of output
// on both streams still succeeds.
TEST(Installer, PluginManagerEndingsTable) {
    constexpr char kFailed[] =
        "Bundled workflow installation failed. Check the network and restart the local service; saved tasks are retained.";
    constexpr char kNotActivated[] = "Workflow installation did not activate the bundled version";
    struct Case {
        const char* what;
        Switches switches;
        std::function<fs::path(Sandbox&)> executable;  // nullptr: the stand-in
        std::optional<std::string> error;
    };
    // Builds a folder holding only a link to the shipped workflows folder and returns the path of
    // a program beside it. The archive is still found, so these cases get as far as starting the
    // program.
    auto beside_archive = [](Sandbox& s, std::string const& folder) {
        auto bin = s.root / folder;
        fs::create_directories(bin);
        fs::create_directory_symlink(standin().parent_path() / "workflows", bin / "workflows");
        return bin / "fwh";
    };
    const Case cases[] = {
        {"exit 0", {}, nullptr, std::nullopt},
        {"exit 1", {{"FWH_TEST_PLUGIN_EXIT", "1"}}, nullptr, kFailed},
        {"killed by a signal", {{"FWH_TEST_PLUGIN_SIGNAL", "9"}}, nullptr, kFailed},
        {"not activated", {{"FWH_TEST_PLUGIN_NO_ACTIVATE", "1"}}, nullptr, kNotActivated},
        {"wrong version", {{"FWH_TEST_PLUGIN_VERSION", "0.6.9"}}, nullptr, kNotActivated},
        {"dependency with backslashes", {{"FWH_TEST_PLUGIN_BACKSLASH", "1"}}, nullptr, std::nullopt},
        {"1 MiB on both streams", {{"FWH_TEST_PLUGIN_OUTPUT_BYTES", "1048576"}}, nullptr, std::nullopt},
        {"not executable", {},
         [&](Sandbox& s) {
             auto path = beside_archive(s, "plain");
             write_file(path, "#!/bin/sh\nexit 0\n");
             // Read and write only, so starting the script fails with permission denied.
             fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
             return path;
         },
         "Cannot install bundled workflow: Permission denied"},
        {"no such program", {}, [&](Sandbox& s) { return beside_archive(s, "empty"); },
         "Cannot install bundled workflow: No such file or directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        auto executable = c.executable ? c.executable(sandbox) : sandbox.executable;
        // Calls synchronize directly, without a launch, with the case's switches in the
        // environment.
        auto result = bw::synchronize(executable, sandbox.state, sandbox.environment(c.switches));
        auto record = sandbox.state / "workflow-packages" / "installed.json";
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_FALSE(fs::exists(record));
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(fs::exists(record));
        }
    }
}

// A daemon the installer leaves behind (a double fork into a new session) is re-parented to the
// program, which is the child subreaper as at start, and ends with the service's stop.
TEST(Installer, ADaemonLeftByTheInstallerEndsWithTheServicesStop) {
    // Making the test process a child subreaper first means orphaned descendants are re-parented
    // to it, which the parent check below relies on.
    ASSERT_TRUE(child_process::become_child_subreaper().has_value());
    Sandbox sandbox;
    auto const pid_file = sandbox.root / "installer-daemon.pid";
    auto options = synchronizing(sandbox, sandbox.environment({{"FWH_TEST_PLUGIN_DAEMON", pid_file.native()}}));
    auto launch = sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port, sandbox.token, options);
    ASSERT_TRUE(launch.process) << launch.spawn_error.value_or("");
    auto text = read_file(pid_file);
    ASSERT_FALSE(text.empty());
    // Holding the pid with its start value lets the final check tell the same process from a
    // reused pid.
    auto daemon = ProcessMark::of(static_cast<pid_t>(std::stol(text)));
    ASSERT_TRUE(daemon);
    EXPECT_TRUE(daemon->running());
    // Field 1 of the daemon's stat is its parent, which must be this test process.
    EXPECT_EQ(proc_stat(daemon->pid)[1], std::to_string(::getpid()));

    stop(launch);
    auto after = proc_stat(daemon->pid);
    // Fewer than 20 fields means the process is gone. Otherwise a different start value means the
    // pid now belongs to another process.
    EXPECT_TRUE(after.size() < 20 || after[19] != daemon->start) << "daemon " << daemon->pid << " outlived the stop";
}
