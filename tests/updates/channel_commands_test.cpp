// The channel commands as the page calls them: through the command table, on the process-wide
// selection of the state folder.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "shell/fake_app.h"
#include "src/app/command_table.h"
#include "tests/app/invoke_support.h"
#include "tests/support/test_env.h"

namespace {

using tavrelin_core::Json;
using test_support::Captured;

shell::Reply call(shell::App& app, std::string name, Json args) {
    auto captured = std::make_shared<Captured>();
    auto inv = test_support::invocation(app, std::move(name), std::move(args), captured);
    EXPECT_TRUE(commands::dispatch_command(inv));
    EXPECT_EQ(captured->count(), 1u);
    return captured->only();
}

using test_env::slurp;

TEST(ChannelCommands, GetAndSetThroughTheTable) {
    test_env::TempDir dir;
    test_env::ScopedEnv state("TAVRELIN_STATE_DIR", (dir / "state").string());
    shell::FakeApp app;

    auto got = call(app, "get_update_channel", Json::object());
    ASSERT_EQ(got.kind, shell::Reply::Kind::Value) << got.value;
    EXPECT_EQ(got.value.dump(), R"({"channel":"beta","active_channel":"beta","can_switch":true})");
    EXPECT_EQ(slurp(dir / "state" / "update-channel.json"), R"({"channel":"beta","tester":true})");

    auto refused = call(app, "set_update_channel", Json{{"channel", "alpha"}});
    ASSERT_EQ(refused.kind, shell::Reply::Kind::Error);
    EXPECT_EQ(refused.value, "invalid args `channel` for command `set_update_channel`: unknown variant `alpha`, "
                             "expected one of `stable`, `beta`");
    auto missing = call(app, "set_update_channel", Json::object());
    ASSERT_EQ(missing.kind, shell::Reply::Kind::Error);
    EXPECT_EQ(slurp(dir / "state" / "update-channel.json"), R"({"channel":"beta","tester":true})");

    auto set = call(app, "set_update_channel", Json{{"channel", "stable"}});
    ASSERT_EQ(set.kind, shell::Reply::Kind::Value) << set.value;
    EXPECT_EQ(set.value.dump(), R"({"channel":"stable","active_channel":"beta","can_switch":true})");
    EXPECT_EQ(slurp(dir / "state" / "update-channel.json"), R"({"channel":"stable","tester":true})");
    EXPECT_EQ(call(app, "get_update_channel", Json::object()).value.dump(),
              R"({"channel":"stable","active_channel":"beta","can_switch":true})");
}

}  // namespace
