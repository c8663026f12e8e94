// sidecar_process::ServerProcess: stopping the held service, restarting it, and the restart_sidecar command.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <stdexcept>

#include "src/app/command_table.h"
#include "sidecar_test_support.h"
#include "shell/fake_app.h"
#include "tests/app/invoke_support.h"

using namespace sidecar_test;

namespace {

// An empty executable falls back to the sandbox's link, so a test can pass a bare name instead.
// The launch is moved in, and the server holds it from construction.
std::unique_ptr<sidecar_process::ServerProcess> server_for(Sandbox const& sandbox, sidecar_process::ServerLaunch launch, fs::path executable = {}) {
    return std::make_unique<sidecar_process::ServerProcess>(executable.empty() ? sandbox.executable : executable, sandbox.log,
                                           sandbox.token, sandbox.port, std::move(launch));
}

// A value of 0 stands for an empty slot, so tests compare against 0 after a stop or a failed
// launch.
pid_t held_pid(sidecar_process::ServerProcess& server) {
    return server.held_pid().value_or(0);
}

std::optional<std::string> spawn_error(sidecar_process::ServerProcess& server) {
    return server.spawn_error();
}

// Signal 0 sent to the negative id probes the group. Only ESRCH counts as gone; a refusal such as
// EPERM means the group may still exist.
bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// Points TAVRELIN_STATE_DIR at a test's folder for the object's lifetime, so a command's default
// launch uses that folder. On destruction it restores the earlier value, or unsets the variable if
// there was none.
class ScopedStateDir {
public:
    explicit ScopedStateDir(fs::path const& path) {
        if (char const* old = std::getenv("TAVRELIN_STATE_DIR")) m_old = old;
        ::setenv("TAVRELIN_STATE_DIR", path.c_str(), 1);
    }
    ~ScopedStateDir() {
        if (m_old) ::setenv("TAVRELIN_STATE_DIR", m_old->c_str(), 1);
        else ::unsetenv("TAVRELIN_STATE_DIR");
    }

private:
    // Stays empty when the variable was unset at construction; the destructor then unsets it
    // rather than setting an empty value.
    std::optional<std::string> m_old;
};

}  // namespace

// The service is launched with a child of its own. After a restart there must be a new pid that
// leads its own group, while the old child and the old group are gone. The old run's start-up
// records must have moved to the ".old" log.
TEST(Restart, GivesANewProcessAndTheOldGroupIsGone) {
    Sandbox sandbox;
    auto server = server_for(sandbox, sandbox.launch({{"FWH_TEST_CHILD", "1"}}));
    auto old_pid = held_pid(*server);
    ASSERT_NE(old_pid, 0);
    // The child is started by the service after launch, so its pid is read from the log once its
    // line appears.
    ASSERT_TRUE(eventually([&] { return pid_after(sandbox.log_text(), "fwh: child ").has_value(); }));
    // Marking the child with its start time means a later reuse of its pid cannot make running()
    // report it alive.
    auto old_child = ProcessMark::of(*pid_after(sandbox.log_text(), "fwh: child "));
    ASSERT_TRUE(old_child);
    EXPECT_EQ(::getpgid(old_child->pid), old_pid);  // it stays in the service's group

    auto restarted = sidecar_process::restart_sidecar_process(*server, sandbox.options());
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    auto new_pid = held_pid(*server);
    EXPECT_NE(new_pid, 0);
    EXPECT_NE(new_pid, old_pid);
    EXPECT_FALSE(spawn_error(*server).has_value());
    EXPECT_TRUE(server->log_available());
    EXPECT_FALSE(old_child->running());
    EXPECT_TRUE(group_gone(old_pid));
    EXPECT_EQ(::getpgid(new_pid), new_pid);

    // The first run's records are in the old copy, the new run's in the log.
    auto old_records = startup_records(read_file(sandbox.old_log));
    // At least three start-up records are needed, because the pid check reads the third one's
    // sidecar_pid field.
    ASSERT_GE(old_records.size(), 3u);
    EXPECT_EQ(old_records[2]["sidecar_pid"], old_pid);
    auto records = startup_records(sandbox.log_text());
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[2]["sidecar_pid"], new_pid);

    // A successful stop empties the slot and ends the new service's whole group.
    ASSERT_TRUE(server->stop().has_value());
    EXPECT_EQ(held_pid(*server), 0);
    EXPECT_TRUE(group_gone(new_pid));
}

// The command goes through the real dispatch with the server managed in the app state. The reply
// must be a JSON null value. The new service's environment must show the state folder set by
// ScopedStateDir.
TEST(Restart, TheCommandRestartsTheManagedServiceAndAnswersNull) {
    Sandbox sandbox;
    ScopedStateDir state(sandbox.state);
    shell::FakeApp app;
    auto server = std::make_shared<sidecar_process::ServerProcess>(sandbox.executable, sandbox.log, sandbox.token, sandbox.port,
                                                  sandbox.launch());
    app.state().manage(server);
    auto old_pid = held_pid(*server);

    auto captured = std::make_shared<test_support::Captured>();
    auto call = test_support::invocation(app, "restart_sidecar", tavrelin_core::Json::object(), captured);
    ASSERT_TRUE(commands::dispatch_command(call));
    ASSERT_EQ(captured->count(), 1u);  // synchronous: answered inside the dispatch
    auto reply = captured->only();
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Value);
    EXPECT_EQ(reply.value, tavrelin_core::Json(nullptr));
    auto new_pid = held_pid(*server);
    EXPECT_NE(new_pid, 0);
    EXPECT_NE(new_pid, old_pid);
    EXPECT_TRUE(group_gone(old_pid));
    // The new program's environment is only readable once its arguments are published, so the
    // check waits for that before reading environ.
    ASSERT_TRUE(program_started(new_pid));
    // The default launch used this run's state folder.
    EXPECT_EQ(proc_environ(new_pid)["TAVRELIN_STATE_DIR"], sandbox.state.string());
    ASSERT_TRUE(server->stop().has_value());
}

// The executable check happens before anything is stopped. With the link removed, the restart
// fails with that message, and the old service keeps running in the slot. No spawn error is
// stored, because no launch was attempted.
TEST(Restart, AMissingExecutableIsReportedAndTheRunningServiceIsLeftAlone) {
    Sandbox sandbox;
    auto server = server_for(sandbox, sandbox.launch());
    auto pid = held_pid(*server);
    auto mark = ProcessMark::of(pid);
    ASSERT_TRUE(mark);
    // Removing the symlink removes only the link; the program it points to stays in place.
    fs::remove(sandbox.executable);

    auto restarted = sidecar_process::restart_sidecar_process(*server, sandbox.options());
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), "the local service executable is missing");
    EXPECT_EQ(held_pid(*server), pid);
    EXPECT_TRUE(mark->running());
    EXPECT_FALSE(spawn_error(*server).has_value());
    ASSERT_TRUE(server->stop().has_value());
}

// In both cases the old service is stopped first and its group is gone. The launch then fails,
// leaving an empty slot with the error stored as spawn_error. The workflow failure leaves no log
// available, while the exec failure does.
TEST(Restart, AFailedLaunchIsAnsweredStoredAndLeavesTheSlotEmpty) {
    struct Case {
        const char* what;
        std::function<void(Sandbox&, sidecar_process::LaunchOptions&)> arrange;
        std::string error;
        bool log_available;
    };
    const Case cases[] = {
        {"workflow step fails",
         [](Sandbox&, sidecar_process::LaunchOptions& options) {
             options.synchronize_workflows = [](fs::path const&, fs::path const&) -> std::optional<std::string> {
                 return "workflow package broken";
             };
         },
         "workflow package broken", false},
        {"executable no longer runnable",
         [](Sandbox& sandbox, sidecar_process::LaunchOptions&) {
             // The link is removed first so the write creates a regular file; writing through the
             // link would overwrite the program it points to.
             fs::remove(sandbox.executable);
             write_file(sandbox.executable, "not a program");
             // Only read and write bits are set, so executing the file fails with "Permission
             // denied".
             fs::permissions(sandbox.executable, fs::perms::owner_read | fs::perms::owner_write);
         },
         "Permission denied", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        auto server = server_for(sandbox, sandbox.launch());
        auto old_pid = held_pid(*server);
        auto options = sandbox.options();
        c.arrange(sandbox, options);
        // stderr is captured and discarded so anything the failed launch prints stays out of the
        // test output.
        testing::internal::CaptureStderr();
        auto restarted = sidecar_process::restart_sidecar_process(*server, options);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(restarted.has_value());
        EXPECT_EQ(restarted.error(), c.error);
        EXPECT_EQ(held_pid(*server), 0);
        EXPECT_EQ(spawn_error(*server), c.error);
        EXPECT_EQ(server->log_available(), c.log_available);
        EXPECT_TRUE(group_gone(old_pid));
        EXPECT_TRUE(server->stop().has_value());  // an empty slot stops at once
    }
}

// "fwh" has a single path component, so the restart does not check for a file. The launch finds
// the program through the PATH given in the options, and argv[0] stays the bare name.
TEST(Restart, ABareNameSkipsTheFileCheckAndTheLaunchFindsItOnPath) {
    Sandbox sandbox;
    auto options = sandbox.options();
    options.environment.set("PATH", sandbox.executable.parent_path().string() + ":/usr/bin:/bin");
    // An empty launch means the slot holds no service, so the restart has nothing to stop and only
    // launches.
    auto server = server_for(sandbox, sidecar_process::ServerLaunch{}, "fwh");
    auto restarted = sidecar_process::restart_sidecar_process(*server, options);
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    auto pid = held_pid(*server);
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(program_started(pid));
    EXPECT_EQ(proc_cmdline(pid).at(0), "fwh");
    ASSERT_TRUE(server->stop().has_value());
}

// fail_ps(1) fails just the next snapshot. The failed stop keeps the service in the slot, and a
// restart whose stop fails launches nothing. Once ps works, a stop reruns the full sequence and
// empties the slot, and a further stop on the empty slot succeeds.
TEST(Stop, AFailedStopKeepsTheServiceInTheSlotAndTheNextStopRunsAgain) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto server = server_for(sandbox, sandbox.launch({}, tools));
    auto pid = held_pid(*server);

    // Only one failure is queued, so the restart below must queue its own.
    tools->fail_ps(1);
    auto stopped = server->stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "could not inspect sidecar descendants");
    EXPECT_EQ(held_pid(*server), pid);

    // A restart whose stop fails launches nothing and changes nothing.
    tools->fail_ps(1);
    auto restarted = sidecar_process::restart_sidecar_process(*server, sandbox.options({}, tools));
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), "could not inspect sidecar descendants");
    EXPECT_EQ(held_pid(*server), pid);

    auto runs = tools->ps_runs();
    ASSERT_TRUE(server->stop().has_value());
    EXPECT_GT(tools->ps_runs(), runs);  // the whole sequence ran again
    EXPECT_EQ(held_pid(*server), 0);
    EXPECT_TRUE(server->stop().has_value());
}

TEST(Stop, APoisonedSlotIsAnsweredAndNothingIsStopped) {
    Sandbox sandbox;
    auto server = server_for(sandbox, sandbox.launch());
    auto pid = held_pid(*server);
    // A throw inside with_process escapes to the caller and leaves the slot poisoned. The (void)
    // cast discards the result, which is never produced.
    EXPECT_THROW((void)server->with_process([](auto&) -> tavrelin_core::Result<void> { throw std::runtime_error("failed inside"); }),
                 std::runtime_error);
    auto stopped = server->stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(held_pid(*server), pid);
    // Storing a launch replaces the slot whole: the held service is dropped (which stops its group)
    // and the slot is sound again.
    server->store({});
    EXPECT_TRUE(group_gone(pid));
    EXPECT_TRUE(server->stop().has_value());
}

namespace {

// Notes the name of each answer in the order they come.
struct AnswerOrder {
    // Guards both vectors, because replies arrive from threads other than the test's.
    std::mutex mutex;
    std::vector<std::string> names;
    // Kept in step with names: the reply at an index belongs to the command named at the same
    // index.
    std::vector<shell::Reply> replies;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return names.size();
    }
};

// Each dispatched command gets its own sink tagged with the command name. deliver appends the name
// and the reply under one lock, so the two vectors never get out of step.
class OrderSink final : public shell::ReplySink {
public:
    OrderSink(std::shared_ptr<AnswerOrder> order, std::string name)
        : m_order(std::move(order)), m_name(std::move(name)) {}
    void deliver(shell::Reply reply) override {
        std::lock_guard lock(m_order->mutex);
        m_order->names.push_back(m_name);
        m_order->replies.push_back(std::move(reply));
    }

private:
    std::shared_ptr<AnswerOrder> m_order;
    std::string m_name;
};

}  // namespace

// A plugin manager that hangs: the commands that wait for it and for the service run off the main
// thread (the dispatch returns at once, and the main thread answers other commands meanwhile),
// and they still take turns in the order they came.
TEST(Restart, TheServiceCommandsWaitOffTheMainThreadInTheOrderTheyCame) {
    Sandbox sandbox;
    ScopedStateDir state(sandbox.state);
    // The release file ends the script's wait loop, and the calls file collects one line per run
    // of the script.
    auto const release = sandbox.root / "release";
    auto const calls = sandbox.root / "calls";
    // The plugin manager's call for "hang-me" waits until the test releases it; everything else is
    // the stand-in's.
    auto const program = sandbox.executable.parent_path() / "hanging-fwh";
    // The script appends "$1" and "${9:-$8}" to the calls file, then waits for the release file
    // only when those are "plugin" and "hang-me". In every case it then execs the test program
    // with all its arguments.
    write_file(program, "#!/bin/sh\n"
                        "echo \"$1 ${9:-$8}\" >> '" + calls.string() + "'\n"
                        "if [ \"$1\" = plugin ] && [ \"${9:-$8}\" = hang-me ]; then\n"
                        "  while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n"
                        "fi\n"
                        "exec '" + standin().string() + "' \"$@\"\n");
    // owner_all includes the execute bit, without which the launch could not run the script.
    fs::permissions(program, fs::perms::owner_all);
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>());
    // The slot starts empty, so the only service launch comes from the restart command, through
    // the script.
    auto server = std::make_shared<sidecar_process::ServerProcess>(program, sandbox.log, sandbox.token, sandbox.port,
                                                                   sidecar_process::ServerLaunch{});
    app.state().manage(server);
    auto order = std::make_shared<AnswerOrder>();
    // Dispatches one command as the main caller, answered through a sink named after it. It
    // returns how long the dispatch itself took.
    auto send = [&](std::string name, tavrelin_core::Json args) {
        shell::Invocation call;
        call.name = name;
        call.args = std::move(args);
        call.caller = {"main", test_support::kAppOrigin, "main"};
        call.app = &app;
        call.reply = shell::ReplyHandle(std::make_unique<OrderSink>(order, name));
        auto const started = std::chrono::steady_clock::now();
        EXPECT_TRUE(commands::dispatch_command(call));
        return std::chrono::steady_clock::now() - started;
    };

    // Should the dispatch itself wait for the plugin manager, this lets it go after 20 s, so the
    // test fails on the release having come first instead of hanging.
    std::jthread unhang([&](std::stop_token stop) {
        // Polls every 50 ms for up to 20 s for a stop request. If none comes, it writes the
        // release file itself, so a blocking dispatch eventually returns and the test fails
        // instead of hanging.
        eventually([&] { return stop.stop_requested(); }, std::chrono::seconds(20), std::chrono::milliseconds(50));
        if (!fs::exists(release)) write_file(release, "");
    });
    auto const took = send("manage_community_plugin", {{"action", "add"}, {"packageName", "hang-me"}});
    // Checked straight after the dispatch: the release file existing already means the dispatch
    // only returned because the fallback released it.
    bool const released_first = fs::exists(release);
    // Waits until the script has really been called with the package name, so the plugin change is
    // known to be holding its turn.
    ASSERT_TRUE(eventually([&] { return read_file(calls).find("plugin hang-me") != std::string::npos; }));
    std::printf("the plugin change's dispatch returned after %.2f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_FALSE(released_first) << "the dispatch waited for the plugin manager";
    send("restart_sidecar", tavrelin_core::Json::object());
    // The main thread is free: a command of its own answers inside its dispatch.
    send("get_command_registry", tavrelin_core::Json::object());
    // Only the command answered on the main thread has replied; the plugin change is still
    // blocked.
    ASSERT_EQ(order->count(), 1u);
    EXPECT_EQ(order->names[0], "get_command_registry");
    // The restart waits for its turn behind the plugin change: nothing of it has run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The calls file still holds only the plugin line, so the restart has not yet run the script.
    EXPECT_EQ(read_file(calls), "plugin hang-me\n");
    EXPECT_EQ(order->count(), 1u);

    write_file(release, "");
    // Ends the fallback's wait now that the release file exists.
    unhang.request_stop();
    // Releasing lets the plugin change finish, and then the queued restart runs, giving three
    // answers in total.
    ASSERT_TRUE(eventually([&] { return order->count() == 3; }));
    // The lock keeps sink threads out while names and replies are read.
    std::lock_guard lock(order->mutex);
    EXPECT_EQ(order->names,
              (std::vector<std::string>{"get_command_registry", "manage_community_plugin", "restart_sidecar"}));
    EXPECT_EQ(tavrelin_core::to_json_text(order->replies[1].value), R"({"ok":true,"restarted":true,"error":null})");
    EXPECT_EQ(order->replies[2].kind, shell::Reply::Kind::Value);
    EXPECT_EQ(order->replies[2].value, tavrelin_core::Json(nullptr));
    // A non-zero pid shows the restart launched a service into the empty slot.
    EXPECT_NE(held_pid(*server), 0);
    ASSERT_TRUE(server->stop().has_value());
}
