// Community plugins: the request's checks, the plugin manager's command line, environment and
// streams, and the answer for each way it and the restart can end.
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/app/command_table.h"
#include "shell/fake_app.h"
#include "src/service/community_plugins.h"
#include "tests/app/invoke_support.h"
#include "tests/sidecar/sidecar_test_support.h"
#include "tests/workflows/workflow_test_support.h"

namespace cp = community_plugins;
using namespace sidecar_test;
using tavrelin_core::Json;
using workflow_test::plugin_calls;

namespace {

// A running service, its record of plugin calls, and launch options without the workflow step.
struct Running {
    // The record switch is appended before the options are built, so plugin manager runs launched
    // with these options write their calls to `record`. The service is spawned with the same
    // options that `manage` later receives.
    explicit Running(Switches switches = {}, std::shared_ptr<process_group::ProcessTools> tools = nullptr) {
        switches.emplace_back("FWH_TEST_PLUGIN_RECORD", record.string());
        options = sandbox.options(switches, tools);
        server = std::make_unique<sidecar_process::ServerProcess>(sandbox.executable, sandbox.log, sandbox.token, sandbox.port,
                                                 sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port,
                                                              sandbox.token, options));
    }
    // The result of stopping is discarded, so a service that already ended, or one that never came
    // back after a failed restart, does not fail the test here.
    ~Running() { (void)server->stop(); }

    // Zero stands for "no process held". Tests compare with zero to tell whether the service is
    // running after a restart.
    pid_t pid() { return server->held_pid().value_or(0); }
    // Forwards the options kept in the struct, so a test that changes them after construction (for
    // example `synchronize_workflows`) changes only the restart that this call performs.
    tavrelin_core::Result<cp::CommunityPluginMutation> manage(std::string const& action, std::string const& package) {
        return cp::manage(*server, action, package, options);
    }
    // Reads the JSON lines the plugin manager wrote to `record`. A run that was never started
    // leaves nothing to read.
    std::vector<Json> calls() { return plugin_calls(record); }

    // Member order matters: `record` is initialised from `sandbox.root`, so `sandbox` must be
    // declared before it.
    Sandbox sandbox;
    fs::path record = sandbox.root / "plugin-calls.jsonl";
    sidecar_process::LaunchOptions options;
    // Owned here. The command-table test lends the same pointer to the app without giving up
    // ownership.
    std::unique_ptr<sidecar_process::ServerProcess> server;
};

// A failure is rendered with an "error: " prefix, so comparing it with an expected JSON answer
// fails and prints the service's message.
std::string text_of(tavrelin_core::Result<cp::CommunityPluginMutation> const& result) {
    return result ? tavrelin_core::to_json_text(cp::to_json(*result)) : "error: " + result.error();
}

}  // namespace

// Every refused request must fail with its exact message and leave the service untouched: the same
// pid, the process still alive, and no plugin manager call recorded.
TEST(PluginRequest, RefusedRequestsLeaveTheServiceRunning) {
    struct Case {
        std::string action;
        std::string package;
        std::string error;
    };
    // The action has to match exactly, so capitals, surrounding spaces, other verbs and the empty
    // text are all refused.
    constexpr char kAction[] = "plugin action must be add or remove";
    constexpr char kPackage[] = "plugin package must be one package name or one exact source";
    // Package names are limited by bytes, not characters: 511 'a' plus a two-byte character is 513
    // bytes and is refused. The shell-looking refusals each contain a space or another inner white
    // space, including U+3000 and U+00A0. The accepted-name test shows that such characters pass
    // when no space is present.
    const Case cases[] = {
        {"Add", "pkg", kAction},
        {" add", "pkg", kAction},
        {"add ", "pkg", kAction},
        {"install", "pkg", kAction},
        {"", "pkg", kAction},
        {"add", "", kPackage},
        {"remove", "   \t\n", kPackage},
        {"add", std::string(513, 'a'), kPackage},
        {"add", std::string(511, 'a') + "\xC3\xA9", kPackage},  // 513 bytes with a two-byte character
        {"add", "-x", kPackage},
        {"add", "--registry=evil", kPackage},
        {"add", "  -x", kPackage},
        {"add", "a b", kPackage},
        {"add", "a; rm -rf /", kPackage},
        {"add", "$(touch pwned-0)", kPackage},
        {"add", "a\tb", kPackage},
        {"add", "a\nb", kPackage},
        {"add", std::string("a\0b", 3), kPackage},
        {"add", "a\xE3\x80\x80" "b", kPackage},  // U+3000 inside
        {"add", "a\xC2\xA0" "b", kPackage},      // U+00A0 inside
        {"add", "name with 'quotes' and spaces", kPackage},
    };
    Running running;
    auto pid = running.pid();
    ASSERT_NE(pid, 0);
    // The mark is taken before any request, so the check after the loop proves this same process
    // is still running, not merely that some process holds the pid.
    auto mark = ProcessMark::of(pid);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.action + " / " + c.package);
        auto result = running.manage(c.action, c.package);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    // An unchanged pid shows that no refused request stopped or restarted the service.
    EXPECT_EQ(running.pid(), pid);
    EXPECT_TRUE(mark->running());
    EXPECT_TRUE(running.calls().empty());
}

// Accepted names are trimmed of surrounding white space, Unicode spaces included, and then reach
// the plugin manager as one argv element. Shell characters, quotes and path-like text pass through
// byte for byte. Exactly 512 bytes, counted in bytes, is still accepted.
TEST(PluginRequest, AcceptedNamesReachThePluginManagerAsOneArgumentUnchanged) {
    struct Case {
        std::string given;
        std::string received;
    };
    const Case cases[] = {
        {"  pkg  ", "pkg"},
        {"\xE3\x80\x80@scope/pkg@1.2.3\xC2\xA0", "@scope/pkg@1.2.3"},
        {std::string(512, 'a'), std::string(512, 'a')},
        {std::string(510, 'a') + "\xC3\xA9", std::string(510, 'a') + "\xC3\xA9"},  // exactly 512 bytes
        {"$(touch${IFS}pwned-1)", "$(touch${IFS}pwned-1)"},
        {"`touch${IFS}pwned-2`", "`touch${IFS}pwned-2`"},
        {"a;touch${IFS}pwned-3", "a;touch${IFS}pwned-3"},
        {"pkg|touch", "pkg|touch"},
        {"it's\"quoted\"", "it's\"quoted\""},
        {"../../etc/passwd", "../../etc/passwd"},
        {"pkg-name", "pkg-name"},
    };
    Running running;
    // Captured once, so the final loop can look for the files the names would create if any shell
    // had run them.
    auto cwd = fs::current_path();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.given);
        // Counting the calls before each request lets every case check that exactly one new plugin
        // manager run happened.
        auto before = running.calls().size();
        auto result = running.manage("add", c.given);
        EXPECT_EQ(text_of(result), R"({"ok":true,"restarted":true,"error":null})");
        auto calls = running.calls();
        ASSERT_EQ(calls.size(), before + 1);
        // The plugin manager is the service executable itself with the `plugin` subcommand and a
        // fixed profile. The name comes last as a single element, after the fixed flags.
        EXPECT_EQ(calls.back()["argv"], Json::array({running.sandbox.executable.string(), "plugin", "--profile",
                                                     "tavrelin", "add", "--ignore-scripts", "--workspace-root",
                                                     "--save-exact", c.received}));
    }
    // Nothing ran the names as shell text.
    for (auto const& name : {"pwned-0", "pwned-1", "pwned-2", "pwned-3"}) {
        // These files can only appear if a shell evaluated a name as a command. The search covers
        // both the test's folder and the sandbox.
        EXPECT_FALSE(fs::exists(cwd / name)) << name;
        EXPECT_FALSE(fs::exists(running.sandbox.root / name)) << name;
    }
}

TEST(PluginRequest, AddAndRemoveCommandLinesEnvironmentAndStreams) {
    Running running;
    auto first_pid = running.pid();
    // A successful add restarts the service, so the pid afterwards must be new and non-zero.
    ASSERT_EQ(text_of(running.manage("add", "@community/tool")), R"({"ok":true,"restarted":true,"error":null})");
    auto after_add = running.pid();
    EXPECT_NE(after_add, 0);
    EXPECT_NE(after_add, first_pid);
    ASSERT_EQ(text_of(running.manage("remove", "@community/tool")), R"({"ok":true,"restarted":true,"error":null})");
    EXPECT_NE(running.pid(), 0);

    auto calls = running.calls();
    ASSERT_EQ(calls.size(), 2u);
    auto exe = running.sandbox.executable.string();
    EXPECT_EQ(calls[0]["argv"], Json::array({exe, "plugin", "--profile", "tavrelin", "add", "--ignore-scripts",
                                             "--workspace-root", "--save-exact", "@community/tool"}));
    // Remove gets the same fixed flags as add, except `--save-exact`.
    EXPECT_EQ(calls[1]["argv"], Json::array({exe, "plugin", "--profile", "tavrelin", "remove", "--ignore-scripts",
                                             "--workspace-root", "@community/tool"}));
    // The desktop's environment plus the two state variables and the launch's mark, nothing else of the
    // service launch.
    std::map<std::string, std::string> expected;
    // Each entry is split at its first '=', so "A=b=c" gives the key "A" and the value "b=c".
    for (auto const& entry : running.options.environment.entries()) {
        auto equals = entry.find('=');
        expected.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    expected["TAVRELIN_STATE_DIR"] = running.sandbox.state.string();
    expected["FWH_HOME"] = (running.sandbox.state / "harness").string();
    // `launch_mark()` starts with the mark's name and one separator character. Cutting
    // `kLaunchMarkName.size() + 1` characters leaves only the value.
    expected["TAVRELIN_LAUNCH_MARK"] = process_group::launch_mark().substr(process_group::kLaunchMarkName.size() + 1);
    for (auto const& call : calls) {
        // Exact equality of the maps means no other variable of the service launch reaches the
        // plugin manager.
        EXPECT_EQ((call["env"].get<std::map<std::string, std::string>>()), expected);
        // Standard input is closed off to `/dev/null`, while both output streams are pipes the
        // service reads.
        EXPECT_EQ(call["fds"]["0"], "/dev/null");
        EXPECT_TRUE(call["fds"]["1"].get<std::string>().starts_with("pipe:"));
        EXPECT_TRUE(call["fds"]["2"].get<std::string>().starts_with("pipe:"));
        EXPECT_EQ(call["pgid"], call["pid"]);  // a group of its own, so the quit can end all of it
        // The plugin manager runs in the test's current folder, not in the sandbox.
        EXPECT_EQ(call["cwd"], fs::current_path().string());
    }
    // The stand-in's profile shows the change made and undone.
    auto profile = workflow_test::slurp(workflow_test::profile_of(running.sandbox.state) / "package.json");
    // After add and then remove, the profile's dependencies are back to an empty object.
    EXPECT_EQ(Json::parse(profile)["dependencies"], Json::object());
}

TEST(PluginOutcome, Table) {
    // Each repetition is five characters in eleven bytes: two ASCII, two three-byte characters and
    // one more ASCII. 1000 repetitions give 5000 characters.
    std::string wide;  // 5000 characters, most of them three bytes long
    for (int i = 0; i < 1000; ++i) wide += "ab\xE4\xB8\xAD\xE6\x96\x87z";
    // 400 repetitions equal the last 2000 characters of `wide`, so the error keeps a tail counted
    // in characters, not in bytes.
    std::string wide_tail;  // the last 2000 characters
    for (int i = 0; i < 400; ++i) wide_tail += "ab\xE4\xB8\xAD\xE6\x96\x87z";
    struct Case {
        const char* what;
        Switches switches;
        std::string answer;
    };
    // Every case expects `restarted` to be true, failures included. An error stream that is only
    // white space (U+3000 counts) or empty gives the generic rejection. A message is trimmed. An
    // invalid byte after a signal becomes U+FFFD (EF BF BD). A megabyte on both streams still
    // succeeds, or on failure yields a 2000-character error.
    const Case cases[] = {
        {"exit 0", {}, R"({"ok":true,"restarted":true,"error":null})"},
        {"exit 3 with white space only", {{"FWH_TEST_PLUGIN_EXIT", "3"}, {"FWH_TEST_PLUGIN_STDERR", " \n\t\xE3\x80\x80\n"}},
         R"({"ok":false,"restarted":true,"error":"FWH rejected the plugin change"})"},
        {"exit 1 with nothing", {{"FWH_TEST_PLUGIN_EXIT", "1"}},
         R"({"ok":false,"restarted":true,"error":"FWH rejected the plugin change"})"},
        {"exit 1 with a message", {{"FWH_TEST_PLUGIN_EXIT", "1"}, {"FWH_TEST_PLUGIN_STDERR", "\n  npm ERR! 404 not found\n"}},
         R"({"ok":false,"restarted":true,"error":"npm ERR! 404 not found"})"},
        {"signal", {{"FWH_TEST_PLUGIN_SIGNAL", "9"}, {"FWH_TEST_PLUGIN_STDERR", "killed\xFF"}},
         "{\"ok\":false,\"restarted\":true,\"error\":\"killed\xEF\xBF\xBD\"}"},
        {"5000 characters", {{"FWH_TEST_PLUGIN_EXIT", "2"}, {"FWH_TEST_PLUGIN_STDERR", wide}},
         tavrelin_core::to_json_text(Json{{"ok", false}, {"restarted", true}, {"error", wide_tail}})},
        {"1 MiB on both streams, success", {{"FWH_TEST_PLUGIN_OUTPUT_BYTES", "1048576"}},
         R"({"ok":true,"restarted":true,"error":null})"},
        {"1 MiB on both streams, failure", {{"FWH_TEST_PLUGIN_OUTPUT_BYTES", "1048576"}, {"FWH_TEST_PLUGIN_EXIT", "4"}},
         tavrelin_core::to_json_text(Json{{"ok", false}, {"restarted", true}, {"error", std::string(2000, 'e')}})},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The switches are launch options, so each case needs its own freshly started service.
        Running running(c.switches);
        auto old_pid = running.pid();
        EXPECT_EQ(text_of(running.manage("add", "some-plugin")), c.answer);
        EXPECT_NE(running.pid(), 0);
        // A new pid in every row shows the restart happened even when the plugin change failed.
        EXPECT_NE(running.pid(), old_pid);
    }
}

// The executable is replaced by a script with only owner read and write, so neither the plugin
// manager nor the restarted service can be executed.
TEST(PluginOutcome, APluginManagerThatCannotStartStillLeadsToARestartAttempt) {
    Running running;
    // The executable stops being runnable: the plugin manager cannot start, nor can the restart.
    fs::remove(running.sandbox.executable);
    write_file(running.sandbox.executable, "#!/bin/sh\nexit 0\n");
    fs::permissions(running.sandbox.executable, fs::perms::owner_read | fs::perms::owner_write);
    // The captured standard error is discarded; capturing only keeps the launch failure's output
    // out of the test log.
    testing::internal::CaptureStderr();
    auto result = running.manage("add", "pkg");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(text_of(result), R"({"ok":false,"restarted":false,"error":"could not start FWH plugin manager: Permission denied"})");
    // With the restart failed, no process is held and the server keeps the spawn error text.
    EXPECT_EQ(running.pid(), 0);
    EXPECT_EQ(running.server->spawn_error(), "Permission denied");

    // Failed to start but restarted: the restart finds a runnable service again.
    Running second;
    int launches = 0;
    // The counter proves that the workflow step is never reached when the executable is missing.
    second.options.synchronize_workflows = [&](fs::path const&, fs::path const&) -> std::optional<std::string> {
        ++launches;
        return std::nullopt;
    };
    // The path lies under a folder that does not exist, so `manage` refuses before it stops
    // anything or runs the plugin manager.
    auto broken = sidecar_process::ServerProcess(second.sandbox.root / "no-such-dir" / "fwh", second.sandbox.log, second.sandbox.token,
                                second.sandbox.port, sidecar_process::ServerLaunch{});
    auto missing = cp::manage(broken, "add", "pkg", second.options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the local FWH executable is missing");
    EXPECT_EQ(launches, 0);
}

TEST(PluginOutcome, AFailedRestartIsReportedInTheAnswer) {
    // Both plugin outcomes are tried. Only the restart fails, through the workflow step, and its
    // text is appended to a message that depends on that outcome.
    for (bool plugin_ok : {true, false}) {
        SCOPED_TRACE(plugin_ok);
        Switches switches;
        if (!plugin_ok) switches.emplace_back("FWH_TEST_PLUGIN_EXIT", "1");
        Running running(switches);
        // Set after the service has already started, so only the restart inside `manage` runs the
        // failing step.
        running.options.synchronize_workflows = [](fs::path const&, fs::path const&) -> std::optional<std::string> {
            return "workflow step failed";
        };
        auto result = running.manage("add", "pkg");
        // A failed restart still returns a mutation, not a command error; the failure is carried
        // in `ok`, `restarted` and `error`.
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->ok);
        EXPECT_FALSE(result->restarted);
        EXPECT_EQ(result->error, plugin_ok ? "The plugin change was applied, but the local service could not be "
                                             "restarted: workflow step failed"
                                           : "The plugin change failed and the local service could not be "
                                             "restarted: workflow step failed");
        EXPECT_EQ(running.pid(), 0);
        // The plugin manager ran exactly once; the failed restart did not repeat it.
        EXPECT_EQ(running.calls().size(), 1u);
    }
}

TEST(PluginOutcome, AFailedStopIsACommandErrorAndThePluginManagerNeverRuns) {
    auto tools = std::make_shared<RecordingTools>();
    Running running({}, tools);
    auto pid = running.pid();
    // Stopping the service needs to inspect its descendants. When that inspection fails, the
    // request ends before the plugin manager and the pid stays the same.
    tools->fail_ps(1);
    auto result = running.manage("add", "pkg");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "could not inspect sidecar descendants");
    EXPECT_TRUE(running.calls().empty());
    EXPECT_EQ(running.pid(), pid);
}

TEST(PluginCommand, TheTableRowChecksArgumentsAndAnswersErrorsAsText) {
    shell::FakeApp app;
    Running running;
    // The command restarts with the program's own launch options; its state folder is the sandbox's.
    ::setenv("TAVRELIN_STATE_DIR", running.sandbox.state.c_str(), 1);
    auto* server = running.server.get();
    // The no-op deleter leaves deletion to `running`, which owns the server through its
    // `unique_ptr`.
    app.state().manage(std::shared_ptr<sidecar_process::ServerProcess>(server, [](sidecar_process::ServerProcess*) {}));
    struct Case {
        Json args;
        std::optional<std::string> error;
    };
    // A missing key yields a formatted argument error, and a bad action or a leading dash yields
    // the service's own messages. A non-text package name only has its reply kind checked.
    const Case cases[] = {
        {Json{{"packageName", "pkg"}}, "invalid args `action` for command `manage_community_plugin`: command manage_community_plugin missing required key action"},
        {Json{{"action", "add"}, {"packageName", 5}}, std::nullopt},
        {Json{{"action", "ADD"}, {"packageName", "pkg"}}, "plugin action must be add or remove"},
        {Json{{"action", "add"}, {"packageName", "-pkg"}}, "plugin package must be one package name or one exact source"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto captured = std::make_shared<test_support::Captured>();
        auto call = test_support::invocation(app, "manage_community_plugin", c.args, captured);
        // Dispatch reports that the command was found; a refused request arrives as exactly one
        // error reply.
        ASSERT_TRUE(commands::dispatch_command(call));
        ASSERT_EQ(captured->count(), 1u);
        auto reply = captured->only();
        EXPECT_EQ(reply.kind, shell::Reply::Kind::Error);
        if (c.error) {
            EXPECT_EQ(reply.value, Json(*c.error));
        }
    }
    // A valid request answers the mutation as its value and leaves the service running again.
    auto captured = std::make_shared<test_support::Captured>();
    auto call = test_support::invocation(app, "manage_community_plugin",
                                         Json{{"action", "add"}, {"packageName", " tool "}}, captured);
    ASSERT_TRUE(commands::dispatch_command(call));
    auto reply = captured->only();
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Value);
    EXPECT_EQ(tavrelin_core::to_json_text(reply.value), R"({"ok":true,"restarted":true,"error":null})");
    EXPECT_NE(running.pid(), 0);
    // Nothing lands in `running.calls()` because the command uses the program's own options, which
    // lack the record switch. The calls go instead to the state folder's file read below.
    ASSERT_EQ(running.calls().size(), 0u);  // the program's own environment has no record switch
    // The trimmed name went to the plugin manager; the restart then brought the built-in package in.
    auto calls = plugin_calls(running.sandbox.state / "fwh-plugin-calls.jsonl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["argv"].back(), "tool");
    // Only the restart's call carries the profile check variable, which distinguishes the two
    // recorded runs.
    EXPECT_FALSE(calls[0]["env"].contains("TAVRELIN_PROFILE_CHECK"));
    EXPECT_EQ(calls[1]["env"]["TAVRELIN_PROFILE_CHECK"], "1");
    ::unsetenv("TAVRELIN_STATE_DIR");
}
