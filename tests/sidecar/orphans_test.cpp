// Orphans of the service's launch: this test process becomes the child subreaper, as the program
// does at start, so a daemon that the service or its plugin manager leaves behind (a double fork
// into a new session) is re-parented here. The stop must end it and collect it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "sidecar_test_support.h"
#include "src/service/community_plugins.h"

using namespace sidecar_test;

namespace {

// The process has gone for good: neither running nor left as a zombie.
bool gone(ProcessMark const& mark) {
    auto fields = proc_stat(mark.pid);
    return fields.size() < 20 || fields[19] != mark.start;
}

void become_subreaper() {
    auto made = child_process::become_child_subreaper();
    ASSERT_TRUE(made.has_value()) << made.error();
    int flag = 0;
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0), 0);
    ASSERT_EQ(flag, 1);
}

// The daemon's identity once the service has noted it in its log.
std::optional<ProcessMark> daemon_of(Sandbox const& sandbox) {
    std::optional<pid_t> pid;
    if (!eventually([&] { return (pid = pid_after(sandbox.log_text(), "fwh: daemon ")).has_value(); })) return std::nullopt;
    // The starter between service and daemon has gone, so the daemon is this process's now.
    if (!eventually([&] { return proc_stat(*pid).size() >= 2 && proc_stat(*pid)[1] == std::to_string(::getpid()); }))
        return std::nullopt;
    return ProcessMark::of(*pid);
}

}  // namespace

TEST(Orphans, ADaemonOfTheServiceIsEndedAndCollectedByTheStop) {
    become_subreaper();
    struct Case {
        const char* what;
        Switches switches;
        // The desktop's own environment already names the state folder (as scripts/run sets it),
        // so the daemon's copy of it tells nothing.
        bool desktop_names_the_state_folder = false;
    };
    const Case cases[] = {
        {"a service that exits on the end of its input", {{"FWH_TEST_DAEMON", "1"}}},
        {"a service ended by TERM", {{"FWH_TEST_DAEMON", "1"}, {"FWH_TEST_IGNORE_EOF", "1"}}},
        {"a desktop that has TAVRELIN_STATE_DIR", {{"FWH_TEST_DAEMON", "1"}}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        auto switches = c.switches;
        if (c.desktop_names_the_state_folder) switches.emplace_back("TAVRELIN_STATE_DIR", sandbox.state.native());
        auto launch = sandbox.launch(switches);
        ASSERT_TRUE(launch.process) << launch.spawn_error.value_or("");
        auto const service = launch.process->pid();
        auto daemon = daemon_of(sandbox);
        ASSERT_TRUE(daemon);
        // Nothing links it to the service any more: another session, another group, another parent.
        EXPECT_EQ(::getsid(daemon->pid), ::getpgid(daemon->pid));
        EXPECT_NE(::getsid(daemon->pid), ::getsid(service));
        EXPECT_NE(::getpgid(daemon->pid), service);

        sidecar_process::ServerProcess server(sandbox.executable, sandbox.log, sandbox.token, sandbox.port, std::move(launch));
        auto stopped = server.stop();
        ASSERT_TRUE(stopped.has_value()) << stopped.error();
        EXPECT_TRUE(gone(*daemon)) << "daemon " << daemon->pid << " outlived the stop";
        EXPECT_FALSE(server.held_pid());
    }
}

// The stop leaves alone what is not the service's: a child this process started itself and an
// orphan from elsewhere, though both are children of this process.
TEST(Orphans, TheStopLeavesOtherChildrenOfThisProcessAlone) {
    become_subreaper();
    Sandbox sandbox;
    // An orphan from elsewhere: a daemon of a shell that is no child of the service, though it has
    // the service's state folder in its environment, and a launch's mark of another run.
    auto stranger_environment = sandbox.environment({{"TAVRELIN_STATE_DIR", sandbox.state.native()},
                                                     {std::string(process_group::kLaunchMarkName), "another-run"}});
    auto shell = child_process::run_tool("/bin/sh", {"-c", "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"},
                                         stranger_environment, true);
    ASSERT_TRUE(shell.has_value()) << shell.error();
    auto stranger = ProcessMark::of(*pid_after(shell->out, ""));
    ASSERT_TRUE(stranger);
    // A child of this process with the service's state folder in its environment.
    auto marked = sandbox.environment({{"TAVRELIN_STATE_DIR", sandbox.state.native()}});
    child_process::SpawnRequest request{.program = "/bin/sleep", .args = {"1000"}, .environment = &marked};
    auto own = child_process::spawn(request);
    ASSERT_TRUE(own.has_value()) << own.error();
    auto own_mark = ProcessMark::of(own->pid());

    auto launch = sandbox.launch({{"FWH_TEST_DAEMON", "1"}});
    ASSERT_TRUE(launch.process);
    auto daemon = daemon_of(sandbox);
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(launch.process->stop().has_value());
    EXPECT_TRUE(gone(*daemon));
    EXPECT_TRUE(stranger->running());
    EXPECT_TRUE(own_mark->running());
    EXPECT_TRUE(child_process::owned_by_child(own->pid()));

    ::kill(stranger->pid, SIGKILL);
    ::kill(own->pid(), SIGKILL);
    EXPECT_TRUE(own->wait().has_value());
    EXPECT_FALSE(child_process::owned_by_child(own_mark->pid));
    ::waitpid(stranger->pid, nullptr, 0);
}

// The plugin manager's daemon keeps its output pipes open: the change is answered once the plugin
// manager has exited, and the stop at exit ends the daemon.
TEST(Orphans, APluginManagerDaemonNeitherHoldsTheAnswerNorOutlivesTheStop) {
    become_subreaper();
    Sandbox sandbox;
    auto const pid_file = sandbox.root / "plugin-daemon.pid";
    auto options = sandbox.options({{"FWH_TEST_PLUGIN_DAEMON", pid_file.native()}});
    sidecar_process::ServerProcess server(sandbox.executable, sandbox.log, sandbox.token, sandbox.port,
                                          sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port,
                                                                        sandbox.token, options));
    ASSERT_TRUE(server.held_pid());

    std::optional<tavrelin_core::Result<community_plugins::CommunityPluginMutation>> answer;
    std::atomic<bool> done = false;
    std::jthread change([&] {
        answer = community_plugins::manage(server, "add", "left-pad", options);
        done = true;
    });
    bool answered = eventually([&] { return done.load(); });
    std::optional<ProcessMark> daemon;
    if (auto text = read_file(pid_file); !text.empty()) daemon = ProcessMark::of(static_cast<pid_t>(std::stol(text)));
    // A reader that waits for the pipes' end never returns; end the daemon so the test fails, not hangs.
    if (!answered && daemon) ::kill(daemon->pid, SIGKILL);
    change.join();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_EQ(tavrelin_core::to_json_text(community_plugins::to_json(**answer)),
              R"({"ok":true,"restarted":true,"error":null})");
    ASSERT_TRUE(daemon);
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(proc_stat(daemon->pid)[1], std::to_string(::getpid()));

    // The exit's stop.
    auto stopped = server.stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_TRUE(gone(*daemon)) << "daemon " << daemon->pid << " outlived the stop";
}

// Once the service's exit is collected and nothing was recorded, the stop reads the process table
// only to look for orphans of the service, once in each wait for its group.
TEST(Orphans, AServiceThatHasExitedIsLookedAtOnlyWhereADecisionNeedsIt) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto launch = sandbox.launch({{"FWH_TEST_EXIT", "0"}}, tools);
    ASSERT_TRUE(launch.process);
    auto const pid = launch.process->pid();
    // Ended, not yet collected.
    ASSERT_TRUE(eventually([&] { return proc_stat(pid).size() >= 1 && proc_stat(pid)[0] == "Z"; }));
    ASSERT_TRUE(launch.process->stop().has_value());
    EXPECT_TRUE(launch.process->stopped());
    EXPECT_TRUE(tools->kills().empty());
    // One look before the input closes, one before the exit is collected, one in each group wait.
    EXPECT_LE(tools->ps_runs(), 4);
}
