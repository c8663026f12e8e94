// The process table reader, environments as data, path components, and the stop sequence's
// bookkeeping against a real stand-in with recorded (or failing) ps and kill runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "sidecar_test_support.h"

using namespace sidecar_test;
using process_group::ProcessIdentity;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Each case runs parse_process_table on raw listing text. A case with an expected table must parse
// to exactly that table. A case without one must fail with the shared message. A good line is
// three ids (pid, parent, group) followed by five words. The parser joins those five words with
// single spaces into the start text, so the doubled space in "Jan  5" comes back as one.
TEST(ProcessTable, ReadsEightWordLinesAndRefusesEverythingElse) {
    struct Case {
        const char* what;
        std::string text;
        // An empty optional marks a case whose whole parse must fail; there is no partial table to
        // compare.
        std::optional<std::vector<ProcessIdentity>> expected;  // none: "invalid process identity"
    };
    // The cases show how lines are split and which ids pass. A missing final newline and a
    // trailing CR are accepted, and tabs count as separators. Ids may carry a leading plus and go
    // up to 4294967295, while 4294967296, a minus sign, letters or a bare plus are refused. Empty
    // output is an empty table, not an error. An empty or short line anywhere fails the entire
    // table rather than being skipped.
    const Case cases[] = {
        {"empty output", "", std::vector<ProcessIdentity>{}},
        {"two lines, final line end",
         "    1     0     1 Sun Dec 13 13:25:28 2026\n  812   1   812 Mon Jan  5 09:01:02 2026\n",
         std::vector<ProcessIdentity>{{1, 0, 1, "Sun Dec 13 13:25:28 2026"}, {812, 1, 812, "Mon Jan 5 09:01:02 2026"}}},
        {"no final line end, CRLF", "7 1 7 Tue Feb 3 10:00:00 2026\r\n8 7 7 Tue Feb 3 10:00:01 2026",
         std::vector<ProcessIdentity>{{7, 1, 7, "Tue Feb 3 10:00:00 2026"}, {8, 7, 7, "Tue Feb 3 10:00:01 2026"}}},
        {"plus sign and the largest id", "+12 +0 4294967295 Wed Mar 4 11:00:00 2026\n",
         std::vector<ProcessIdentity>{{12, 0, 4294967295u, "Wed Mar 4 11:00:00 2026"}}},
        {"tabs between words", "5\t1\t5\tThu Apr 2 08:00:00 2026\n",
         std::vector<ProcessIdentity>{{5, 1, 5, "Thu Apr 2 08:00:00 2026"}}},
        {"seven words", "5 1 5 Thu Apr 2 08:00:00\n", std::nullopt},
        {"nine words", "5 1 5 Thu Apr 2 08:00:00 2026 x\n", std::nullopt},
        {"negative id", "-1 1 5 Thu Apr 2 08:00:00 2026\n", std::nullopt},
        {"non-numeric id", "abc 1 5 Thu Apr 2 08:00:00 2026\n", std::nullopt},
        {"id beyond 32 bits", "4294967296 1 5 Thu Apr 2 08:00:00 2026\n", std::nullopt},
        {"a lone plus", "+ 1 5 Thu Apr 2 08:00:00 2026\n", std::nullopt},
        {"an empty line among good ones", "5 1 5 Thu Apr 2 08:00:00 2026\n\n6 1 5 Thu Apr 2 08:00:00 2026\n",
         std::nullopt},
        {"one bad line fails the table", "5 1 5 Thu Apr 2 08:00:00 2026\n6 1 5 Thu\n", std::nullopt},
    };
    // SCOPED_TRACE tags any failure inside the loop with the case label, since every case shares
    // the same assertions.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = process_group::parse_process_table(c.text);
        if (c.expected) {
            // On an unexpected failure the parser's error text is streamed out so the broken case
            // can be diagnosed.
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(*parsed, *c.expected);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), "invalid process identity");
        }
    }
}

// parse_proc_stat reads one /proc/<pid>/stat line. It returns an identity that also carries the
// session and a zombie flag, or nothing when the line does not fit.
TEST(ProcessTable, ReadsProcStatLinesAndRefusesOtherForms) {
    // Fields after the command: state ppid pgrp session, 15 more, then the start time (20th).
    auto stat = [](std::string head, std::string state, std::string start) {
        // Every built line has parent 1, group 812 and session 812, so only the head, the state
        // and the start time differ between cases. The start time lands in the twentieth field
        // after the command.
        return head + " " + state + " 1 812 812 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + start +
               " 1000 200 18446744073709551615\n";
    };
    struct Case {
        const char* what;
        std::string text;
        std::optional<ProcessIdentity> expected;
    };
    // "(a) (b c)" still yields parent 1 and group 812, so the command is taken to run up to the
    // last ')'. Only state "Z" sets the zombie flag. A line without parentheses, a short line, or
    // a non-numeric pid or start time yields no identity.
    const Case cases[] = {
        {"plain", stat("812 (fwh)", "S", "12345"), ProcessIdentity{812, 1, 812, "12345", 812, false}},
        {"a command with spaces and parentheses", stat("9 (a) (b c)", "R", "7"), ProcessIdentity{9, 1, 812, "7", 812, false}},
        {"a zombie", stat("10 (fwh)", "Z", "8"), ProcessIdentity{10, 1, 812, "8", 812, true}},
        {"no command", "812 S 1 812 812\n", std::nullopt},
        {"too few fields", "812 (fwh) S 1 812 812 0\n", std::nullopt},
        {"a start time that is not a number", stat("812 (fwh)", "S", "x1"), std::nullopt},
        {"a process id that is not a number", stat("8x (fwh)", "S", "1"), std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole optional is compared, so a refused line must give an empty result; no error
        // text is involved here.
        EXPECT_EQ(process_group::parse_proc_stat(c.text), c.expected);
    }
}

// Reads the live table and checks this test process's own entry against the kernel's answers. The
// started field must equal ProcessMark's start, which is field [19] of /proc/<pid>/stat. So for a
// real process the start is the clock-tick count, not the ps date text.
TEST(ProcessTable, TheRealTableShowsThisProcessAndItsChildren) {
    auto snapshot = process_group::read_process_table();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    std::optional<ProcessIdentity> self;
    for (auto const& entry : *snapshot)
        if (entry.pid == static_cast<std::uint32_t>(::getpid())) self = entry;
    // Asserting here stops the test before the optional is dereferenced below.
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ppid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(self->pgid, static_cast<std::uint32_t>(::getpgid(0)));
    EXPECT_EQ(self->session, static_cast<std::uint32_t>(::getsid(0)));
    EXPECT_FALSE(self->zombie);
    EXPECT_EQ(self->started, ProcessMark::of(::getpid())->start);
}

// emulate_kill_tool takes kill(1)-style arguments: a signal word, an optional "--", then a target,
// where a leading minus on the target means a process group. It reports failure as a non-zero
// status rather than as an error. The service is launched ignoring both end of input and TERM, so
// it survives every case.
TEST(ProcessTable, KillTakesTheToolsArgumentsAndReportsAMissingTarget) {
    Sandbox sandbox;
    auto launch = sandbox.launch({{"FWH_TEST_IGNORE_EOF", "1"}, {"FWH_TEST_IGNORE_TERM", "1"}});
    ASSERT_TRUE(launch.process);
    // The listening line is awaited first, so that the signals are sent to a service that is
    // already up.
    ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));
    auto const pid = std::to_string(launch.process->pid());
    process_group::ProcessTools tools;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool sent;
    };
    // "-0" only probes whether the target exists. HUP is not accepted, the huge pid and group ids
    // name nothing, and an argument list with no target is refused; each of these gives a
    // non-clean status.
    const Case cases[] = {
        {"probe of the group", {"-0", "--", "-" + pid}, true},
        {"TERM to the process (ignored)", {"-TERM", pid}, true},
        {"TERM to the group (ignored)", {"-TERM", "--", "-" + pid}, true},
        {"an unknown signal", {"-HUP", pid}, false},
        {"no such process", {"-0", "4000000000"}, false},
        {"no such group", {"-0", "--", "-4000000"}, false},
        {"no target", {"-0"}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Even refused cases return a value, which is why the test asserts has_value and only then
        // checks the status.
        auto status = tools.emulate_kill_tool(c.args);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(child_process::exited_cleanly(*status), c.sent);
    }
    // The process being alive after three TERMs, together with the logged "ignored" line, shows
    // the TERMs were delivered and handled rather than lost.
    EXPECT_TRUE(ProcessMark::of(launch.process->pid())->running());
    EXPECT_TRUE(eventually([&] { return sandbox.log_contains("fwh: SIGTERM received, ignored\n"); }));
    // Only KILL to the whole group can end this service, since it ignores TERM and end of input.
    // stop() afterwards collects it.
    ASSERT_TRUE(tools.emulate_kill_tool({"-KILL", "--", "-" + pid}).has_value());
    EXPECT_TRUE(launch.process->stop().has_value());
}

// get returns the value of the first entry with that exact name. "B=" gives an empty string, while
// "C" (no '=') and a missing name both give nothing. set rewrites the first copy in place, drops
// later duplicates ("A=2" vanishes) and appends new names at the end. remove matches the full
// name, so removing "AB" leaves "A" untouched.
TEST(Environment, SetReplacesInPlaceRemoveDropsEveryCopy) {
    child_process::Environment environment({"A=1", "B=", "A=2", "C", "AB=3"});
    EXPECT_EQ(environment.get("A"), "1");
    EXPECT_EQ(environment.get("B"), "");
    EXPECT_EQ(environment.get("C"), std::nullopt);  // an entry without "=" has no value
    EXPECT_EQ(environment.get("D"), std::nullopt);
    environment.set("A", "x");
    environment.set("D", "4");
    EXPECT_EQ(environment.entries(), (std::vector<std::string>{"A=x", "B=", "C", "AB=3", "D=4"}));
    environment.remove("AB");
    environment.remove("B");
    EXPECT_EQ(environment.entries(), (std::vector<std::string>{"A=x", "C", "D=4"}));
}

// Empty segments and inner "." segments are not counted ("a//b/./c" gives 3), and a trailing slash
// adds nothing. A leading "/" or "." counts as one, so "fwh" gives 1 while "./fwh" and "/fwh" give
// 2. That difference is what separates a bare name from a path.
TEST(PathComponents, CountsAsTheRestartCheckNeeds) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"", 0},      {"fwh", 1},   {"fwh/", 1},      {"./fwh", 2},  {"/fwh", 2},
        {"/", 1},     {"a/b", 2},   {"a//b/./c", 3},  {".", 1},      {"../fwh", 2},
    };
    for (auto const& [path, count] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(sidecar_process::path_component_count(path), count);
    }
}

// A service that exits on end of input is stopped by closing its standard input alone, and it
// exits with status 0. A second stop on the finished service runs neither ps nor kill.
TEST(Stop, AServiceThatExitsOnEofGetsNoSignalAndASecondStopRunsNoTool) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto launch = sandbox.launch({}, tools);
    ASSERT_TRUE(launch.process) << launch.spawn_error.value_or("");
    auto& service = *launch.process;
    ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));

    auto stopped = service.stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_TRUE(service.stopped());
    EXPECT_TRUE(service.exited());
    EXPECT_FALSE(service.stdin_open());
    ASSERT_TRUE(service.exit_status().has_value());
    EXPECT_TRUE(WIFEXITED(*service.exit_status()));
    EXPECT_EQ(WEXITSTATUS(*service.exit_status()), 0);
    // Not a signal, not even a probe of the group: once the service is gone its group id is not ours.
    EXPECT_TRUE(tools->kills().empty());
    EXPECT_TRUE(sandbox.log_contains("fwh: standard input closed\n"));

    // The ps run count is taken before the second stop, so any snapshot that stop made would show
    // as a higher count.
    auto runs = tools->ps_runs();
    EXPECT_TRUE(service.stop().has_value());
    EXPECT_EQ(tools->ps_runs(), runs);
    EXPECT_TRUE(tools->kills().empty());
}

// A snapshot can fail in two ways: fail_ps(-1) makes every snapshot fail, or a seven-word listing
// fails to parse. Either way stop() returns that error and stopped() stays false. Standard input
// is still closed, and the service is still collected, so the next stop can succeed.
TEST(Stop, AFailedSnapshotStillClosesThePipeAndReturnsTheFirstError) {
    const std::pair<const char*, std::string> cases[] = {
        {"ps fails", "could not inspect sidecar descendants"},
        {"ps prints seven words", "invalid process identity"},
    };
    for (auto const& [what, message] : cases) {
        SCOPED_TRACE(what);
        Sandbox sandbox;
        auto tools = std::make_shared<RecordingTools>();
        auto launch = sandbox.launch({}, tools);
        ASSERT_TRUE(launch.process);
        // The case is chosen by its expected message. The ps-failure case makes snapshots fail,
        // and the other feeds a line one word short.
        if (message.starts_with("could")) tools->fail_ps(-1);
        else tools->replace_ps_output("1 0 1 Sun Dec 13 13:25:28\n");

        auto stopped = launch.process->stop();
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error(), message);
        EXPECT_FALSE(launch.process->stopped());
        EXPECT_FALSE(launch.process->stdin_open());
        // The service saw the end of its input and was collected by the fallback's polling.
        EXPECT_TRUE(launch.process->exited());
        EXPECT_TRUE(sandbox.log_contains("fwh: standard input closed\n"));

        // Once ps works again, the next stop runs the whole sequence and succeeds.
        tools->fail_ps(0);
        tools->use_real_ps();
        EXPECT_TRUE(launch.process->stop().has_value());
        EXPECT_TRUE(launch.process->stopped());
    }
}

// Destroying the process object runs a stop. With every snapshot failing, that stop fails, and the
// destructor reports it as a single stderr line naming the pid and the error.
TEST(Stop, DroppingAServiceWhoseStopFailsWritesExactlyOneLine) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto launch = sandbox.launch({}, tools);
    ASSERT_TRUE(launch.process);
    auto pid = launch.process->pid();
    tools->fail_ps(-1);
    // Capture must start before reset(), because the line is written during destruction.
    CaptureStderr();
    launch.process.reset();
    EXPECT_EQ(GetCapturedStderr(),
              "[tavrelin] could not stop sidecar " + std::to_string(pid) + ": could not inspect sidecar descendants\n");
}

// A recorded descendant is known by its pid together with its start text. When the same pid
// reappears with a different start, it is treated as a different process: not live, not signalled
// and not recorded.
TEST(Stop, ARecordedDescendantWhoseIdWasReusedIsNeverSignalledNorAlive) {
    Sandbox sandbox;
    auto tools = std::make_shared<RecordingTools>();
    auto launch = sandbox.launch({}, tools);
    ASSERT_TRUE(launch.process);
    auto& service = *launch.process;
    auto const pid = std::to_string(service.pid());

    // A child of the service, seen once ...
    tools->replace_ps_output(pid + " 1 " + pid + " Sun Dec 13 13:25:28 2026\n" + "4000001 " + pid + " " + pid +
                             " Sun Dec 13 13:25:29 2026\n");
    // The listing's first line is the service itself (parent 1), so only the process whose parent
    // is the service is recorded, giving one descendant.
    ASSERT_TRUE(service.capture_descendants().has_value());
    ASSERT_EQ(service.descendants().size(), 1u);
    EXPECT_EQ(service.descendants()[0].pid, 4000001u);

    // ... and later its id on an unrelated process that started at another time.
    std::string reused = "4000001 1 4000001 Sun Dec 13 14:00:00 2026\n";
    tools->replace_ps_output(pid + " 1 " + pid + " Sun Dec 13 13:25:28 2026\n" + reused);
    auto snapshot = service.process_snapshot();
    ASSERT_TRUE(snapshot.has_value());
    // The reused pid has another start text, so it does not match the record and is not counted as
    // live.
    EXPECT_TRUE(service.live_descendants(*snapshot).empty());
    // TERM goes only to live recorded descendants. None are live here, so no kill run happens at
    // all.
    ASSERT_TRUE(service.signal_descendants("-TERM").has_value());
    EXPECT_TRUE(tools->kills().empty());
    ASSERT_TRUE(service.capture_descendants().has_value());
    EXPECT_EQ(service.descendants().size(), 1u);  // the stranger is not recorded either

    // The real table is restored so that the final stop works on the actual processes and ends the
    // service.
    tools->use_real_ps();
    EXPECT_TRUE(service.stop().has_value());
}
