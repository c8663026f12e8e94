#include "core/runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavrelin_core::Clock;
using tavrelin_core::ManualClock;
using tavrelin_core::SteadyClock;

struct ClockCase {
    const char* name;
    std::function<std::shared_ptr<Clock>()> make;
};

std::vector<ClockCase> both_clocks() {
    return {
        {"steady", [] { return tavrelin_core::steady_clock(); }},
        {"manual", [] { return std::make_shared<ManualClock>(); }},
    };
}

TEST(Clock, AStopWakesASleeperWhichThenReportsTheStop) {
    for (auto const& c : both_clocks()) {
        SCOPED_TRACE(c.name);
        auto clock = c.make();
        std::stop_source stop;
        bool reached = true;
        // An hour on either clock: only the stop can end this sleep.
        auto* manual = dynamic_cast<ManualClock*>(clock.get());
        std::jthread sleeper([&] { reached = clock->sleep_for(1h, stop.get_token()); });
        if (manual) {
            ASSERT_TRUE(manual->wait_for_sleepers(1));
        }
        stop.request_stop();
        sleeper.join();
        EXPECT_FALSE(reached);
        if (manual) {
            EXPECT_EQ(manual->sleepers(), 0u);
        }
    }
}

TEST(Clock, ASleepAfterTheStopReturnsAtOnceReportingTheStop) {
    for (auto const& c : both_clocks()) {
        SCOPED_TRACE(c.name);
        auto clock = c.make();
        std::stop_source stop;
        stop.request_stop();
        EXPECT_FALSE(clock->sleep_for(1h, stop.get_token()));
        EXPECT_FALSE(clock->sleep_for(0s, stop.get_token()));
    }
}

TEST(SteadyClock, ASleepDoesNotEndBeforeItsDeadline) {
    SteadyClock clock;
    for (bool cancellable : {false, true}) {
        SCOPED_TRACE(cancellable ? "with a stop token" : "without a stop token");
        std::stop_source stop;
        auto deadline = clock.now() + 5ms;
        EXPECT_TRUE(cancellable ? clock.sleep_until(deadline, stop.get_token()) : clock.sleep_until(deadline));
        EXPECT_GE(clock.now(), deadline);
    }
}

TEST(ManualClock, TimeMovesOnlyWhenAdvancedAndNeverBackwards) {
    auto const start = Clock::time_point{} + 10min;
    ManualClock clock(start);
    EXPECT_EQ(clock.now(), start);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now(), start + 1500ms);
    clock.advance(-1s);
    EXPECT_EQ(clock.now(), start + 1500ms);
}

TEST(ManualClock, ASleepWhoseDeadlineHasComeReturnsWithoutParking) {
    ManualClock clock;
    clock.advance(1s);
    // On the test's own thread: a sleep that parked would never end.
    EXPECT_TRUE(clock.sleep_for(0s));
    EXPECT_TRUE(clock.sleep_until(clock.now() - 1ms));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, SleepersWakeExactlyWhenTheClockReachesTheirDeadlines) {
    ManualClock clock;
    auto const start = clock.now();
    std::vector<Clock::duration> const lengths = {2s, 1s, 2s, 5s};
    std::vector<char> reached(lengths.size(), 0);
    std::vector<Clock::time_point> woke_at(lengths.size());
    std::vector<std::jthread> sleepers;
    for (std::size_t i = 0; i < lengths.size(); ++i)
        sleepers.emplace_back([&, i] {
            reached[i] = clock.sleep_for(lengths[i]);
            woke_at[i] = clock.now();
        });
    ASSERT_TRUE(clock.wait_for_sleepers(lengths.size()));

    struct Step {
        Clock::duration advance;
        std::size_t still_parked;
    };
    Step const steps[] = {{999ms, 4}, {1ms, 3}, {500ms, 3}, {500ms, 1}, {2999ms, 1}, {1ms, 0}};
    for (auto const& step : steps) {
        clock.advance(step.advance);
        SCOPED_TRACE("at " + std::to_string((clock.now() - start) / 1ms) + " ms");
        EXPECT_EQ(clock.sleepers(), step.still_parked);
    }
    for (auto& sleeper : sleepers) sleeper.join();
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(reached[i]);
        EXPECT_GE(woke_at[i], start + lengths[i]);
    }
}

TEST(ManualClock, WaitingForSleepersEndsWhenTheyParkOrOnAStop) {
    ManualClock clock;
    std::stop_source give_up;
    bool parked = true;
    std::jthread waiter([&] { parked = clock.wait_for_sleepers(1, give_up.get_token()); });
    give_up.request_stop();
    waiter.join();
    EXPECT_FALSE(parked);

    std::jthread sleeper([&] { clock.sleep_for(1s); });
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_FALSE(clock.wait_for_sleepers(2, give_up.get_token()));
    clock.advance(1s);
    sleeper.join();
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, ACancelledSleeperLeavesTheOthersParked) {
    ManualClock clock;
    std::stop_source cancel;
    bool cancelled_reached = true, other_reached = false;
    std::jthread cancelled([&] { cancelled_reached = clock.sleep_for(1s, cancel.get_token()); });
    std::jthread other([&] { other_reached = clock.sleep_for(1s); });
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    cancel.request_stop();
    cancelled.join();
    EXPECT_FALSE(cancelled_reached);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1s);
    other.join();
    EXPECT_TRUE(other_reached);
    EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
