// The repair as the command runs it: only for an exited, stopped service, with its failure noted in
// the service log, and the diagnosis before and after.
#include <gtest/gtest.h>

#include "tests/recovery/recovery_support.h"

namespace cr = config_recovery;
namespace sd = startup_diagnostics;
using namespace recovery_test;
using tavrelin_core::Json;

// The repair is refused with kNeedsExitedService both while the launched service is still
// listening and when the holder was built from an empty ServerLaunch. In each case the damaged
// settings.yaml stays where it is and no configuration_repair_failed record is written.
TEST(RepairCommand, RefusedWhileTheServiceRunsOrWasNeverStarted) {
    Sandbox sandbox;
    damage_settings(sandbox);
    auto server = held(sandbox, sandbox.launch());
    ASSERT_TRUE(wait_until_listening(sandbox));
    append_log(sandbox, "settings-file Error");
    auto home = sandbox.state / "harness";
    // Both the unparsable settings.yaml and a matching "settings-file Error" line in the log are
    // in place before this check, so the refusal below comes from the running process, not from a
    // lack of anything to repair.
    ASSERT_EQ(cr::repairable_documents(home, sandbox.log), std::vector<std::string>{"settings.yaml"});

    auto result = cr::repair_server_configuration(*server, home);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cr::kNeedsExitedService);
    EXPECT_TRUE(fs::exists(home / "settings.yaml"));
    EXPECT_TRUE(records_of(sandbox, "configuration_repair_failed").empty());
    // The process is checked after the refusal to show the repair left it running; stop() then
    // ends it before the second case.
    auto pid = pid_of(*server);
    auto mark = ProcessMark::of(pid);
    ASSERT_TRUE(mark);
    EXPECT_TRUE(mark->running());  // untouched
    EXPECT_TRUE(server->stop());

    // A holder made from a default ServerLaunch is refused in the same way as a running one, and
    // the damaged file is again left in place.
    auto empty = held(sandbox, sidecar_process::ServerLaunch{});
    EXPECT_EQ(cr::repair_server_configuration(*empty, home).error(), cr::kNeedsExitedService);
    EXPECT_TRUE(fs::exists(home / "settings.yaml"));
}

TEST(RepairCommand, RepairsAnExitedServiceAndTheDiagnosisFollows) {
    Sandbox sandbox;
    damage_settings(sandbox);
    auto server = held(sandbox, sandbox.launch({{"FWH_TEST_EXIT", "1"}}));
    ASSERT_TRUE(wait_until_exited(*server));
    append_log(sandbox, "fwh: settings-file Error: unexpected end of flow sequence");
    auto home = sandbox.state / "harness";

    auto before = sd::diagnose(*server, home).to_json();
    EXPECT_EQ(before["code"], "local_config_invalid");
    EXPECT_EQ(before["repairable_files"], Json::array({"settings.yaml"}));

    auto result = cr::repair_server_configuration(*server, home);
    ASSERT_TRUE(result) << result.error();
    // The result is the path of a directory directly inside home. It now holds the moved
    // settings.yaml, so the original name is free.
    EXPECT_EQ(fs::path(*result).parent_path(), home);
    EXPECT_FALSE(fs::exists(home / "settings.yaml"));
    EXPECT_TRUE(fs::exists(fs::path(*result) / "settings.yaml"));
    EXPECT_TRUE(records_of(sandbox, "configuration_repair_failed").empty());
    // The service stays in the slot, exited and stopped.
    EXPECT_TRUE(server->with_process([](auto& slot) -> tavrelin_core::Result<bool> { return slot && slot->stopped(); }).value());

    auto after = sd::diagnose(*server, home).to_json();
    EXPECT_EQ(after["code"], "sidecar_exited");
    EXPECT_EQ(after["detail"], "exit status: 1");
    EXPECT_EQ(after["repairable_files"], Json::array());
    EXPECT_TRUE(server->stop());
}

// Two damaged files give two moves. The injected rename fails only the second with EXDEV, so the
// repair must report a failure whose rollback completed and restore settings.yaml. It must also
// write exactly one log record carrying the same error text with source "desktop".
TEST(RepairCommand, AFailedRepairIsNotedOnceInTheLog) {
    Sandbox sandbox;
    damage_settings(sandbox);
    write_file(sandbox.state / "harness" / ".credentials.yaml", "- not a mapping\n");
    auto server = held(sandbox, sandbox.launch({{"FWH_TEST_EXIT", "1"}}));
    ASSERT_TRUE(wait_until_exited(*server));
    append_log(sandbox, "settings-file Error");
    append_log(sandbox, "credentials-local Error");
    int calls = 0;
    // Counting calls puts the failure on the second move only; every other call goes through
    // cr::system_rename.
    auto rename = [&](int from_dir, char const* from, int to_dir, char const* to) {
        return ++calls == 2 ? EXDEV : cr::system_rename(from_dir, from, to_dir, to);
    };
    auto result = cr::repair_server_configuration(*server, sandbox.state / "harness", rename);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Repair failed: ")) << result.error();
    EXPECT_TRUE(result.error().ends_with("; rollback incomplete: false")) << result.error();
    auto noted = records_of(sandbox, "configuration_repair_failed");
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0]["error"], result.error());
    EXPECT_EQ(noted[0]["source"], "desktop");
    EXPECT_TRUE(fs::exists(sandbox.state / "harness" / "settings.yaml"));
    EXPECT_TRUE(server->stop());
}

// With the log deleted there is no logged failure to confirm, so the repair refuses with
// kNothingConfirmed and must not recreate the log while refusing.
TEST(RepairCommand, WithoutALogNothingIsCreated) {
    Sandbox sandbox;
    auto server = held(sandbox, sandbox.launch({{"FWH_TEST_EXIT", "0"}}));
    ASSERT_TRUE(wait_until_exited(*server));
    fs::remove(sandbox.log);
    auto result = cr::repair_server_configuration(*server, sandbox.state / "harness");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cr::kNothingConfirmed);
    EXPECT_FALSE(fs::exists(sandbox.log));
    EXPECT_TRUE(server->stop());
}
