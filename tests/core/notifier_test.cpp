/*
 * Tests Notifier's permit-and-queue rules. A notify() with nobody waiting keeps at most one
 * permit; a notify() with waiters wakes the one that arrived first. A woken callback runs only
 * when the ManualExecutor runs its queue, never inside notify(). Threads blocking in wait_until on
 * a ManualClock join the same arrival queue as callbacks, and leave it when their deadline passes.
 */
#include "core/runtime/notifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrelin_core::ManualExecutor;
using tavrelin_core::Notifier;

TEST(Notifier, StoresOnePermitHoweverOftenItIsNotified) {
    for (int notifications : {1, 2, 5}) {
        SCOPED_TRACE(notifications);
        ManualExecutor executor;
        Notifier notifier(executor);
        // However many notifies come before any wait, only one permit is kept: the first wait uses
        // it and the second stays queued until the next notify.
        for (int i = 0; i < notifications; ++i) notifier.notify();
        int woken = 0;
        notifier.wait([&] { ++woken; });
        notifier.wait([&] { ++woken; });
        executor.run_all();
        EXPECT_EQ(woken, 1);
        notifier.notify();
        executor.run_all();
        EXPECT_EQ(woken, 2);
    }
}

TEST(Notifier, WakesOneWaiterPerNotifyInArrivalOrder) {
    ManualExecutor executor;
    Notifier notifier(executor);
    std::vector<std::string> woken;
    for (auto name : {"first", "second", "third"}) notifier.wait([&, name] { woken.push_back(name); });
    executor.run_all();
    EXPECT_TRUE(woken.empty());

    notifier.notify();
    notifier.notify();
    executor.run_all();
    // Each notify wakes exactly one waiter, the oldest still queued; the third waits for a third
    // notify.
    EXPECT_EQ(woken, (std::vector<std::string>{"first", "second"}));
    notifier.notify();
    executor.run_all();
    EXPECT_EQ(woken, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(Notifier, ANotifyThatWokeAWaiterLeavesNoPermitBehind) {
    ManualExecutor executor;
    Notifier notifier(executor);
    int woken = 0;
    notifier.wait([&] { ++woken; });
    notifier.notify();
    // The permit was spent waking the first waiter, so the second one queues instead of running.
    notifier.wait([&] { ++woken; });
    executor.run_all();
    EXPECT_EQ(woken, 1);
}

TEST(Notifier, AWaiterRunsOnTheExecutorNotInsideNotify) {
    ManualExecutor executor;
    Notifier notifier(executor);
    bool woken = false;
    notifier.wait([&] { woken = true; });
    notifier.notify();
    EXPECT_FALSE(woken);
    // notify() only posts the callback to the executor as one pending task.
    EXPECT_EQ(executor.pending(), 1u);
    executor.run_all();
    EXPECT_TRUE(woken);
}

TEST(Notifier, AWaitingThreadQueuesWithTasksAndGivesUpAtItsDeadline) {
    using namespace std::chrono_literals;
    ManualExecutor executor;
    Notifier notifier(executor);
    auto clock = std::make_shared<tavrelin_core::ManualClock>();
    // A kept permit is taken at once, and only once.
    notifier.notify();
    notifier.notify();
    // A deadline of now means no waiting: a kept permit gives true, and without one the call
    // returns false at once.
    EXPECT_TRUE(notifier.wait_until(*clock, clock->now()));
    EXPECT_FALSE(notifier.wait_until(*clock, clock->now()));

    // In arrival order: a task, then a thread.
    std::vector<std::string> woken;
    notifier.wait([&] { woken.push_back("task"); });
    std::optional<bool> thread_woken;
    std::thread waiter([&] { thread_woken = notifier.wait_until(*clock, clock->now() + 10s); });
    // Blocks until the thread is asleep on the clock, so the thread is sure to be queued behind
    // the task before the next notify.
    clock->wait_for_sleepers(1);
    notifier.notify();
    executor.run_all();
    EXPECT_EQ(woken, (std::vector<std::string>{"task"}));
    // The first notify went to the task because it arrived first; the thread is still asleep.
    EXPECT_EQ(clock->sleepers(), 1u);
    notifier.notify();
    waiter.join();
    EXPECT_EQ(thread_woken, true);

    // A thread whose deadline came leaves the queue: the next notify() is kept as a permit.
    std::thread late([&] { thread_woken = notifier.wait_until(*clock, clock->now() + 10s); });
    clock->wait_for_sleepers(1);
    // Moving the clock to the deadline wakes the thread with false and takes it out of the queue.
    clock->advance(10s);
    late.join();
    EXPECT_EQ(thread_woken, false);
    notifier.notify();
    EXPECT_TRUE(notifier.wait_until(*clock, clock->now()));
}

}  // namespace
