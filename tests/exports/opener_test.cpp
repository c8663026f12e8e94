#include "core/process/opener.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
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

// wait_bounded with a limit of 10 s and polls of 100 ms, on a clock whose time passes only while the
// wait sleeps: 99 polls leave the process running, the 100th reaches 10 s. `before_step` runs
// before each step of the clock.
BoundedOutcome wait_on_manual_clock(tavrelin_core::OpenerProcess& process, std::function<void()> before_step = {}) {
    ManualClock clock;
    std::stop_source done;
    auto waited = std::async(std::launch::async, [&] {
        auto outcome = tavrelin_core::wait_bounded(process, clock, 10s, 100ms);
        done.request_stop();
        return outcome;
    });
    for (int poll = 0; poll < 100 && clock.wait_for_sleepers(1, done.get_token()); ++poll) {
        if (before_step) before_step();
        clock.advance(100ms);
    }
    return waited.get();
}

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
        auto outcome = wait_on_manual_clock(**process, [&] { EXPECT_EQ(opener.kills(), 0) << "killed before 10 s"; });
        EXPECT_EQ(outcome, c.expected);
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

// A program for the opener's PATH, made of shell built-ins only (the PATH holds nothing else): it
// adds its arguments, one a line, to "{name}.args" beside itself and exits with the status in the
// file "status" there.
void write_fake_program(std::filesystem::path const& folder, std::string const& name) {
    auto const path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n"
                           "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done >> \"$0.args\"\n"
                           "read status < \"${0%/*}/status\"\n"
                           "exit \"$status\"\n";
    ::chmod(path.c_str(), 0755);
}

std::optional<std::string> arguments_of(std::filesystem::path const& program) {
    if (!std::filesystem::exists(program.string() + ".args")) return std::nullopt;
    std::ifstream in(program.string() + ".args");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Opener, WithoutGioTheOpenerFallsBackToXdgOpen) {
    struct Case {
        std::string about;
        std::vector<std::string> programs;  // on the PATH
        std::string target;
        bool reveal;
        int status;
        std::string outcome;                       // "" for success
        std::optional<std::string> xdg_arguments;  // none: xdg-open was not run
        std::optional<std::string> gio_arguments;
    };
    std::vector<Case> const cases = {
        {"a file", {"xdg-open"}, "/videos/clip one.mp4", false, 0, "", "/videos/clip one.mp4\n", std::nullopt},
        {"a link", {"xdg-open"}, "https://example.com/a?b=c", false, 0, "", "https://example.com/a?b=c\n",
         std::nullopt},
        {"its failure", {"xdg-open"}, "/videos/clip.mp4", false, 3, "xdg-open exited with status 3",
         "/videos/clip.mp4\n", std::nullopt},
        {"a reveal without gdbus opens the folder", {"xdg-open"}, "/videos/clip.mp4", true, 0, "", "/videos\n",
         std::nullopt},
        {"a target it would read as an option", {"xdg-open"}, "--help", false, 0,
         "xdg-open cannot open a target that begins with \"-\"", std::nullopt, std::nullopt},
        {"gio first when there", {"gio", "xdg-open"}, "/videos/clip.mp4", false, 0, "", std::nullopt,
         "open\n--\n/videos/clip.mp4\n"},
        {"neither", {}, "/videos/clip.mp4", false, 0, "No such file or directory", std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.about);
        test_env::TempDir bin;
        for (auto const& program : c.programs) write_fake_program(bin.path(), program);
        std::ofstream(bin / "status") << c.status << "\n";
        auto opener = tavrelin_core::make_system_opener(child_process::Environment({"PATH=" + bin.path().string()}));
        auto outcome = tavrelin_core::open_and_wait(*opener, {.target = c.target, .reveal = c.reveal});
        EXPECT_EQ(outcome ? std::string() : outcome.error(), c.outcome);
        EXPECT_EQ(arguments_of(bin / "xdg-open"), c.xdg_arguments);
        EXPECT_EQ(arguments_of(bin / "gio"), c.gio_arguments);
    }
}

}  // namespace

namespace {

// Reads the process id a script wrote, once it is there.
std::optional<pid_t> written_pid(std::filesystem::path const& file) {
    long pid = 0;
    auto written = [&] {
        std::ifstream in(file);
        return in >> pid && pid > 0;
    };
    if (!test_env::eventually(written, 30s, 10ms)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

// The answer comes from the opener's end, or, for one still running at the limit or at the quit,
// without it: such an opener is left running, never killed.
TEST(Opener, OpenAndWaitAnswersWithinItsLimitAndLeavesARunningOpenerAlone) {
    struct Case {
        OpenerScript script;
        bool cancelled;
        bool succeeds;
        int leaves;
    };
    Case const cases[] = {
        {OpenerScript::Succeed, false, true, 0},
        {OpenerScript::Fail, false, false, 0},
        {OpenerScript::NeverExit, false, true, 1},
        {OpenerScript::NeverExit, true, false, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.script) * 2 + c.cancelled);
        FakeOpener opener;
        opener.script(c.script);
        std::stop_source quit;
        if (c.cancelled) quit.request_stop();
        auto const start = std::chrono::steady_clock::now();
        auto opened = tavrelin_core::open_and_wait(opener, {.target = "/x", .reveal = false},
                                                   c.cancelled ? 10s : 100ms, quit.get_token());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(opened.has_value(), c.succeeds);
        if (c.cancelled) {
            EXPECT_EQ(opened.error(), tavrelin_core::kQuitting);
        }
        EXPECT_EQ(opener.leaves(), c.leaves);
        EXPECT_EQ(opener.kills(), 0);
    }
}

TEST(Opener, AGioThatNeverReturnsIsLeftRunningAfterTheLimitAndAtTheQuit) {
    for (bool quit_first : {false, true}) {
        SCOPED_TRACE(quit_first ? "quit" : "limit");
        test_env::TempDir dir;
        auto record = dir.path() / "gio.pid";
        {
            std::ofstream script(dir.path() / "gio");
            script << "#!/bin/sh\necho $$ > " << record.string() << "\nexec /bin/sleep 1000\n";
        }
        ::chmod((dir.path() / "gio").c_str(), 0755);
        child_process::Environment environment;
        environment.set("PATH", dir.path().string());
        auto opener = tavrelin_core::make_system_opener(environment);
        std::stop_source quit;
        std::jthread quitter;
        if (quit_first)
            quitter = std::jthread([&] {
                if (written_pid(record)) quit.request_stop();
            });
        auto opened = tavrelin_core::open_and_wait(*opener, {.target = "https://example.invalid/", .reveal = false},
                                                   quit_first ? 60s : 300ms, quit.get_token());
        quitter = {};
        EXPECT_EQ(opened.has_value(), !quit_first);
        auto pid = written_pid(record);
        ASSERT_TRUE(pid);
        EXPECT_TRUE(alive(*pid));  // the desktop's program: not ended by us
        ::kill(*pid, SIGKILL);     // collected by the thread it was left to
    }
}

// A reveal falls back to opening the folder only when the file manager's call fails; a file manager
// that takes the call and never answers holds the reveal to its caller's limit, which then kills
// it and fails, and no folder is opened.
TEST(Opener, ARevealOpensTheFolderWhenTheCallFailsButNotWhenItGoesUnanswered) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the call fails at once" : "the call is never answered");
        test_env::TempDir bin;
        write_fake_program(bin.path(), "gio");
        std::ofstream(bin / "status") << "0\n";
        auto record = bin.path() / "gdbus.pid";
        {
            std::ofstream script(bin / "gdbus");
            script << "#!/bin/sh\necho $$ > " << record.string() << "\n"
                   << (answers ? "exit 1\n" : "exec /bin/sleep 1000\n");
        }
        ::chmod((bin / "gdbus").c_str(), 0755);
        auto opener = tavrelin_core::make_system_opener(child_process::Environment({"PATH=" + bin.path().string()}));
        auto process = opener->start({.target = "/videos/clip.mp4", .reveal = true});
        ASSERT_TRUE(process.has_value());
        if (answers) {
            EXPECT_EQ(tavrelin_core::wait_bounded(**process, *tavrelin_core::steady_clock(), 60s, 10ms),
                      BoundedOutcome::Succeeded);
            EXPECT_EQ(arguments_of(bin / "gio"), "open\n--\n/videos\n");
            continue;
        }
        auto pid = written_pid(record);
        ASSERT_TRUE(pid);
        EXPECT_EQ(wait_on_manual_clock(**process), BoundedOutcome::TimedOut);
        EXPECT_FALSE(alive(*pid));
        EXPECT_EQ(arguments_of(bin / "gio"), std::nullopt);
    }
}
