// Restart soak: the stand-in service restarted many times through the real supervision, cycling
// through services that end at the close of their input, keep a child in their group, ignore the
// close, and ignore SIGTERM too. Afterwards no process of any of the service's groups remains, this
// process holds the descriptors it held before, and no child of it is left unreaped.
//
// TAVRELIN_SOAK_RESTARTS sets the number of restarts (a few by default, so CI stays quick). The
// stops wait on a clock whose sleeps pass at once in its own time, so the grace periods given to a
// service that ignores its input's close and SIGTERM are not waited out for real.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sidecar_test_support.h"

using namespace sidecar_test;
using tavrelin_core::Clock;

namespace {

// Time moves to each sleep's deadline at once; a sleep takes a millisecond of real time, so the
// processes being stopped still get to run between polls.
class SkippingClock final : public Clock {
public:
    [[nodiscard]] time_point now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    bool sleep_until(time_point deadline, std::stop_token stop = {}) override {
        if (stop.stop_requested()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(m_mutex);
        m_now = std::max(m_now, deadline);
        return !stop.stop_requested();
    }

private:
    mutable std::mutex m_mutex;
    time_point m_now{};
};

long from_env(char const* name, long fallback) {
    char const* value = std::getenv(name);
    return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// How many processes group `pgid` has.
std::size_t member_count(pid_t pgid) {
    std::size_t count = 0;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto fields = proc_stat(static_cast<pid_t>(std::stol(name)));
        count += fields.size() > 2 && std::stol(fields[2]) == pgid;
    }
    return count;
}

// The processes of group `pgid` as "pid state parent" lines, to show what a failed check found.
std::string members_of(pid_t pgid) {
    std::string text;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto fields = proc_stat(static_cast<pid_t>(std::stol(name)));
        if (fields.size() > 2 && std::stol(fields[2]) == pgid)
            text += name + " " + fields[0] + " " + fields[1] + "; ";
    }
    return text;
}

// The processes whose parent is this one, with their states ("Z" for a zombie).
std::vector<std::pair<pid_t, std::string>> children_of_this_process() {
    std::vector<std::pair<pid_t, std::string>> children;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto pid = static_cast<pid_t>(std::stol(name));
        auto fields = proc_stat(pid);
        if (fields.size() > 1 && std::stol(fields[1]) == ::getpid()) children.emplace_back(pid, fields[0]);
    }
    return children;
}

std::vector<int> descriptors_of_this_process() {
    std::vector<int> numbers;
    for (auto const& [number, target] : proc_fds(::getpid())) numbers.push_back(number);
    return numbers;
}

}  // namespace

TEST(RestartSoak, LeavesNoProcessOfAnyGroupNoDescriptorAndNoZombie) {
    long const restarts = from_env("TAVRELIN_SOAK_RESTARTS", 8);
    std::printf("restarts: %ld (TAVRELIN_SOAK_RESTARTS)\n", restarts);
    Sandbox sandbox;
    auto const clock = std::make_shared<SkippingClock>();
    Switches const kinds[] = {
        {},
        {{"FWH_TEST_CHILD", "1"}},
        {{"FWH_TEST_IGNORE_EOF", "1"}},
        {{"FWH_TEST_IGNORE_EOF", "1"}, {"FWH_TEST_IGNORE_TERM", "1"}, {"FWH_TEST_CHILD", "1"}},
    };
    auto const descriptors_before = descriptors_of_this_process();
    std::vector<pid_t> groups;
    {
        sidecar_process::ServerProcess server(sandbox.executable, sandbox.log, sandbox.token, sandbox.port,
                                              sandbox.launch(kinds[0], nullptr, clock));
        groups.push_back(server.held_pid().value_or(0));
        ASSERT_NE(groups.back(), 0);
        for (long restart = 1; restart <= restarts; ++restart) {
            auto const& kind = kinds[static_cast<std::size_t>(restart) % std::size(kinds)];
            SCOPED_TRACE("restart " + std::to_string(restart));
            auto restarted = sidecar_process::restart_sidecar_process(server, sandbox.options(kind, nullptr, clock));
            ASSERT_TRUE(restarted) << restarted.error();
            auto pid = server.held_pid().value_or(0);
            ASSERT_NE(pid, 0);
            // The stop's waits pass in the clock's time only; a killed process still needs real time
            // to end and be collected by the reaper above this process.
            EXPECT_TRUE(eventually([&] { return group_gone(groups.back()); })) << "the group of the service before: " << members_of(groups.back());
            groups.push_back(pid);
            // Let the new service come up and start its child before it is stopped again: a child
            // forked after the stop's last look at a service that then exits is out of this
            // test's reach (the program's own subreaper collects such orphans; this test process
            // is not the subreaper).
            ASSERT_TRUE(program_started(pid));
            bool const has_child = std::ranges::any_of(kind, [](auto const& entry) { return entry.first == "FWH_TEST_CHILD"; });
            if (has_child) {
                ASSERT_TRUE(eventually([&] { return member_count(pid) >= 2; })) << members_of(pid);
            }
        }
        auto stopped = server.stop();
        ASSERT_TRUE(stopped) << stopped.error();
    }
    for (auto group : groups)
        EXPECT_TRUE(eventually([&] { return group_gone(group); })) << "a process of group " << group << " remains: " << members_of(group);
    // The supervision waits for its own children; the reaper above this process takes the orphans.
    EXPECT_TRUE(eventually([] { return children_of_this_process().empty(); }))
        << children_of_this_process().size() << " children left, the first in state "
        << children_of_this_process().front().second;
    EXPECT_EQ(descriptors_of_this_process(), descriptors_before);
}
