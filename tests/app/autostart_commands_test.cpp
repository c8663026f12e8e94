/*
 * Drives the two autostart commands through the dispatcher against a fake app. Both answer false
 * before any service is set. set_autostart then turns a desktop-file registration on and off, with
 * get_autostart agreeing each time, and enabling answers false when the target's parent is a plain
 * file.
 */
#include "src/system/autostart_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "invoke_support.h"
#include "shell/autostart.h"
#include "tests/support/test_env.h"

using shell::Json;
using test_env::TempDir;
using test_support::call;

TEST(Autostart, CommandsAnswerTheServicesStateAndFalseWithoutOne) {
    TempDir dir;
    shell::FakeApp app;
    EXPECT_EQ(call(app, "get_autostart").value, Json(false));
    EXPECT_EQ(call(app, "set_autostart", {{"enabled", true}}).value, Json(false));

    app.set_autostart(std::make_unique<shell::Autostart>("Pinuva", "/opt/Pinuva/Pinuva", dir.path() / "a" / "p.desktop"));
    EXPECT_EQ(call(app, "set_autostart", {{"enabled", true}}).value, Json(true));
    EXPECT_EQ(call(app, "get_autostart").value, Json(true));
    EXPECT_EQ(call(app, "set_autostart", {{"enabled", false}}).value, Json(false));
    EXPECT_EQ(call(app, "get_autostart").value, Json(false));

    // A registration that cannot be written leaves it off.
    std::ofstream(dir.path() / "blocked") << "a file where the folder should be";
    app.set_autostart(std::make_unique<shell::Autostart>("Pinuva", "/opt/Pinuva/Pinuva", dir.path() / "blocked" / "p.desktop"));
    EXPECT_EQ(call(app, "set_autostart", {{"enabled", true}}).value, Json(false));
}
