// The stop's escalation on real stand-ins: TERM when the end of standard input is ignored, KILL
// when TERM is ignored too, and descendants that left the group. The grace periods pass on a
// manual clock that the test moves only once the stand-ins have reacted to what they were sent,
// so the order of signals and the clock time of each are checked without waiting them out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "sidecar_test_support.h"

using namespace sidecar_test;

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using tavrelin_core::Clock;
using tavrelin_core::ManualClock;

// How far the test moves the clock at a time: a few polls of the stop, well under any grace.
constexpr Clock::duration kStep = 100ms;

std::ptrdiff_t position(std::vector<Args> const& calls, Args const& wanted) {
    auto found = std::find(calls.begin(), calls.end(), wanted);
    return found == calls.end() ? -1 : found - calls.begin();
}

std::size_t offset(std::string const& text, std::string const& needle) { return text.find(needle); }

// The usual recording tools, which also note the clock's time of every ps and kill. With
// Signals::Withhold a TERM or KILL is recorded and reported as sent, but never delivered, and
// every group probe answers that the group is there.
class TimedTools : public RecordingTools {
public:
    enum class Signals { Deliver, Withhold };
    TimedTools(std::shared_ptr<Clock> clock, Signals signals = Signals::Deliver)
        : m_clock(std::move(clock)), m_signals(signals) {}

    tavrelin_core::Result<process_group::ProcessSnapshot> snapshot() override {
        {
            std::lock_guard lock(m_mutex);
            m_ps_times.push_back(m_clock->now());
        }
        return RecordingTools::snapshot();
    }
    tavrelin_core::Result<int> run_kill(std::vector<std::string> const& args) override {
        {
            std::lock_guard lock(m_mutex);
            m_kill_times.emplace_back(m_clock->now(), args);
        }
        if (m_signals == Signals::Withhold) return 0;
        return RecordingTools::run_kill(args);
    }

    // When `args` was first sent.
    std::optional<Clock::time_point> sent_at(Args const& args) {
        std::lock_guard lock(m_mutex);
        for (auto const& [when, sent] : m_kill_times)
            if (sent == args) return when;
        return std::nullopt;
    }
    // When `args` was sent for the n-th time (from 0).
    std::optional<Clock::time_point> sent_at(Args const& args, std::size_t nth) {
        std::lock_guard lock(m_mutex);
        for (auto const& [when, sent] : m_kill_times)
            if (sent == args && nth-- == 0) return when;
        return std::nullopt;
    }
    bool sent(Args const& args) { return sent_at(args).has_value(); }
    // Every kill, in order, whether delivered or withheld.
    std::vector<Args> all_kills() {
        std::lock_guard lock(m_mutex);
        std::vector<Args> all;
        for (auto const& [when, args] : m_kill_times) all.push_back(args);
        return all;
    }
    std::vector<Clock::time_point> ps_times() {
        std::lock_guard lock(m_mutex);
        return m_ps_times;
    }

private:
    std::shared_ptr<Clock> m_clock;
    Signals m_signals;
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_ps_times;
    std::vector<std::pair<Clock::time_point, Args>> m_kill_times;
};

// Runs `work` on a thread of its own while the test moves the manual clock. The clock moves only
// while that thread is parked on it, so what the test sees between two steps is the state at a
// known time. Dropping it moves the clock until the work has returned.
class Driven {
public:
    Driven(ManualClock& clock, std::function<void()> work)
        : m_clock(clock), m_thread([this, work = std::move(work)] {
              work();
              m_done.request_stop();
          }) {}
    ~Driven() { finish(); }
    Driven(Driven const&) = delete;
    Driven& operator=(Driven const&) = delete;

    // True once the work is parked on the clock; false once it has returned instead.
    bool parked() { return m_clock.wait_for_sleepers(1, m_done.get_token()); }

    // Moves the clock a step at a time until `reached` holds at a park or the work has returned;
    // whether it holds then.
    bool advance_until(std::function<bool()> const& reached) {
        while (parked()) {
            if (reached()) return true;
            m_clock.advance(kStep);
        }
        return reached();
    }

    // Moves the clock a step at a time until the work has returned.
    void finish() {
        while (parked()) m_clock.advance(kStep);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    ManualClock& m_clock;
    std::stop_source m_done;
    std::jthread m_thread;
};

// Drops the service at the end of a test while the clock is moved, so a stop left to its
// destructor (after a failed assertion) cannot park forever on a clock nobody moves.
struct DropWithClock {
    std::unique_ptr<process_group::SidecarProcess>& process;
    ManualClock& clock;
    ~DropWithClock() {
        Driven drop(clock, [this] { process.reset(); });
    }
};

}  // namespace

// A service that ignores the end of its input gets TERM through its group after its grace of 6 s
// from the closing of its input; one that ignores TERM too gets KILL a further 1 s later.
TEST(Escalation, AServiceIgnoringTheEndOfInputIsEndedByTermOrByKillAfterTheTerm) {
    struct Case {
        const char* what;
        bool ignores_term;
    };
    const Case cases[] = {{"TERM ends it", false}, {"it ignores TERM too", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        auto clock = std::make_shared<ManualClock>();
        auto const start = clock->now();
        auto tools = std::make_shared<TimedTools>(clock);
        Switches switches{{"FWH_TEST_IGNORE_EOF", "1"}};
        if (c.ignores_term) switches.emplace_back("FWH_TEST_IGNORE_TERM", "1");
        auto launch = sandbox.launch(switches, tools, clock);
        ASSERT_TRUE(launch.process);
        DropWithClock drop{launch.process, *clock};
        ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));
        // GCC 12 at -O3 falsely reports -Wrestrict for "literal" + a temporary std::string (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        auto group = "-" + std::to_string(launch.process->pid());
#pragma GCC diagnostic pop
        Args const term_group{"-TERM", "--", group};
        Args const kill_group{"-KILL", "--", group};
        auto service = ProcessMark::of(launch.process->pid());
        ASSERT_TRUE(service);

        tavrelin_core::Result<void> stopped;
        {
            Driven stop(*clock, [&] { stopped = launch.process->stop(); });
            ASSERT_TRUE(stop.parked());
            // The service has read the end of its input before the clock moves at all.
            ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: standard input closed, ignored\n"); }));
            ASSERT_TRUE(stop.advance_until([&] { return tools->sent(term_group); }));
            if (c.ignores_term) {
                // The service has noted the TERM it ignores before the clock moves on.
                ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: SIGTERM received, ignored\n"); }));
                ASSERT_TRUE(stop.advance_until([&] { return tools->sent(kill_group); }));
            }
            ASSERT_TRUE(eventually([&] { return !service->running(); }));
        }
        ASSERT_TRUE(stopped.has_value()) << stopped.error();
        auto status = launch.process->exit_status();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), c.ignores_term ? SIGKILL : SIGTERM);

        auto kills = tools->kills();
        auto probe = position(kills, {"-0", "--", group});
        auto term = position(kills, term_group);
        auto kill = position(kills, kill_group);
        EXPECT_GE(probe, 0);
        EXPECT_GT(term, probe);
        if (c.ignores_term)
            EXPECT_GT(kill, term);
        else
            EXPECT_EQ(kill, -1);
        // The TERM waited for the service's grace of 6 s from the closing of its input, and no longer.
        auto term_at = *tools->sent_at(term_group);
        EXPECT_GE(term_at - start, 6s);
        EXPECT_LT(term_at - start, 6s + kStep);
        auto log = sandbox.log_text();
        auto eof = offset(log, "fwh: standard input closed, ignored\n");
        EXPECT_NE(eof, std::string::npos);
        if (c.ignores_term) {
            // KILL only after a further 1 s; the service saw the end of its input first, then the TERM.
            auto kill_at = *tools->sent_at(kill_group);
            EXPECT_GE(kill_at - term_at, 1s);
            EXPECT_LT(kill_at - term_at, 1s + kStep);
            auto term_seen = offset(log, "fwh: SIGTERM received, ignored\n");
            ASSERT_NE(term_seen, std::string::npos);
            EXPECT_LT(eof, term_seen);
        }
    }
}

TEST(Escalation, AnEscapedGrandchildIsEndedAfterTheServiceHasExited) {
    Sandbox sandbox;
    auto clock = std::make_shared<ManualClock>();
    auto tools = std::make_shared<TimedTools>(clock);
    auto launch = sandbox.launch({{"FWH_TEST_ESCAPED_GRANDCHILD", "ignore-term"}}, tools, clock);
    ASSERT_TRUE(launch.process);
    DropWithClock drop{launch.process, *clock};
    auto service = launch.process->pid();
    ASSERT_TRUE(eventually([&] {
        auto log = sandbox.log_text();
        return pid_after(log, "fwh: escaped grandchild ") && pid_after(log, "fwh: child ");
    }));
    auto log = sandbox.log_text();
    auto grandchild = ProcessMark::of(*pid_after(log, "fwh: escaped grandchild "));
    auto child = ProcessMark::of(*pid_after(log, "fwh: child "));
    auto service_mark = ProcessMark::of(service);
    ASSERT_TRUE(grandchild && child && service_mark);
    // It left the service's group and session.
    EXPECT_EQ(::getpgid(grandchild->pid), grandchild->pid);
    EXPECT_EQ(::getsid(grandchild->pid), grandchild->pid);
    EXPECT_EQ(::getpgid(child->pid), service);

    auto id = std::to_string(grandchild->pid);
    tavrelin_core::Result<void> stopped;
    {
        Driven stop(*clock, [&] { stopped = launch.process->stop(); });
        // The service leaves on the end of its input, well inside its grace.
        ASSERT_TRUE(eventually([&] { return !service_mark->running(); }));
        ASSERT_TRUE(stop.advance_until([&] { return tools->sent({"-TERM", id}); }));
        ASSERT_TRUE(eventually([&] { return !child->running(); }));
        ASSERT_TRUE(stop.advance_until([&] { return tools->sent({"-KILL", id}); }));
        ASSERT_TRUE(eventually([&] { return !grandchild->running(); }));
    }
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
    auto term = position(kills, {"-TERM", id});
    auto kill = position(kills, {"-KILL", id});
    EXPECT_GE(term, 0);
    EXPECT_GT(kill, term);
    // The grandchild that ignored its TERM had the group's 1 s before the KILL.
    EXPECT_GE(*tools->sent_at({"-KILL", id}) - *tools->sent_at({"-TERM", id}), 1s);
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
    auto clock = std::make_shared<ManualClock>();
    auto tools = std::make_shared<TimedTools>(clock);
    auto launch = sandbox.launch({{"FWH_TEST_IGNORE_EOF", "1"}, {"FWH_TEST_IGNORE_TERM", "1"}}, tools, clock);
    ASSERT_TRUE(launch.process);
    DropWithClock drop{launch.process, *clock};
    ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));
    auto group = "-" + std::to_string(launch.process->pid());
    auto service = ProcessMark::of(launch.process->pid());
    ASSERT_TRUE(service);
    tools->fail_ps(-1);

    tavrelin_core::Result<void> stopped;
    {
        Driven stop(*clock, [&] { stopped = launch.process->stop(); });
        ASSERT_TRUE(stop.parked());
        ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: standard input closed, ignored\n"); }));
        ASSERT_TRUE(stop.advance_until([&] { return tools->sent({"-KILL", "--", group}); }));
        ASSERT_TRUE(eventually([&] { return !service->running(); }));
    }
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "could not inspect sidecar descendants");
    EXPECT_FALSE(launch.process->stopped());
    auto status = launch.process->exit_status();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_EQ(position(tools->kills(), {"-KILL", "--", group}), 0);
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

// The three grace periods as the clock sees them, on a service that nothing ends: its TERM and
// KILL are withheld and every group probe finds the group. The stop gives the service 6 s from
// the closing of its input to the TERM, 1 s to the KILL, and watches it 1 s more before it gives
// up ("sidecar did not exit") and its fallback ends the service with a KILL of its own.
TEST(Escalation, TheGracePeriodsAreSixSecondsThenOneThenOne) {
    Sandbox sandbox;
    auto clock = std::make_shared<ManualClock>();
    auto const start = clock->now();
    auto tools = std::make_shared<TimedTools>(clock, TimedTools::Signals::Withhold);
    auto launch = sandbox.launch({{"FWH_TEST_IGNORE_EOF", "1"}}, tools, clock);
    ASSERT_TRUE(launch.process);
    DropWithClock drop{launch.process, *clock};
    ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));
    auto group = "-" + std::to_string(launch.process->pid());
    auto service = ProcessMark::of(launch.process->pid());
    ASSERT_TRUE(service);
    Args const kill_group{"-KILL", "--", group};

    tavrelin_core::Result<void> stopped;
    {
        Driven stop(*clock, [&] { stopped = launch.process->stop(); });
        // The fallback's KILL is the second one to the group, and the only one delivered.
        ASSERT_TRUE(stop.advance_until([&] { return tools->sent_at(kill_group, 1).has_value(); }));
        ASSERT_TRUE(eventually([&] { return !service->running(); }));
    }
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "sidecar did not exit");

    auto term_at = tools->sent_at({"-TERM", "--", group});
    auto kill_at = tools->sent_at(kill_group, 0);
    auto fallback_kill_at = tools->sent_at(kill_group, 1);
    ASSERT_TRUE(term_at && kill_at && fallback_kill_at);
    // The stop last looked at the service just before its fallback began.
    Clock::time_point last_look{};
    for (auto when : tools->ps_times())
        if (when < *fallback_kill_at) last_look = std::max(last_look, when);

    struct Period {
        const char* what;
        Clock::time_point from, to;
        Clock::duration length;
    };
    Period const periods[] = {
        {"input closed to TERM", start, *term_at, 6s},
        {"TERM to KILL", *term_at, *kill_at, 1s},
        {"KILL to giving up", *kill_at, last_look, 1s},
    };
    for (auto const& period : periods) {
        SCOPED_TRACE(period.what);
        EXPECT_GE(period.to - period.from, period.length);
        EXPECT_LT(period.to - period.from, period.length + kStep);
    }
    auto status = launch.process->exit_status();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

// Once the program quits, a service that ignores the end of its input and TERM is killed within
// about a second, also when the quit comes while a stop with the full grace is under way.
TEST(Escalation, AtQuitEveryWaitOfTheStopIsShort) {
    for (bool during_stop : {false, true}) {
        SCOPED_TRACE(during_stop ? "quit during a stop" : "stop after the quit");
        Sandbox sandbox;
        std::stop_source quit;
        auto options = sandbox.options({{"FWH_TEST_IGNORE_EOF", "1"}, {"FWH_TEST_IGNORE_TERM", "1"}, {"FWH_TEST_CHILD", "1"}});
        options.quit = quit.get_token();
        auto launch = sidecar_process::spawn_server(sandbox.executable, sandbox.log, sandbox.port, sandbox.token, options);
        ASSERT_TRUE(launch.process);
        ASSERT_TRUE(eventually([&] { return sandbox.log_contains("fwh: listening on"); }));
        auto service = ProcessMark::of(launch.process->pid());
        ASSERT_TRUE(service);
        if (!during_stop) quit.request_stop();
        auto const start = std::chrono::steady_clock::now();
        std::jthread quitter;
        if (during_stop)
            quitter = std::jthread([&] {
                std::this_thread::sleep_for(1s);
                quit.request_stop();
            });
        auto stopped = launch.process->stop();
        auto const took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(stopped.has_value()) << stopped.error();
        EXPECT_FALSE(service->running());
        // The figure goes to the report. A stop that kept its full grace, or its first wait of it,
        // sends this service its TERM only after 6 s: the bound is that grace, not a speed.
        std::printf("stop took %.2f s\n", std::chrono::duration<double>(took).count());
        EXPECT_LT(took, 6s) << "the stop waited for its full grace";
    }
}
