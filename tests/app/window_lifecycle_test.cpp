#include "src/window_lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/fake_app.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using Journal = std::vector<std::string>;

namespace {

struct Fixture {
    shell::FakeApp app;
    Fixture() {
        app.create_window({.label = "main"}).value();
        app.fake_window("main")->on_close_requested([this] { return window_lifecycle::handle_main_window_event(app); });
        app.clear_journal();
    }
};

const Journal kShown{"reveal", "unminimize:main", "show:main", "set_focus:main"};

}  // namespace

TEST(WindowLifecycle, ClosingTheMainWindowHidesItAndDestroysTheContractPortal) {
    Fixture f;
    f.app.create_window({.label = "contract-portal"}).value();
    f.app.clear_journal();
    f.app.fake_window("main")->request_close();
    EXPECT_EQ(f.app.journal(), (Journal{"close_requested:main", "hide:main"}));
    f.app.run_pending();  // the portal goes after the handler returned
    EXPECT_EQ(f.app.journal(), (Journal{"close_requested:main", "hide:main", "destroy:contract-portal"}));
    EXPECT_FALSE(f.app.fake_window("main")->visible());

    // Shown again and closed again: hidden again, never destroyed.
    window_lifecycle::show_main(f.app);
    f.app.clear_journal();
    f.app.fake_window("main")->request_close();
    f.app.run_pending();
    EXPECT_EQ(f.app.journal(), (Journal{"close_requested:main", "hide:main"}));
}

TEST(WindowLifecycle, CloseIsPreventedEvenWhenHidingFails) {
    Fixture f;
    f.app.fail("hide", "gone");
    f.app.fake_window("main")->request_close();
    for (auto const& entry : f.app.journal()) EXPECT_NE(entry, "destroy:main");
}

TEST(WindowLifecycle, MenuItems) {
    struct Case {
        std::string id;
        Journal journal;
    };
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
        f.app.run_pending();
        EXPECT_EQ(f.app.journal(), c.journal);
        EXPECT_EQ(f.app.exit_code().has_value(), c.id == "quit");
    }
    EXPECT_EQ(window_lifecycle::kOpenSettingsScript.size(), 63u);
    EXPECT_EQ(window_lifecycle::kNewSessionScript.size(), 61u);
}

TEST(WindowLifecycle, QuitDestroysThePortalBeforeExiting) {
    Fixture f;
    f.app.create_window({.label = "contract-portal"}).value();
    f.app.clear_journal();
    window_lifecycle::handle_menu_event(f.app, "quit");
    EXPECT_TRUE(f.app.journal().empty());  // both are posted
    f.app.run_pending();
    EXPECT_EQ(f.app.journal(), (Journal{"destroy:contract-portal", "exit:0"}));
}

TEST(WindowLifecycle, MenuScriptIsSkippedWithoutAMainWindow) {
    shell::FakeApp app;
    window_lifecycle::handle_menu_event(app, "settings");
    EXPECT_EQ(app.journal(), Journal{"reveal"});
}

TEST(WindowLifecycle, SecondInstanceShowsTheWindowThroughTheEventLoopInOrder) {
    Fixture f;
    f.app.fake_window("main")->hide().value();
    f.app.clear_journal();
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
    EXPECT_EQ(err, "Could not reveal Tavrelin: no session\nCould not show the Tavrelin main window: window gone\n");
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
        EXPECT_EQ(f.app.journal(), c.shows ? kShown : Journal{});
    }
}

TEST(WindowLifecycle, ReopenShowsTheMainWindow) {
    Fixture f;
    window_lifecycle::handle_run_event(f.app, {shell::RunEventKind::Reopen});
    EXPECT_EQ(f.app.journal(), kShown);
}
