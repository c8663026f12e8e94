// The stop's escalation on real stand-ins, with the real grace periods: TERM when the end of
// standard input is ignored, KILL when TERM is ignored too, and descendants that left the group.
// Order and outcome are checked; the durations are not.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>

#include "sidecar_test_support.h"

using namespace sidecar_test;

namespace {

using Args = std::vector<std::string>;

std::ptrdiff_t position(std::vector<Args> const& calls, Args const& wanted) {
    auto found = std::find(calls.begin(), calls.end(), wanted);
    return found == calls.end() ? -1 : found - calls.begin();
}

std::size_t offset(std::string const& text, std::string const& needle) { return text.find(needle); }

}  // namespace

TEST(Escalation, AServiceIgnoringTheEndOfInputIsEndedByTermThroughItsGroup) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto launch = sandbox.launch({{"FWH_TEST_IGNORE_EOF", "1"}}, tools);
    ASSERT_TRUE(launch.process);
    ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));
    // GCC 12 at -O3 falsely reports -Wrestrict for "literal" + a temporary std::string (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    auto group = "-" + std::to_string(launch.process->pid());
#pragma GCC diagnostic pop

    auto stopped = launch.process->stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    auto status = launch.process->exit_status();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);

    auto kills = tools->kills();
    auto probe = position(kills, {"-0", "--", group});
    auto term = position(kills, {"-TERM", "--", group});
    EXPECT_GE(probe, 0);
    EXPECT_GT(term, probe);
    EXPECT_EQ(position(kills, {"-KILL", "--", group}), -1);
    EXPECT_TRUE(sandbox.log_contains("fwh: standard input closed, ignored\n"));
}

TEST(Escalation, AServiceIgnoringTermTooIsEndedByKillAfterTheTerm) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto launch = sandbox.launch({{"FWH_TEST_IGNORE_EOF", "1"}, {"FWH_TEST_IGNORE_TERM", "1"}}, tools);
    ASSERT_TRUE(launch.process);
    ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));
    // GCC 12 at -O3 falsely reports -Wrestrict for "literal" + a temporary std::string (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    auto group = "-" + std::to_string(launch.process->pid());
#pragma GCC diagnostic pop

    auto stopped = launch.process->stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    auto status = launch.process->exit_status();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);

    auto kills = tools->kills();
    auto term = position(kills, {"-TERM", "--", group});
    auto kill = position(kills, {"-KILL", "--", group});
    EXPECT_GE(term, 0);
    EXPECT_GT(kill, term);
    // The service saw the end of its input first, then the TERM it ignored.
    auto log = sandbox.log_text();
    auto eof = offset(log, "fwh: standard input closed, ignored\n");
    auto term_seen = offset(log, "fwh: SIGTERM received, ignored\n");
    ASSERT_NE(eof, std::string::npos);
    ASSERT_NE(term_seen, std::string::npos);
    EXPECT_LT(eof, term_seen);
}

TEST(Escalation, AnEscapedGrandchildIsEndedAfterTheServiceHasExited) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto launch = sandbox.launch({{"FWH_TEST_ESCAPED_GRANDCHILD", "ignore-term"}}, tools);
    ASSERT_TRUE(launch.process);
    auto service = launch.process->pid();
    ASSERT_TRUE(eventually([&] {
        auto log = sandbox.log_text();
        return pid_after(log, "fwh: escaped grandchild ") && pid_after(log, "fwh: child ");
    }));
    auto log = sandbox.log_text();
    auto grandchild = ProcessMark::of(*pid_after(log, "fwh: escaped grandchild "));
    auto child = ProcessMark::of(*pid_after(log, "fwh: child "));
    ASSERT_TRUE(grandchild && child);
    // It left the service's group and session.
    EXPECT_EQ(::getpgid(grandchild->pid), grandchild->pid);
    EXPECT_EQ(::getsid(grandchild->pid), grandchild->pid);
    EXPECT_EQ(::getpgid(child->pid), service);

    auto stopped = launch.process->stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    // The service itself left on the end of its input, without a signal.
    auto status = launch.process->exit_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(grandchild->running());
    EXPECT_FALSE(child->running());

    std::vector<std::uint32_t> recorded;
    for (auto const& identity : launch.process->descendants()) recorded.push_back(identity.pid);
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), static_cast<std::uint32_t>(grandchild->pid)), recorded.end());
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), static_cast<std::uint32_t>(child->pid)), recorded.end());

    auto kills = tools->kills();
    auto id = std::to_string(grandchild->pid);
    auto term = position(kills, {"-TERM", id});
    auto kill = position(kills, {"-KILL", id});
    EXPECT_GE(term, 0);
    EXPECT_GT(kill, term);
    for (auto const& args : kills) EXPECT_NE(args, (Args{"-TERM", std::to_string(service)}));
}

TEST(Escalation, AChildLeftInTheGroupIsEndedWithIt) {
    Sandbox sandbox;
    auto launch = sandbox.launch({{"FWH_TEST_CHILD", "1"}});
    ASSERT_TRUE(launch.process);
    ASSERT_TRUE(eventually([&] { return pid_after(sandbox.log_text(), "fwh: child ").has_value(); }));
    auto child = ProcessMark::of(*pid_after(sandbox.log_text(), "fwh: child "));
    ASSERT_TRUE(child);
    ASSERT_TRUE(launch.process->stop().has_value());
    EXPECT_FALSE(child->running());
}

TEST(Escalation, WhenSnapshotsFailTheFallbackStillKillsAServiceThatIgnoresItsInput) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto launch = sandbox.launch({{"FWH_TEST_IGNORE_EOF", "1"}, {"FWH_TEST_IGNORE_TERM", "1"}}, tools);
    ASSERT_TRUE(launch.process);
    ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));
    tools->fail_ps(-1);

    auto stopped = launch.process->stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "could not inspect sidecar descendants");
    EXPECT_FALSE(launch.process->stopped());
    auto status = launch.process->exit_status();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_EQ(position(tools->kills(), {"-KILL", "--", "-" + std::to_string(launch.process->pid())}), 0);
    tools->fail_ps(0);
}

TEST(Escalation, ServicesThatExitAtOnceAreCollectedByTheStop) {
    struct Case {
        const char* what;
        Switches switches;
        bool signalled;
        int value;
    };
    const Case cases[] = {
        {"exit code", {{"FWH_TEST_EXIT", "3"}}, false, 3},
        {"signal", {{"FWH_TEST_SIGNAL", std::to_string(SIGSEGV)}}, true, SIGSEGV},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        auto tools = std::make_shared<RecordingTools>();
        auto launch = sandbox.launch(c.switches, tools);
        ASSERT_TRUE(launch.process);
        ASSERT_TRUE(launch.process->stop().has_value());
        auto status = launch.process->exit_status();
        ASSERT_TRUE(status);
        EXPECT_EQ(WIFSIGNALED(*status), c.signalled);
        EXPECT_EQ(c.signalled ? WTERMSIG(*status) : WEXITSTATUS(*status), c.value);
        EXPECT_TRUE(tools->kills().empty());
    }
}
