#include "core/process/opener.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "tests/support/fake_opener.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using tavrelin_core::BoundedOutcome;
using tavrelin_core::ManualClock;
using tavrelin_test::FakeOpener;
using tavrelin_test::OpenerScript;

TEST(Opener, ABoundedWaitGivesTheOutcomeOrKillsAtTheLimit) {
    struct Case {
        OpenerScript script;
        BoundedOutcome expected;
        int kills;
    };
    Case const cases[] = {
        {OpenerScript::Succeed, BoundedOutcome::Succeeded, 0},
        {OpenerScript::Fail, BoundedOutcome::Failed, 0},
        {OpenerScript::NeverExit, BoundedOutcome::TimedOut, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.script));
        FakeOpener opener;
        opener.script(c.script);
        auto process = opener.start({.target = "/x.mp4", .reveal = false});
        ASSERT_TRUE(process.has_value());
        ManualClock clock;
        std::stop_source done;
        auto waited = std::async(std::launch::async, [&] {
            auto outcome = tavrelin_core::wait_bounded(**process, clock, 10s, 100ms);
            done.request_stop();
            return outcome;
        });
        // Time passes only while the wait sleeps: 99 polls leave it running, the 100th reaches 10 s.
        for (int poll = 0; poll < 100 && clock.wait_for_sleepers(1, done.get_token()); ++poll) {
            EXPECT_EQ(opener.kills(), 0) << "killed before 10 s";
            clock.advance(100ms);
        }
        EXPECT_EQ(waited.get(), c.expected);
        EXPECT_EQ(opener.kills(), c.kills);
    }
}

TEST(Opener, TheSystemOpenerRunsGioWithAnArgumentVectorAndReportsItsFailure) {
    // No desktop runs here: gio finds no handler for a file of an unknown type, or no display, and
    // fails; the text names the status, never a shell's.
    test_env::TempDir dir;
    auto target = (dir / "a file; rm -rf x $(true).unknown-type").string();
    std::ofstream(target) << "x";
    auto outcome = tavrelin_core::open_and_wait(tavrelin_core::system_opener(), {.target = target, .reveal = false});
    if (outcome) GTEST_SKIP() << "a desktop here opened the file";
    EXPECT_NE(outcome.error().find("exited with status"), std::string::npos) << outcome.error();
    EXPECT_TRUE(std::filesystem::exists(dir / "a file; rm -rf x $(true).unknown-type"));
}

TEST(Opener, ARevealWithoutAFileManagerFallsBackToOpeningTheFolder) {
    test_env::TempDir dir;
    auto target = (dir / "video.mp4").string();
    std::ofstream(target) << "x";
    // With no file manager on a session bus gdbus fails; the folder is then opened with gio, which
    // fails too without a desktop.
    auto outcome = tavrelin_core::open_and_wait(tavrelin_core::system_opener(), {.target = target, .reveal = true});
    if (outcome) GTEST_SKIP() << "a desktop here showed the file";
    EXPECT_NE(outcome.error().find("gio open exited"), std::string::npos) << outcome.error();
}

}  // namespace
