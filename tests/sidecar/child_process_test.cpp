// The one spawner on real children: what a child gets (environment, descriptors, process group,
// signal handling, the program lookup) and that every child is collected, whichever way its owner
// lets it go. The reaper main collects only orphans, so a child of the test left uncollected
// would stay visible as a zombie.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "core/base/unique_fd.h"
#include "core/process/child_process.h"
#include "sidecar_test_support.h"
#include "tests/support/test_env.h"

using namespace sidecar_test;
using child_process::Child;
using child_process::NewProcessGroup;
using child_process::SearchPath;
using child_process::SpawnRequest;

namespace {

// The process is still there, running or as a zombie.
bool present(ProcessMark const& mark) {
    auto fields = proc_stat(mark.pid);
    return fields.size() >= 20 && fields[19] == mark.start;
}

bool zombie(ProcessMark const& mark) {
    auto fields = proc_stat(mark.pid);
    return fields.size() >= 20 && fields[19] == mark.start && fields[0] == "Z";
}

// `cat` reading a pipe: it runs until the pipe's write end is closed, then ends by itself.
struct Reader {
    Child child;
    // Declared after the child, so it closes first and a test that stops early does not leave the
    // child's drop waiting for input.
    child_process::Pipe input;
};

Reader start_reader(std::string program, SearchPath search, Environment const& environment,
                    NewProcessGroup group = NewProcessGroup::No, int stdout_fd = -1) {
    auto input = child_process::make_pipe().value();
    SpawnRequest request{
        .program = std::move(program),
        .args = {},
        .environment = &environment,
        .stdin_fd = input.read.get(),
        .stdout_fd = stdout_fd,
        .new_process_group = group,
        .search_path = search,
    };
    auto child = child_process::spawn(request).value();
    input.read.reset();
    return Reader{std::move(child), std::move(input)};
}

std::string status_field(pid_t pid, std::string const& name) {
    for (auto const& line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status")))
        if (line.starts_with(name + ":")) return std::string(tavrelin_core::trim_unicode(line.substr(name.size() + 1)));
    return {};
}

// Ends the reader through its input and collects it.
int finish(Reader& reader) {
    reader.input.write.reset();
    return reader.child.wait().value();
}

}  // namespace

TEST(ChildProcess, SeesExactlyTheGivenEnvironmentAndOnlyTheStandardStreams) {
    // Held open without close-on-exec, as a library might leave one, on a number of its own too.
    tavrelin_core::UniqueFd held(::open("/dev/null", O_RDONLY));
    ASSERT_GT(held.get(), 2);
    ASSERT_EQ(::dup2(held.get(), 100), 100);
    tavrelin_core::UniqueFd held_high(100);
    // Set in the live environment now: no child may see it.
    test_env::ScopedEnv live("PINUVA_LIVE_ONLY", "changed after start-up");

    struct Case {
        const char* what;
        std::string program;
        SearchPath search;
        std::vector<std::string> environment;
    };
    const Case cases[] = {
        {"a bare name found along the given PATH", "cat", SearchPath::Yes,
         {"PATH=/usr/bin:/bin", "PINUVA_GIVEN=a b\tc\nd", "EMPTY=", "NO_EQUALS_SIGN", "\xff\xfe=raw bytes",
          "PINUVA_GIVEN=a second one"}},
        {"a path and an empty environment", "/bin/cat", SearchPath::No, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto output = child_process::make_pipe().value();
        Environment environment(c.environment);
        auto reader = start_reader(c.program, c.search, environment, NewProcessGroup::No, output.write.get());
        pid_t pid = reader.child.pid();
        ASSERT_TRUE(program_started(pid));

        EXPECT_EQ(split_nul(read_file("/proc/" + std::to_string(pid) + "/environ")), c.environment);
        // The dynamic loader holds a descriptor of its own (fd 3) for a moment while the program
        // starts; a descriptor that leaked from this process would stay.
        auto numbers_of = [pid] {
            std::vector<int> numbers;
            for (auto const& [fd, target] : proc_fds(pid)) numbers.push_back(fd);
            return numbers;
        };
        EXPECT_TRUE(eventually([&] { return numbers_of() == std::vector<int>{0, 1, 2}; }, std::chrono::seconds(5)))
            << "descriptors: " << testing::PrintToString(numbers_of());
        auto fds = proc_fds(pid);
        EXPECT_EQ(fds[0], proc_fds(::getpid())[reader.input.write.get()]);
        EXPECT_EQ(fds[1], proc_fds(::getpid())[output.write.get()]);
        EXPECT_EQ(fds[2], "/dev/null");

        auto status = finish(reader);
        EXPECT_TRUE(child_process::exited_cleanly(status));
    }
}

TEST(ChildProcess, LooksAlongThePathOfItsEnvironmentOnlyWhenAsked) {
    test_env::TempDir folder;
    write_file(folder / "pinuva-path-only-tool", "#!/bin/sh\nexit 7\n");
    fs::permissions(folder / "pinuva-path-only-tool", fs::perms(0755));
    // The live PATH does not lead there; only the given environment does.
    Environment environment({"PATH=/nonexistent:" + folder.path().string()});

    SpawnRequest request{.program = "pinuva-path-only-tool", .args = {}, .environment = &environment};
    auto unsearched = child_process::spawn(request);
    ASSERT_FALSE(unsearched.has_value());
    EXPECT_EQ(unsearched.error(), tavrelin_core::os_error_text(ENOENT, tavrelin_core::OsErrorFormat::Plain));

    request.search_path = SearchPath::Yes;
    auto searched = child_process::spawn(request);
    ASSERT_TRUE(searched.has_value()) << searched.error();
    auto status = searched->wait().value();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ChildProcess, LeadsAProcessGroupOfItsOwnOnlyWhenAsked) {
    Environment environment;
    struct Case {
        NewProcessGroup group;
        bool leads;
    };
    for (auto const& c : {Case{NewProcessGroup::No, false}, Case{NewProcessGroup::Yes, true}}) {
        SCOPED_TRACE(c.leads ? "own group" : "the parent's group");
        auto reader = start_reader("/bin/cat", SearchPath::No, environment, c.group);
        pid_t pid = reader.child.pid();
        EXPECT_EQ(reader.child.leads_group(), c.leads);
        auto fields = proc_stat(pid);
        ASSERT_GE(fields.size(), 3u);
        EXPECT_EQ(std::stoi(fields[2]), c.leads ? pid : ::getpgrp());
        EXPECT_EQ(reader.child.signal_group(0).has_value(), c.leads);
        finish(reader);
    }
}

TEST(ChildProcess, StartsWithDefaultSignalHandlingWhateverThisProcessBlocksOrIgnores) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previous_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
    auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
    auto previous_hup = ::signal(SIGHUP, SIG_IGN);

    Environment environment;
    auto reader = start_reader("/bin/cat", SearchPath::No, environment);

    ::signal(SIGHUP, previous_hup);
    ::signal(SIGPIPE, previous_pipe);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

    ASSERT_TRUE(program_started(reader.child.pid()));
    EXPECT_EQ(status_field(reader.child.pid(), "SigBlk"), "0000000000000000");
    // Signals 32 and 33 belong to the C library's threads; it leaves them ignored in a spawned child.
    auto ignored = std::stoull(status_field(reader.child.pid(), "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << status_field(reader.child.pid(), "SigIgn");
    finish(reader);
}

TEST(ChildProcess, WaitAnswersTheExitStatusAndKeepsIt) {
    Environment environment;
    SpawnRequest request{.program = "/bin/sh", .args = {"-c", "exit 3"}, .environment = &environment};
    auto child = child_process::spawn(request).value();
    auto mark = ProcessMark::of(child.pid());
    auto status = child.wait().value();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(child.wait().value(), status);
    EXPECT_EQ(child.try_wait().value(), status);
    if (mark) {
        EXPECT_FALSE(present(*mark));
    }
}

// The watch is told the child's end, late or at once, by exit or by a signal, with the status the
// owner's wait then gives; the child stays uncollected (a zombie) for its owner until then.
TEST(ChildProcess, AnExitWatchIsToldTheEndAndLeavesTheChildToItsOwner) {
    struct Case {
        char const* script;
        bool killed;  // the test kills it
        int status;   // as waitpid gives it
    };
    Case const cases[] = {
        {"exit 3", false, 3 << 8},
        {"sleep 0.3; exit 0", false, 0},
        {"exec sleep 1000", true, SIGKILL},
    };
    Environment environment;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        SpawnRequest request{.program = "/bin/sh", .args = {"-c", c.script}, .environment = &environment};
        auto child = child_process::spawn(request).value();
        auto mark = ProcessMark::of(child.pid());
        auto told = std::make_shared<std::atomic<int>>(-1);
        ASSERT_TRUE(child_process::watch_exit(child, [told](int status) { told->store(status); }).has_value());
        if (c.killed) {
            ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        }
        ASSERT_TRUE(test_env::eventually([&] { return told->load() != -1; }, std::chrono::seconds(10)));
        EXPECT_EQ(told->load(), c.status);
        if (mark) {
            EXPECT_TRUE(zombie(*mark)) << "collected by the watch";
        }
        EXPECT_EQ(child.wait().value(), c.status);
        if (mark) {
            EXPECT_FALSE(present(*mark));
        }
    }
}

TEST(ChildProcess, NoZombieIsLeftWhenTheChildValueGoesAway) {
    Environment environment;
    test_env::TempDir folder;
    auto grandchild_file = folder / "grandchild";
    SpawnRequest quick{.program = "/bin/sh", .args = {"-c", "exit 0"}, .environment = &environment};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        NewProcessGroup group;
        // Lets go of the child; `mark` is the child as first seen.
        std::function<void(Child, ProcessMark const& mark)> let_go;
    };
    const Case cases[] = {
        {"exited by itself, then dropped", {"-c", "exit 0"}, NewProcessGroup::No, [](Child, ProcessMark const&) {}},
        {"exited by itself, then replaced", {"-c", "exit 0"}, NewProcessGroup::No,
         [&](Child child, ProcessMark const& mark) {
             child = child_process::spawn(quick).value();
             EXPECT_FALSE(present(mark));  // collected by the assignment, before this value goes away
         }},
        {"killed through its process group, then dropped",
         {"-c", "sleep 1000 & echo $! > '" + grandchild_file.string() + "'; wait"}, NewProcessGroup::Yes,
         [](Child child, ProcessMark const&) {
             if (!child.signal_group(SIGKILL)) {
                 ADD_FAILURE() << "the group could not be signalled";
                 ::kill(child.pid(), SIGKILL);  // so that dropping it below does not wait forever
             }
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(grandchild_file);
        SpawnRequest request{.program = "/bin/sh", .args = c.args, .environment = &environment,
                             .new_process_group = c.group};
        auto child = child_process::spawn(request).value();
        auto mark = ProcessMark::of(child.pid());
        ASSERT_TRUE(mark.has_value());
        std::optional<ProcessMark> grandchild;
        if (c.group == NewProcessGroup::Yes) {
            ASSERT_TRUE(eventually([&] { return !read_file(grandchild_file).empty(); }));
            grandchild = ProcessMark::of(static_cast<pid_t>(std::stol(read_file(grandchild_file))));
            ASSERT_TRUE(grandchild.has_value());
        } else {
            // Ended but not collected: only its owner can collect it.
            ASSERT_TRUE(eventually([&] { return zombie(*mark); }));
        }
        c.let_go(std::move(child), *mark);
        EXPECT_EQ(child.pid(), -1);
        // Collected when the value went away, not some time later.
        EXPECT_FALSE(present(*mark));
        // The group's other member was killed too (and, orphaned, collected by the reaper main).
        if (grandchild) {
            EXPECT_TRUE(eventually([&] { return !present(*grandchild); }));
        }
    }
}

TEST(ChildProcess, ADetachedChildIsCollectedByTheReaperWithoutTheOwnerWaiting) {
    Environment environment;
    SpawnRequest request{.program = "/bin/sleep", .args = {"1000"}, .environment = &environment,
                         .new_process_group = NewProcessGroup::Yes};
    auto child = child_process::spawn(request).value();
    pid_t pid = child.pid();
    auto mark = ProcessMark::of(pid);
    ASSERT_TRUE(mark.has_value());
    std::move(child).detach_to_reaper();  // returns while the child still runs
    EXPECT_EQ(child.pid(), -1);
    EXPECT_TRUE(mark->running());
    ::kill(-pid, SIGKILL);
    // This process, its parent, never waits for it; only the reaper can take the zombie away.
    EXPECT_TRUE(eventually([&] { return !present(*mark); }));
}

// With this process as the child subreaper (as the program is), a member of a detached leader's
// group that outlived the leader is re-parented here; the reaper collects it too once it ends.
TEST(ChildProcess, TheReaperAlsoCollectsOrphansOfADetachedLeadersGroup) {
    ASSERT_TRUE(child_process::become_child_subreaper().has_value());
    Environment const environment = Environment::from_process();
    auto output = child_process::make_pipe().value();
    // The leader starts a member in its group, names it, and becomes a sleeper that never waits.
    SpawnRequest request{.program = "/bin/sh", .args = {"-c", "sleep 1000 & echo $!; exec sleep 1001"},
                         .environment = &environment, .stdout_fd = output.write.get(),
                         .new_process_group = NewProcessGroup::Yes};
    auto leader = child_process::spawn(request).value();
    output.write.reset();
    std::string printed;
    char buffer[64];
    for (ssize_t got; printed.find('\n') == std::string::npos && (got = ::read(output.read.get(), buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(got));
    auto member = ProcessMark::of(*pid_after(printed, ""));
    ASSERT_TRUE(member);
    EXPECT_EQ(::getpgid(member->pid), leader.pid());

    // The leader ends alone; its member is this process's now, and then ends too.
    ::kill(leader.pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return proc_stat(member->pid).size() >= 2 && proc_stat(member->pid)[1] == std::to_string(::getpid()); }));
    ::kill(member->pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return zombie(*member); }));
    std::move(leader).detach_to_reaper();
    EXPECT_TRUE(eventually([&] { return !present(*member); }));
}

// A tool that leaves a process behind holding its output pipes is awaited to its own exit: what it
// wrote is kept, and the process it left is still running when the run returns.
TEST(ChildProcess, AToolIsAwaitedToItsExitNotToTheEndOfItsPipes) {
    Environment const environment = Environment::from_process();
    std::optional<tavrelin_core::Result<child_process::ToolOutput>> run;
    std::atomic<bool> done = false;
    std::jthread runner([&] {
        run = child_process::run_tool("/bin/sh", {"-c", "sleep 1000 & echo $!; echo done >&2"}, environment, true);
        done = true;
    });
    // With the pipes held, a reader that waits for their end never returns; the held process is
    // then ended here so the test fails instead of hanging.
    bool returned = eventually([&] { return done.load(); });
    if (!returned) {
        auto table = process_group::read_process_table().value_or(process_group::ProcessSnapshot{});
        for (auto const& entry : table)
            if (entry.ppid == static_cast<std::uint32_t>(::getpid()) || entry.pgid == static_cast<std::uint32_t>(::getpgid(0)))
                if (proc_cmdline(static_cast<pid_t>(entry.pid)) == std::vector<std::string>{"sleep", "1000"})
                    ::kill(static_cast<pid_t>(entry.pid), SIGKILL);
    }
    runner.join();
    ASSERT_TRUE(returned);
    ASSERT_TRUE(run->has_value()) << run->error();
    auto const& output = **run;
    EXPECT_TRUE(child_process::exited_cleanly(output.status));
    EXPECT_EQ(output.err, "done\n");
    auto const listed = pid_after(output.out, "");
    ASSERT_TRUE(listed);
    auto sleeper = ProcessMark::of(*listed);
    ASSERT_TRUE(sleeper);
    EXPECT_TRUE(sleeper->running());
    ::kill(sleeper->pid, SIGKILL);
}

// A cancelled run (the program's quit) ends the tool and all of its group, even when they ignore
// TERM, and answers at once; with or without captured output.
TEST(ChildProcess, ACancelledToolRunEndsTheToolsWholeGroup) {
    Environment const environment = Environment::from_process();
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "captured" : "not captured");
        test_env::TempDir dir;
        auto record = (dir.path() / "pids").string();
        std::stop_source cancel;
        std::optional<tavrelin_core::Result<child_process::ToolOutput>> run;
        std::jthread runner([&] {
            run = child_process::run_tool(
                "/bin/sh", {"-c", "trap '' TERM; sleep 1000 & (echo $$; echo $!) > " + record + ".part; mv " + record + ".part " + record + "; wait"},
                environment, capture, cancel.get_token());
        });
        std::vector<ProcessMark> marks;
        ASSERT_TRUE(eventually([&] {
            auto text = tavrelin_core::read_file(record);
            if (!text) return false;
            auto pids = lines_of(*text);
            if (pids.size() != 2) return false;
            for (auto const& pid : pids)
                if (auto mark = ProcessMark::of(static_cast<pid_t>(std::stol(pid)))) marks.push_back(*mark);
            return true;
        }));
        ASSERT_EQ(marks.size(), 2u);
        auto const start = std::chrono::steady_clock::now();
        cancel.request_stop();
        runner.join();
        auto const took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(10));  // TERM, then KILL after 250 ms
        ASSERT_TRUE(run.has_value());
        ASSERT_FALSE(run->has_value());
        EXPECT_EQ(run->error(), tavrelin_core::kQuitting);
        for (auto const& mark : marks) EXPECT_TRUE(eventually([&] { return !mark.running(); })) << mark.pid;
    }
}

// Each captured stream keeps its last bytes up to the bound, whatever the tool writes.
TEST(ChildProcess, CapturedOutputKeepsItsEndWithinTheBound) {
    Environment const environment = Environment::from_process();
    auto const limit = child_process::kToolOutputLimit;
    struct Case {
        const char* what;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"well under the bound", 1000},
        {"just under the bound", limit - 4},
        {"one and a half times the bound", limit + limit / 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const count = std::to_string(c.bytes);
        auto script = "head -c " + count + " /dev/zero | tr '\\0' o; printf OUT; head -c " + count +
                      " /dev/zero | tr '\\0' e >&2; printf ERR >&2";
        auto run = child_process::run_tool("/bin/sh", {"-c", script}, environment, true);
        ASSERT_TRUE(run.has_value()) << run.error();
        auto const kept = std::min(c.bytes + 3, limit);
        EXPECT_EQ(run->out.size(), kept);
        EXPECT_EQ(run->err.size(), kept);
        EXPECT_TRUE(run->out.ends_with(std::string(16, 'o') + "OUT"));
        EXPECT_TRUE(run->err.ends_with(std::string(16, 'e') + "ERR"));
        EXPECT_EQ(run->out.find_first_not_of('o'), kept - 3);
    }
}
