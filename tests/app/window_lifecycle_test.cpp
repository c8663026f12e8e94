/*
 * Tests how the app reacts to window, menu, tray and run events, using a fake app that records
 * each action in a journal and queues posted work until run_pending. Showing the main window is
 * four steps: reveal, unminimize, show and focus. A failing step is written to standard error
 * while the others still run. Closing the main window only hides it and removes the contract
 * portal. The exit tests start a real service script and a real keep-awake process to check that
 * cleanup stops the service first, ends keep-awake, and does nothing more on a second pass.
 */
#include "src/lifecycle/window_lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/fs/atomic_file.h"
#include "core/net/curl_client.h"
#include "shell/fake_app.h"
#include "core/process/child_process.h"
#include "src/system/keep_awake.h"
#include "src/service/sidecar_process.h"
#include "tests/support/test_env.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using Journal = std::vector<std::string>;

namespace {

// Each test gets a main window whose close request is routed to handle_main_window_event, with the
// creation entries cleared from the journal.
struct Fixture {
    shell::FakeApp app;
    Fixture() {
        app.create_window({.label = "main"}).value();
        app.fake_window("main")->on_close_requested([this] { return window_lifecycle::handle_main_window_event(app); });
        app.clear_journal();
    }
};

// The journal of one show_main call, in the order its steps run.
const Journal kShown{"reveal", "unminimize:main", "show:main", "set_focus:main"};

}  // namespace

TEST(WindowLifecycle, ClosingTheMainWindowHidesItAndDestroysTheContractPortal) {
    Fixture f;
    f.app.create_window({.label = "contract-portal"}).value();
    f.app.clear_journal();
    f.app.fake_window("main")->request_close();
    // Hiding happens inside the close handler. The portal's removal is only posted, so it is not
    // in the journal yet.
    EXPECT_EQ(f.app.journal(), (Journal{"close_requested:main", "hide:main"}));
    f.app.run_pending();  // the portal goes after the handler returned
    // Destroying the portal is followed by emitting contract-portal-closed with an empty object.
    EXPECT_EQ(f.app.journal(), (Journal{"close_requested:main", "hide:main", "destroy:contract-portal",
                                        "emit:contract-portal-closed:{}"}));
    EXPECT_FALSE(f.app.fake_window("main")->visible());

    // Shown again and closed again: hidden again, never destroyed.
    window_lifecycle::show_main(f.app);
    f.app.clear_journal();
    f.app.fake_window("main")->request_close();
    f.app.run_pending();
    // With no portal left, a second close only hides the main window.
    EXPECT_EQ(f.app.journal(), (Journal{"close_requested:main", "hide:main"}));
}

TEST(WindowLifecycle, CloseIsPreventedEvenWhenHidingFails) {
    Fixture f;
    f.app.fail("hide", "gone");
    f.app.fake_window("main")->request_close();
    // The close stays prevented even when hiding fails, so a failing hide never lets the main
    // window be destroyed.
    for (auto const& entry : f.app.journal()) EXPECT_NE(entry, "destroy:main");
}

TEST(WindowLifecycle, MenuItems) {
    struct Case {
        std::string id;
        Journal journal;
    };
    // Ids match exactly, so "Open", unknown and empty ids do nothing. settings and
    // new_conversation show the window and then run a script in it that dispatches a custom event,
    // and quit exits with code 0.
    const Case cases[] = {
        {"open", kShown},
        {"settings", {"reveal", "unminimize:main", "show:main", "set_focus:main",
                      "eval:main:window.dispatchEvent(new CustomEvent('tavrelin:open-settings'))"}},
        {"new_conversation", {"reveal", "unminimize:main", "show:main", "set_focus:main",
                              "eval:main:window.dispatchEvent(new CustomEvent('tavrelin:new-session'))"}},
        {"quit", {"exit:0"}},
        {"Open", {}},
        {"xyz", {}},
        {"", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        Fixture f;
        window_lifecycle::handle_menu_event(f.app, c.id);
        // Some steps are posted, so the queued work runs before the journal is compared.
        f.app.run_pending();
        EXPECT_EQ(f.app.journal(), c.journal);
        EXPECT_EQ(f.app.exit_code().has_value(), c.id == "quit");
    }
}

TEST(WindowLifecycle, QuitDestroysThePortalBeforeExiting) {
    Fixture f;
    f.app.create_window({.label = "contract-portal"}).value();
    f.app.clear_journal();
    window_lifecycle::handle_menu_event(f.app, "quit");
    // Quit posts both the portal removal and the exit, and they run in that order, so the portal
    // is gone before the app exits.
    EXPECT_TRUE(f.app.journal().empty());  // both are posted
    f.app.run_pending();
    EXPECT_EQ(f.app.journal(), (Journal{"destroy:contract-portal", "emit:contract-portal-closed:{}", "exit:0"}));
}

TEST(WindowLifecycle, MenuScriptIsSkippedWithoutAMainWindow) {
    shell::FakeApp app;
    window_lifecycle::handle_menu_event(app, "settings");
    // Without a main window, only the reveal step leaves an entry; the window steps and the
    // settings script are skipped.
    EXPECT_EQ(app.journal(), Journal{"reveal"});
}

TEST(WindowLifecycle, SecondInstanceShowsTheWindowThroughTheEventLoopInOrder) {
    Fixture f;
    f.app.fake_window("main")->hide().value();
    f.app.clear_journal();
    // The call comes from another thread and only posts work, so nothing appears until run_pending
    // runs it on the event loop.
    std::thread worker([&] { window_lifecycle::handle_second_instance(f.app, {"--x", "y"}, "/tmp"); });
    worker.join();
    EXPECT_TRUE(f.app.journal().empty());
    f.app.run_pending();
    EXPECT_EQ(f.app.journal(), kShown);
    EXPECT_TRUE(f.app.fake_window("main")->visible());
}

TEST(WindowLifecycle, FailedStepsAreReportedAndTheRestStillRun) {
    Fixture f;
    f.app.fail("reveal", "no session");
    f.app.fail("show", "window gone");
    CaptureStderr();
    window_lifecycle::show_main(f.app);
    auto err = GetCapturedStderr();
    EXPECT_EQ(f.app.journal(), kShown);
    // Each failure gives its own line naming the step and the error. Failures in reveal and show
    // do not stop unminimize or focus.
    EXPECT_EQ(err, "Could not reveal Tavrelin: no session\nCould not show the Tavrelin main window: window gone\n");
}

TEST(WindowLifecycle, AFailedUnminimizeAndFocusAreReportedAndTheWindowIsStillShown) {
    Fixture f;
    f.app.fake_window("main")->hide().value();
    f.app.clear_journal();
    f.app.fail("unminimize", "still minimised");
    f.app.fail("set_focus", "focus stolen");
    CaptureStderr();
    window_lifecycle::show_main(f.app);
    auto err = GetCapturedStderr();
    EXPECT_EQ(f.app.journal(), kShown);
    EXPECT_TRUE(f.app.fake_window("main")->visible());
    // Unminimize and focus failures are reported the same way, and the window still ends visible
    // because the show step succeeded.
    EXPECT_EQ(err,
              "Could not unminimize the Tavrelin main window: still minimised\n"
              "Could not focus the Tavrelin main window: focus stolen\n");
}

TEST(WindowLifecycle, OnlyALeftDoubleClickOnTheTrayShowsTheWindow) {
    using shell::MouseButton;
    using shell::TrayEventKind;
    struct Case {
        shell::TrayEvent event;
        bool shows;
    };
    const Case cases[] = {
        {{TrayEventKind::DoubleClick, MouseButton::Left}, true},
        {{TrayEventKind::DoubleClick, MouseButton::Right}, false},
        {{TrayEventKind::Click, MouseButton::Left}, false},
        {{TrayEventKind::Enter, MouseButton::Left}, false},
        {{TrayEventKind::Leave, MouseButton::Left}, false},
    };
    for (auto const& c : cases) {
        Fixture f;
        window_lifecycle::handle_tray_icon_event(f.app, c.event);
        // Only a double-click with the left button shows the window. A right double-click, a
        // single click, and pointer enter or leave do nothing.
        EXPECT_EQ(f.app.journal(), c.shows ? kShown : Journal{});
    }
}

TEST(WindowLifecycle, ReopenShowsTheMainWindow) {
    Fixture f;
    // A Reopen run event shows the main window with the same four steps.
    window_lifecycle::handle_run_event(f.app, {shell::RunEventKind::Reopen});
    EXPECT_EQ(f.app.journal(), kShown);
}

// ---- the exit clean-up with a real service process and a real keep-awake process ----

namespace {

// Holds a temporary folder and a fake app whose state owns a real ServerProcess and a real
// KeepAwake. It also keeps the keep-awake process id for later checks.
struct ExitFixture {
    test_env::TempDir folder;
    std::filesystem::path const dir = folder.path();
    shell::FakeApp app;
    pid_t awake_pid = 0;

    ExitFixture() {
        // The service notes, when its standard input closes, whether keep-awake still runs.
        auto service = dir / "service";
        // The script waits for its standard input to close, then checks the process id stored in
        // awake.pid. It appends awake-alive or awake-gone to the order file, which records whether
        // keep-awake outlived the service.
        std::ofstream(service) << "#!/bin/sh\ncat > /dev/null\n"
                               << "if kill -0 \"$(cat '" << (dir / "awake.pid").string() << "')\" 2>/dev/null; "
                               << "then echo awake-alive; else echo awake-gone; fi >> '" << (dir / "order").string()
                               << "'\n";
        // Mode 0755 lets the script be run directly as the service executable.
        std::filesystem::permissions(service, std::filesystem::perms(0755));
        sidecar_process::LaunchOptions options;
        options.environment = child_process::startup_environment();
        options.state_dir = dir / "state";
        auto launch = sidecar_process::spawn_server(service, dir / "state" / "logs" / "farowend-harness.log", 4321,
                                   std::string(64, 'a'), options);
        EXPECT_FALSE(launch.spawn_error.has_value()) << *launch.spawn_error;
        app.state().manage(std::make_shared<sidecar_process::ServerProcess>(service, dir / "state" / "logs" / "farowend-harness.log",
                                                           std::string(64, 'a'), 4321, std::move(launch)));
        auto const& environment = child_process::startup_environment();
        auto guard = keep_awake::start_keep_awake(
            environment, {"/bin/sh", "-c", "echo $$ > '" + (dir / "awake.pid").string() + "'; exec sleep 1000"});
        EXPECT_TRUE(guard.has_value());
        if (guard) awake_pid = guard->pid();
        app.state().manage(std::make_shared<keep_awake::KeepAwake>(environment, std::move(guard)));
    }

    // An empty string means the service never wrote its note.
    std::string order() const { return tavrelin_core::read_file(dir / "order").value_or(""); }
    bool awake_ended() const {
        // Signal 0 sends nothing and only checks that the process exists. The check is polled
        // every 10 ms for up to 30 s until kill fails.
        return test_env::eventually([&] { return ::kill(awake_pid, 0) != 0; }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(10));
    }
};

}  // namespace

TEST(ExitCleanup, StopsTheServiceBeforeEndingKeepAwakeAndTheSecondPassDoesNothing) {
    ExitFixture f;
    CaptureStderr();
    // ExitRequested runs the cleanup. The service is stopped first, then keep-awake is ended and
    // network transfers are cancelled.
    window_lifecycle::handle_run_event(f.app, {shell::RunEventKind::ExitRequested, 0});
    EXPECT_EQ(f.order(), "awake-alive\n");  // the service stopped while keep-awake still ran
    EXPECT_TRUE(f.awake_ended());
    EXPECT_TRUE(tavrelin_core::net::transfers_cancelled());  // no pool thread is left on a download
    // The Exit event passes through cleanup again. With everything already stopped, it writes
    // nothing to standard error and the order file stays unchanged.
    window_lifecycle::handle_run_event(f.app, {shell::RunEventKind::Exit, 0});
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(f.order(), "awake-alive\n");
    EXPECT_FALSE(f.app.state().get<keep_awake::KeepAwake>()->active());
}

TEST(ExitCleanup, AFailedStopIsReportedAndKeepAwakeStillEnds) {
    ExitFixture f;
    auto* server = f.app.state().get<sidecar_process::ServerProcess>();
    // Throwing inside with_process poisons the server's lock, so later stops fail. The exception
    // is caught here so the test can go on.
    try {
        (void)server->with_process([](auto&) -> tavrelin_core::Result<void> {
            throw std::runtime_error("a task failed while holding it");
        });
    } catch (std::runtime_error const&) {
    }
    CaptureStderr();
    window_lifecycle::handle_run_event(f.app, {shell::RunEventKind::ExitRequested, 0});
    window_lifecycle::handle_run_event(f.app, {shell::RunEventKind::Exit, 0});
    auto err = GetCapturedStderr();
    EXPECT_EQ(err,
              "[tavrelin] failed to stop local service: poisoned lock: another task failed inside\n"
              "[tavrelin] failed to stop local service: poisoned lock: another task failed inside\n");
    EXPECT_TRUE(f.awake_ended());
    // The service is still recorded; end it here so the test leaves nothing behind (storing an empty
    // launch drops it, which stops it, and makes the slot sound again).
    server->store({});
    // Stop succeeds again once the slot has been reset.
    EXPECT_TRUE(server->stop().has_value());
}
