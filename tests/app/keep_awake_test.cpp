#include "src/app/command_table.h"
#include "src/system/keep_awake.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/base/unique_fd.h"
#include "core/fs/atomic_file.h"
#include "core/process/child_process.h"
#include "core/runtime/runtime.h"
#include "invoke_support.h"
#include "tests/support/test_env.h"

using shell::Json;
using test_support::call;

using test_env::TempDir;
using test_env::ScopedEnv;

namespace {



// A stand-in inhibitor on the search path of environment(): counts its starts, then stays until
// killed (leaving a child in its group), fails at once, or stays a while (past the first look) and
// then refuses as the real tool does after a policy check, or ends cleanly.
struct FakeInhibitor {
    enum class Behaviour { Stays, FailsAtOnce, FailsLater, EndsCleanlyLater };
    TempDir dir;
    explicit FakeInhibitor(bool fails) : FakeInhibitor(fails ? Behaviour::FailsAtOnce : Behaviour::Stays) {}
    explicit FakeInhibitor(Behaviour behaviour) {
        auto script = dir.path() / "systemd-inhibit";
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "echo $$ > '" << (dir.path() / "leader").string() << "'\n"
            << "echo start >> '" << (dir.path() / "starts").string() << "'\n";
        if (behaviour == Behaviour::FailsAtOnce) out << "exit 1\n";
        if (behaviour == Behaviour::FailsLater) out << "sleep 1\necho 'Failed to inhibit: Access denied' >&2\nexit 1\n";
        if (behaviour == Behaviour::EndsCleanlyLater) out << "sleep 1\nexit 0\n";
        out << "sleep 1000 &\necho $! > '" << (dir.path() / "child").string() << "'\nwait\n";
        out.close();
        std::filesystem::permissions(script, std::filesystem::perms(0755));
    }
    // The program's start-up environment with this folder first on the search path.
    child_process::Environment environment() const {
        auto environment = child_process::startup_environment();
        environment.set("PATH", dir.path().string() + ":" + std::string(environment.get("PATH").value_or("/usr/bin:/bin")));
        return environment;
    }
    int starts() const {
        std::ifstream in(dir.path() / "starts");
        int count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }
    // The tool's own process id, once it has run that far.
    pid_t leader() const { return written_pid(dir.path() / "leader"); }
    // The child it left in its group, once started.
    pid_t child() const { return written_pid(dir.path() / "child"); }

private:
    static pid_t written_pid(std::filesystem::path const& file) {
        pid_t pid = 0;
        (void)test_env::eventually([&] { return static_cast<bool>(std::ifstream(file) >> pid) && pid > 0; },
                                   std::chrono::seconds(10), std::chrono::milliseconds(10));
        return pid;
    }
};

// Gone or a zombie: the process no longer runs.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool ends_soon(pid_t pid) {
    return test_env::eventually([pid] { return ended(pid); }, std::chrono::seconds(10), std::chrono::milliseconds(10));
}

std::vector<std::string> split_nul(std::string const& bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(bytes.substr(start, end - start));
    return parts;
}

std::string proc_file(pid_t pid, std::string const& name) {
    return tavrelin_core::read_file("/proc/" + std::to_string(pid) + "/" + name).value_or("");
}

// The descriptor numbers a process holds, ascending.
std::vector<int> open_fds(pid_t pid) {
    std::vector<int> fds;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        fds.push_back(std::stoi(entry.path().filename().string()));
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Collected: not even a zombie is left.
bool collected_soon(pid_t pid) {
    return test_env::eventually([pid] { return proc_file(pid, "stat").empty(); }, std::chrono::seconds(10),
                                std::chrono::milliseconds(10));
}

}  // namespace

TEST(KeepAwake, StartsOnceAndEndsItsWholeProcessGroupWhenTurnedOff) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // so the tool's own child can be seen ending
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", (state.path() / "missing" / "state").string());
    FakeInhibitor tool(false);
    shell::FakeApp app;
    app.state().manage(std::make_shared<keep_awake::KeepAwake>(tool.environment()));

    EXPECT_EQ(call(app, "set_keep_awake", {{"enabled", true}}).value, Json(true));
    EXPECT_EQ(call(app, "set_keep_awake", {{"enabled", true}}).value, Json(true));
    EXPECT_EQ(tool.starts(), 1);
    EXPECT_EQ(call(app, "get_keep_awake").value, Json(true));
    auto file = state.path() / "missing" / "state" / "desktop.json";
    EXPECT_EQ(tavrelin_core::read_file(file).value(), R"({"keep_awake":true})");
    pid_t child = tool.child();
    ASSERT_GT(child, 0);
    EXPECT_FALSE(ended(child));

    EXPECT_EQ(call(app, "set_keep_awake", {{"enabled", false}}).value, Json(false));
    EXPECT_TRUE(ends_soon(child));
    EXPECT_EQ(call(app, "get_keep_awake").value, Json(false));
    EXPECT_EQ(tavrelin_core::read_file(file).value(), R"({"keep_awake":false})");
}

namespace {

// One reply and the thread that gave it.
struct Answer {
    std::mutex mutex;
    std::optional<shell::Reply> reply;
    std::thread::id thread;
    bool given() {
        std::lock_guard lock(mutex);
        return reply.has_value();
    }
};

class AnswerSink final : public shell::ReplySink {
public:
    explicit AnswerSink(std::shared_ptr<Answer> answer) : m_answer(std::move(answer)) {}
    void deliver(shell::Reply reply) override {
        std::lock_guard lock(m_answer->mutex);
        m_answer->reply = std::move(reply);
        m_answer->thread = std::this_thread::get_id();
    }

private:
    std::shared_ptr<Answer> m_answer;
};

std::shared_ptr<Answer> dispatch(shell::FakeApp& app, std::string name, Json args = Json::object()) {
    auto answer = std::make_shared<Answer>();
    shell::Invocation inv;
    inv.name = std::move(name);
    inv.args = std::move(args);
    inv.caller = {"main", test_support::kAppOrigin, "main"};
    inv.app = &app;
    inv.reply = shell::ReplyHandle(std::make_unique<AnswerSink>(answer));
    EXPECT_TRUE(commands::dispatch_command(inv));
    return answer;
}

}  // namespace

// The switch holds its queue's turn and the state's lock while the tool settles. A read sent
// meanwhile neither waits on the dispatching thread nor answers before the switch: it takes its
// turn on the pool and sees the change. With the switch idle a read answers inside the dispatch.
TEST(KeepAwake, AReadWaitsItsTurnBehindASwitchOffTheDispatchingThreadAndAnswersAtOnceWhenIdle) {
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", (state.path() / "state").string());
    FakeInhibitor tool(false);
    shell::FakeApp app(std::make_unique<tavrelin_core::Runtime>(2));
    app.state().manage(std::make_shared<keep_awake::KeepAwake>(tool.environment()));
    auto const here = std::this_thread::get_id();

    auto idle = dispatch(app, "get_keep_awake");
    ASSERT_TRUE(idle->given()) << "an idle read crossed to the pool";
    EXPECT_EQ(idle->thread, here);
    EXPECT_EQ(idle->reply->value, Json(false));

    for (bool const on : {true, false}) {
        SCOPED_TRACE(on);
        auto const sent = std::chrono::steady_clock::now();
        auto change = dispatch(app, "set_keep_awake", {{"enabled", on}});
        auto read = dispatch(app, "get_keep_awake");
        auto const dispatched = std::chrono::steady_clock::now() - sent;
        // Turning it on settles for kSettle on the pool; neither dispatch waited for that.
        if (on) {
            EXPECT_LT(dispatched, keep_awake::kSettle / 2);
            EXPECT_FALSE(read->given()) << "the read answered before the switch queued in front of it";
        }
        ASSERT_TRUE(test_env::eventually([&] { return change->given() && read->given(); }));
        EXPECT_EQ(change->reply->value, Json(on));
        EXPECT_EQ(read->reply->value, Json(on));
        if (on) {
            EXPECT_NE(read->thread, here);
        }

        auto after = dispatch(app, "get_keep_awake");
        ASSERT_TRUE(test_env::eventually([&] { return after->given(); }));
        EXPECT_EQ(after->reply->value, Json(on));
    }
}

TEST(KeepAwake, AToolThatFailsAtOnceLeavesItOffAndWritesFalse) {
    TempDir state;
    ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
    FakeInhibitor tool(true);
    shell::FakeApp app;
    app.state().manage(std::make_shared<keep_awake::KeepAwake>(tool.environment()));
    std::ofstream(state.path() / "desktop.json") << R"({"keep_awake":true,"other":1})";
    EXPECT_EQ(call(app, "set_keep_awake", {{"enabled", true}}).value, Json(false));
    EXPECT_EQ(tool.starts(), 1);
    EXPECT_EQ(tavrelin_core::read_file(state.path() / "desktop.json").value(), R"({"keep_awake":false})");
    EXPECT_FALSE(keep_awake::start_keep_awake(tool.environment(), {"no-such-inhibitor-anywhere"}).has_value());
}

TEST(KeepAwake, TheToolGetsTheGivenEnvironmentAndNoDescriptorBeyondTheStandardStreams) {
    // Held open without close-on-exec, as a library of the program might leave one.
    tavrelin_core::UniqueFd held(::open("/dev/null", O_RDONLY));
    ASSERT_GT(held.get(), 2);
    ASSERT_EQ(::fcntl(held.get(), F_GETFD) & FD_CLOEXEC, 0);
    // Set in the live environment after start-up: the tool must not see it.
    ScopedEnv live("PINUVA_LIVE_ONLY", "changed after start-up");
    child_process::Environment given({"PATH=/usr/bin:/bin", "PINUVA_GIVEN=to the tool only", "EMPTY="});

    auto guard = keep_awake::start_keep_awake(given, {"sleep", "1000"});
    ASSERT_TRUE(guard.has_value());
    pid_t pid = guard->pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(split_nul(proc_file(pid, "cmdline")), (std::vector<std::string>{"sleep", "1000"}));
    EXPECT_EQ(split_nul(proc_file(pid, "environ")), given.entries());
    EXPECT_EQ(open_fds(pid), (std::vector<int>{0, 1, 2}));
    auto stat = proc_file(pid, "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0, pgid = 0;
    fields >> state >> ppid >> pgid;
    EXPECT_EQ(pgid, pid);  // the leader of a group of its own

    guard.reset();
    EXPECT_TRUE(collected_soon(pid));
}

TEST(KeepAwake, OnlyTheBooleanTrueInDesktopJsonAsksForIt) {
    TempDir state;
    struct Case {
        const char* content;
        bool requested;
    };
    const Case cases[] = {
        {R"({"keep_awake":true})", true},   {R"({"keep_awake":true,"x":[1]})", true},
        {R"({"keep_awake":"true"})", false}, {R"({"keep_awake":1})", false},
        {"true", false},                     {"not json", false},
        {R"({"keep_awake":false})", false},  {"[]", false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content);
        std::ofstream(state.path() / "desktop.json", std::ios::trunc) << c.content;
        EXPECT_EQ(keep_awake::requested(state.path()), c.requested);
    }
    std::filesystem::remove(state.path() / "desktop.json");
    EXPECT_FALSE(keep_awake::requested(state.path()));
}

// The tool's end is learned from its exit: one that refuses after its first look (exit 1) turns
// keep-awake off and desktop.json false, and leaves nothing running; one killed from outside, or
// one that ends cleanly, stays held until keep-awake is turned off.
TEST(KeepAwake, AToolThatEndsAfterItsStartIsDealtWithByHowItEnded) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // so the tool's own child can be seen ending
    using Behaviour = FakeInhibitor::Behaviour;
    struct Case {
        char const* label;
        Behaviour tool;
        bool killed;      // the test kills the tool with SIGKILL once it runs
        bool stays_held;  // keep-awake stays on after the tool's end
    };
    Case const cases[] = {
        {"a tool that refuses late", Behaviour::FailsLater, false, false},
        {"a tool killed from outside", Behaviour::Stays, true, true},
        {"a tool that ends cleanly", Behaviour::EndsCleanlyLater, false, true},
    };
    auto const on = std::string(R"({"keep_awake":true})");
    auto const off = std::string(R"({"keep_awake":false})");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir state;
        ScopedEnv state_dir("TAVRELIN_STATE_DIR", state.path().string());
        auto const file = state.path() / "desktop.json";
        FakeInhibitor tool(c.tool);
        shell::FakeApp app;
        auto keep = std::make_shared<keep_awake::KeepAwake>(tool.environment());
        app.state().manage(keep);

        ASSERT_EQ(call(app, "set_keep_awake", {{"enabled", true}}).value, Json(true));
        EXPECT_EQ(tavrelin_core::read_file(file).value(), on);
        pid_t const leader = tool.leader();
        ASSERT_GT(leader, 0);
        if (c.killed) {
            pid_t const child = tool.child();
            ASSERT_GT(child, 0);
            ASSERT_EQ(::kill(leader, SIGKILL), 0);
            ASSERT_TRUE(test_env::eventually([&] { return keep->holds_ended_tool(); }, std::chrono::seconds(10)));
            EXPECT_FALSE(ended(child)) << "the tool's own child ended with it";
            EXPECT_EQ(call(app, "get_keep_awake").value, Json(true));
            EXPECT_EQ(call(app, "set_keep_awake", {{"enabled", true}}).value, Json(true));
            EXPECT_EQ(tool.starts(), 1) << "a second tool was started beside the held one";
            // Turning it off still ends what the killed tool left in its group.
            EXPECT_EQ(call(app, "set_keep_awake", {{"enabled", false}}).value, Json(false));
            EXPECT_TRUE(ends_soon(child));
        } else if (c.stays_held) {
            ASSERT_TRUE(test_env::eventually([&] { return keep->holds_ended_tool(); }, std::chrono::seconds(10)));
            EXPECT_EQ(call(app, "get_keep_awake").value, Json(true));
            EXPECT_EQ(tavrelin_core::read_file(file).value(), on);
            keep->release();
        } else {
            ASSERT_TRUE(test_env::eventually([&] { return !keep->active(); }, std::chrono::seconds(10)));
            EXPECT_EQ(call(app, "get_keep_awake").value, Json(false));
            EXPECT_EQ(tavrelin_core::read_file(file).value(), off);
            EXPECT_FALSE(keep->holds_ended_tool());
            EXPECT_TRUE(collected_soon(leader));
            // Asked again, it starts the tool again.
            EXPECT_EQ(call(app, "set_keep_awake", {{"enabled", true}}).value, Json(true));
            EXPECT_EQ(tool.starts(), 2);
            keep->release();
        }
    }
}

// At start the tool is spawned and held without the caller waiting; its end tells whether it
// started. Start-up writes nothing, so the preference stays for the next launch.
TEST(KeepAwake, AtStartTheToolIsHeldAtOnceAndDroppedWhenItRefuses) {
    using Behaviour = FakeInhibitor::Behaviour;
    struct Case {
        char const* label;
        char const* desktop_json;
        Behaviour tool;
        bool started;
        bool refuses;
    };
    Case const cases[] = {
        {"a tool that keeps running", R"({"keep_awake":true})", Behaviour::Stays, true, false},
        {"a tool that refuses at once", R"({"keep_awake":true})", Behaviour::FailsAtOnce, true, true},
        {"a tool that refuses late", R"({"keep_awake":true})", Behaviour::FailsLater, true, true},
        {"keep-awake not asked for", R"({"keep_awake":false})", Behaviour::Stays, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir state;
        std::ofstream(state.path() / "desktop.json") << c.desktop_json;
        FakeInhibitor tool(c.tool);

        auto keep = keep_awake::at_startup(state.path(), tool.environment());
        ASSERT_TRUE(keep);
        if (c.refuses) {
            ASSERT_TRUE(test_env::eventually([&] { return !keep->active(); }, std::chrono::seconds(10)));
            EXPECT_TRUE(collected_soon(tool.leader()));
        } else {
            EXPECT_EQ(keep->active(), c.started);
        }
        if (c.started) {
            ASSERT_GT(tool.leader(), 0);  // it ran that far
        }
        EXPECT_EQ(tool.starts(), c.started ? 1 : 0);
        EXPECT_EQ(tavrelin_core::read_file(state.path() / "desktop.json").value(), c.desktop_json);
        keep->release();
    }
}
