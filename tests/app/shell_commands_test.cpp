/*
 * Drives named commands through the guarded dispatch as a chosen caller and checks the single
 * reply each one gives. Window dragging is refused to any view but the main one. It answers true
 * when the drag starts, and false rather than an error when no window exists or the drag fails.
 * Both accessibility permission commands answer that the permission is unsupported on Linux and
 * show nothing.
 */
#include "src/app/command_table.h"
#include "src/bridge/shell_commands.h"

#include <gtest/gtest.h>

#include "invoke_support.h"

using shell::Json;
using test_support::Captured;

namespace {

// Every command here must be handled and answered exactly once; that single reply is returned for
// inspection.
shell::Reply run(shell::FakeApp& app, std::string name, shell::Caller caller, Json args = Json::object()) {
    auto captured = std::make_shared<Captured>();
    auto inv = test_support::invocation(app, std::move(name), std::move(args), captured);
    inv.caller = std::move(caller);
    EXPECT_TRUE(test_support::dispatch_guarded(inv));
    EXPECT_EQ(captured->count(), 1u);
    return captured->only();
}

const shell::Caller kMain{"main", "tavrelin://localhost", "main"};

}  // namespace

TEST(WindowDrag, OnlyTheMainViewMovesItsWindow) {
    shell::FakeApp app;
    app.create_window({.label = "main"}).value();
    app.create_window({.label = "contract-portal"}).value();
    // Clearing the journal drops the window creation entries, so later checks see only what the
    // commands did.
    app.clear_journal();
    for (auto const* label : {"contract-portal", "Main"}) {
        SCOPED_TRACE(label);
        auto reply = run(app, "start_window_drag", {label, "tavrelin://localhost", label});
        // A refusal is an Error reply carrying kRemoteRefused, while a failed drag further down is
        // a Value reply of false.
        EXPECT_EQ(reply.kind, shell::Reply::Kind::Error);
        EXPECT_EQ(reply.value, Json(native_invoke::kRemoteRefused));
    }
    EXPECT_TRUE(app.journal().empty());

    EXPECT_EQ(run(app, "start_window_drag", kMain).value, Json(true));
    EXPECT_EQ(app.journal(), std::vector<std::string>{"start_drag:main"});
}

TEST(WindowDrag, FailedDeliveryAnswersFalseWithoutAnError) {
    shell::FakeApp app;
    EXPECT_EQ(run(app, "start_window_drag", kMain).value, Json(false));  // no window yet
    app.create_window({.label = "main"}).value();
    app.fail("start_drag", "no pointer grab");
    // Arguments play no part in the drag; the extra field changes nothing.
    auto reply = run(app, "start_window_drag", kMain, Json{{"ignored", 1}});
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Value);
    EXPECT_EQ(reply.value, Json(false));
}

TEST(AccessibilityPermission, BothCommandsReportNoSuchPermissionOnLinux) {
    shell::FakeApp app;
    for (auto const* name : {"get_native_computer_permission_status", "request_native_computer_accessibility"}) {
        SCOPED_TRACE(name);
        auto reply = run(app, name, kMain, Json{{"prompt", true}});
        EXPECT_EQ(reply.kind, shell::Reply::Kind::Value);
        EXPECT_EQ(tavrelin_core::to_json_text(reply.value), R"({"supported":false,"accessibility":false})");
    }
    EXPECT_TRUE(app.journal().empty());  // nothing shown
}
