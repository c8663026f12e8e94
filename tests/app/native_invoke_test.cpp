/*
 * Exercises the caller guard that sits in front of the native command table. admits takes a caller
 * and a dev-server flag. It accepts only the exact label "main", either on the application's own
 * scheme origin or, when that flag is set, on the dev server address. main_only wraps a handler: a
 * refused call is answered once with a fixed error text and reports itself handled, and it never
 * reaches the handler or the app. An admitted call goes through to dispatch_command, which returns
 * false for an unknown name and leaves the reply unanswered.
 */
#include "src/bridge/native_invoke.h"

#include <gtest/gtest.h>

#include "invoke_support.h"
#include "src/app/command_table.h"

using shell::Json;
using test_support::Captured;

TEST(CallerGuard, AdmitsOnlyTheMainViewOnTheApplicationsOwnOrigin) {
    struct Case {
        const char* label;
        const char* origin;
        bool dev_server;
        bool admitted;
    };
    const Case cases[] = {
        {"main", "tavrelin://localhost", false, true},
        {"main", "tavrelin://localhost", true, true},
        {"main", "http://127.0.0.1:1420", true, true},
        {"main", "http://127.0.0.1:1420", false, false},  // the dev server is no origin of a release build
        {"main", "https://example.com", false, false},    // the main view navigated away
        {"main", "http://127.0.0.1:3080", false, false},  // the local service's own pages
        {"main", "tavrelin://evil.example", false, false},
        {"main", "", false, false},
        {"Main", "tavrelin://localhost", false, false},
        {"main1", "tavrelin://localhost", false, false},
        {"contract-portal", "tavrelin://localhost", false, false},
        {"", "tavrelin://localhost", false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " @ " + c.origin + (c.dev_server ? " (dev)" : ""));
        // Label matching is exact and case-sensitive, so "Main" and "main1" fail. The dev server
        // origin passes only with dev_server set, and in these cases an empty label or origin is
        // refused.
        EXPECT_EQ(native_invoke::admits({c.label, c.origin, c.label}, c.dev_server), c.admitted);
    }
}

TEST(CallerGuard, RefusedCallsRunNothingWhateverTheName) {
    const char* labels[] = {"contract-portal", "marketing-browser", "Main", "main1"};
    const char* names[] = {"start_window_drag", "restart_sidecar", "not_a_command", ""};
    for (auto label : labels) {
        for (auto name : names) {
            SCOPED_TRACE(std::string(label) + " / " + name);
            int ran = 0;
            // The handler counts its runs, so the test can prove that a refusal never calls it,
            // whatever command name is asked for.
            auto guarded = native_invoke::main_only([&](shell::Invocation&) {
                ++ran;
                return true;
            });
            shell::FakeApp app;
            auto captured = std::make_shared<Captured>();
            auto inv = test_support::invocation(app, name, Json::object(), captured, label);
            // True here means the guard answered the call itself, not that the command ran.
            EXPECT_TRUE(guarded(inv));
            EXPECT_EQ(ran, 0);
            ASSERT_EQ(captured->count(), 1u);
            EXPECT_EQ(captured->only().value, Json("Remote pages cannot invoke Tavrelin commands"));
            // An empty journal shows that the refusal caused no window or app action.
            EXPECT_TRUE(app.journal().empty());
        }
    }
}

TEST(CallerGuard, MainViewOnAnOutsideOriginIsRefused) {
    auto guarded = native_invoke::main_only(commands::dispatch_command);
    shell::FakeApp app;
    // A real main window exists, so a drag would leave a start_drag entry if the outside origin
    // were let through.
    app.create_window({.label = "main"}).value();
    auto captured = std::make_shared<Captured>();
    auto inv = test_support::invocation(app, "start_window_drag", Json::object(), captured, "main",
                                        "https://example.com");
    EXPECT_TRUE(guarded(inv));
    EXPECT_EQ(captured->only().value, Json("Remote pages cannot invoke Tavrelin commands"));
    for (auto const& entry : app.journal()) EXPECT_NE(entry, "start_drag:main");
}

TEST(CallerGuard, AdmittedCallsReachTheTableAndUnknownNamesStayUnanswered) {
    auto guarded = native_invoke::main_only(commands::dispatch_command);
    shell::FakeApp app;
    auto known = std::make_shared<Captured>();
    auto inv = test_support::invocation(app, "get_native_computer_permission_status", Json::object(), known);
    EXPECT_TRUE(guarded(inv));
    EXPECT_EQ(known->count(), 1u);

    auto unknown = std::make_shared<Captured>();
    auto other = test_support::invocation(app, "nope", Json::object(), unknown);
    // False marks a name the table does not know. The guard passes that result on and sends no
    // reply, so the reply stays pending.
    EXPECT_FALSE(guarded(other));
    EXPECT_TRUE(other.reply.pending());
}
