// The four update commands as the page calls them: through the command table, with the state the
// program registers.
#include <gtest/gtest.h>

#include "shell/fake_app.h"
#include "src/app/command_table.h"
#include "src/updates/update_commands.h"
#include "tests/app/invoke_support.h"

namespace {

using tavrelin_core::Json;
using test_support::Captured;

// Sends one command by name with an empty argument object through the dispatch table, then drains
// the fake app's manual executor so the queued reply is delivered; the checks require the table to
// know the name and exactly one reply to be captured, and that reply is returned.
shell::Reply call(shell::FakeApp& app, std::string name) {
    auto captured = std::make_shared<Captured>();
    auto inv = test_support::invocation(app, std::move(name), Json::object(), captured);
    EXPECT_TRUE(commands::dispatch_command(inv));
    app.manual_executor()->run_all();
    EXPECT_EQ(captured->count(), 1u);
    return captured->only();
}

// No PendingUpdate is registered in the app state, so all four names give the same error text.
TEST(UpdateCommandTable, WithoutTheStateEachCommandSaysSo) {
    shell::FakeApp app;
    for (auto const* name : {"check_for_update", "download_update", "install_update", "clear_pending_update"}) {
        SCOPED_TRACE(name);
        auto reply = call(app, name);
        ASSERT_EQ(reply.kind, shell::Reply::Kind::Error);
        EXPECT_EQ(reply.value, "Pending update state is unavailable");
    }
}

TEST(UpdateCommandTable, RowsRunTheUpdateCommands) {
    shell::FakeApp app;
    update_commands::UpdateEnvironment environment;
    // A manifest URL of blanks only: the three commands below answer kNotConfigured.
    environment.manifest_url = "  ";
    int idle_checks = 0;
    bool busy = false;
    // Counts its calls and fails only once busy is set, so the test can see how often a command
    // asks for idleness.
    environment.require_idle = [&]() -> tavrelin_core::Result<void> {
        ++idle_checks;
        if (busy) return tavrelin_core::fail("WORKFLOW_UPDATE_BUSY");
        return {};
    };
    app.state().manage(std::make_shared<update_commands::PendingUpdate>(environment));

    for (auto const* name : {"check_for_update", "download_update", "install_update"}) {
        SCOPED_TRACE(name);
        auto reply = call(app, name);
        ASSERT_EQ(reply.kind, shell::Reply::Kind::Error);
        EXPECT_EQ(reply.value, update_commands::kNotConfigured);
    }
    // Exactly one of the three calls above consulted the idle check.
    EXPECT_EQ(idle_checks, 1);
    busy = true;
    // With busy set, install_update answers with the idle check's failure text unchanged, ahead of
    // the missing configuration.
    auto refused = call(app, "install_update");
    ASSERT_EQ(refused.kind, shell::Reply::Kind::Error);
    EXPECT_EQ(refused.value, "WORKFLOW_UPDATE_BUSY");
    // Clearing gives a null value even while busy, and no exit code is set on the app.
    auto cleared = call(app, "clear_pending_update");
    ASSERT_EQ(cleared.kind, shell::Reply::Kind::Value);
    EXPECT_TRUE(cleared.value.is_null());
    EXPECT_FALSE(app.exit_code().has_value()) << "nothing restarted";
}

// The callbacks made from the app turn each record into an application-wide
// update-download-progress event; on_finish repeats the last counts with stage verifying.
TEST(UpdateCommandTable, ProgressEventsGoToThePageApplicationWide) {
    shell::FakeApp app;
    auto callbacks = update_transfer::update_download_callbacks(app);
    callbacks.on_chunk(0, 0);
    callbacks.on_chunk(300, 1000);
    callbacks.on_finish();
    EXPECT_EQ(app.journal(), (std::vector<std::string>{
                                 R"(emit:update-download-progress:{"downloaded":0,"total":0,"stage":"downloading"})",
                                 R"(emit:update-download-progress:{"downloaded":300,"total":1000,"stage":"downloading"})",
                                 R"(emit:update-download-progress:{"downloaded":300,"total":1000,"stage":"verifying"})",
                             }));
}

}  // namespace
