/*
 * Tests OneAnswer<T>. Senders are copyable handles to one answer slot: the first send() wins and
 * every later one returns false. wait() returns the value, or nullopt once every sender has been
 * destroyed without sending. wait_until on a ManualClock ends with the answer or at the deadline,
 * after which a send() returns false. A ThreadPool shutdown that drops a queued task holding a
 * sender ends the wait as well.
 */
#include "core/runtime/one_answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <thread>

#include "core/runtime/runtime.h"

namespace {

using namespace std::chrono_literals;
using tavrelin_core::ManualClock;
using tavrelin_core::OneAnswer;

TEST(OneAnswer, TheFirstSendCountsAndLaterOnesAreDropped) {
    OneAnswer<int> answer;
    auto first = answer.sender();
    auto copy = first;
    EXPECT_TRUE(first.send(1));
    // The copy shares the slot that first already filled, so its send fails, and so does a second
    // send through first.
    EXPECT_FALSE(copy.send(2));
    EXPECT_FALSE(first.send(3));
    EXPECT_EQ(answer.wait(), 1);
}

TEST(OneAnswer, EndsWithNoneOnceEverySenderIsGoneUnsent) {
    struct Case {
        char const* what;
        std::function<void(OneAnswer<int>&)> drop;
    };
    // Each case destroys every sender without sending: a temporary, a copy together with a
    // moved-from original, and a sender captured in a std::function that is copied but never run.
    Case const cases[] = {
        {"one sender", [](OneAnswer<int>& answer) { (void)answer.sender(); }},
        {"copies and moves", [](OneAnswer<int>& answer) {
             auto sender = answer.sender();
             auto copy = sender;
             auto moved = std::move(sender);
         }},
        {"a task dropped unrun", [](OneAnswer<int>& answer) {
             std::function<void()> task = [to = answer.sender()] { to.send(1); };
             auto kept = task;
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        OneAnswer<int> answer;
        // Starting at 0 rather than nullopt shows that wait() really assigned nullopt.
        std::optional<int> waited = 0;
        std::jthread waiter([&] { waited = answer.wait(); });
        c.drop(answer);
        waiter.join();
        EXPECT_EQ(waited, std::nullopt);
    }
    // While one copy lives the answer stays open.
    OneAnswer<int> answer;
    auto kept = answer.sender();
    { auto copy = kept; }
    EXPECT_TRUE(kept.send(7));
    EXPECT_EQ(answer.wait(), 7);
}

TEST(OneAnswer, AWaitOnAClockEndsWithTheAnswerOrAtItsDeadline) {
    auto clock = std::make_shared<ManualClock>();
    {
        OneAnswer<int> answer;
        auto sender = answer.sender();
        std::optional<int> waited;
        std::jthread waiter([&] { waited = answer.wait_until(*clock, clock->now() + 10s); });
        clock->wait_for_sleepers(1);
        sender.send(4);
        waiter.join();
        EXPECT_EQ(waited, 4);
    }
    {
        OneAnswer<int> answer;
        auto sender = answer.sender();
        std::optional<int> waited = 0;
        std::jthread waiter([&] { waited = answer.wait_until(*clock, clock->now() + 10s); });
        clock->wait_for_sleepers(1);
        clock->advance(9s);
        // At 9 s of a 10 s deadline the waiter is still asleep.
        EXPECT_EQ(clock->sleepers(), 1u);
        clock->advance(1s);
        waiter.join();
        EXPECT_EQ(waited, std::nullopt);
        EXPECT_FALSE(sender.send(5));  // too late: nobody waits for it any more
    }
}

// At the exit the pools drop the tasks still queued: a wait for the answer of one such task ends
// then, with none, and so does one on a clock, long before its deadline.
TEST(OneAnswer, AWaitEndsWhenTheExitDropsTheTaskThatWouldAnswer) {
    auto clock = std::make_shared<ManualClock>();
    for (bool on_clock : {false, true}) {
        SCOPED_TRACE(on_clock ? "until a deadline" : "without one");
        tavrelin_core::ThreadPool pool(1, 1);
        std::latch running(1), release(1);
        pool.submit([&] {
            running.count_down();
            release.wait();
        });
        // running.wait() returns only after the first task has started, so the sender task is
        // certain to be queued, not running.
        running.wait();  // the pool's one thread is taken: the next task stays queued
        OneAnswer<int> answer;
        pool.submit([to = answer.sender()] { to.send(1); });
        std::optional<int> waited = 0;
        std::jthread waiter([&] {
            // The one-hour deadline is never reached, since the clock is not advanced, so only the
            // dropped sender can end this wait.
            waited = on_clock ? answer.wait_until(*clock, clock->now() + 1h) : answer.wait();
        });
        // Shutdown runs on its own thread because the first task blocks the pool's thread until
        // release is counted down.
        std::jthread exiting([&] { (void)pool.shutdown(std::chrono::steady_clock::now() + 10s); });
        waiter.join();
        EXPECT_EQ(waited, std::nullopt);
        // Lets the blocked task finish, so that the shutdown, and the jthread running it, can end.
        release.count_down();
    }
}

}  // namespace
