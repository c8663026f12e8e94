/*
 * Tests AsyncMutex, which passes a Guard to each lock continuation through an executor, in the
 * order the lock calls were made. The mutex stays held until that Guard is destroyed, unlocked or
 * assigned over, not merely until the continuation returns. ManualExecutor runs queued tasks only
 * on run_all, so a test can observe exactly what has run between steps. HeldTasks lets a test
 * destroy a task without running it. Other tests cover threads waiting through lock_and_wait,
 * try_lock, the queued count, and exclusion on a multi-threaded Runtime.
 */
#include "core/runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrelin_core::AsyncMutex;
using tavrelin_core::ManualExecutor;
using tavrelin_core::Task;

using Guard = AsyncMutex::Guard;

// The first caller moves its guard into first_guard, so the mutex stays held after its
// continuation returns and the other three stay queued through run_all.
TEST(AsyncMutex, CallersGetTheMutexInTheOrderTheyAsked) {
    ManualExecutor executor;
    AsyncMutex mutex(executor);
    std::vector<std::string> order;
    std::optional<Guard> first_guard;
    mutex.lock([&](Guard guard) {
        order.push_back("first");
        first_guard = std::move(guard);  // held past the end of its task
    });
    for (auto name : {"second", "third", "fourth"})
        mutex.lock([&, name](Guard) { order.push_back(name); });
    executor.run_all();
    EXPECT_EQ(order, (std::vector<std::string>{"first"}));

    // One arriving while the others wait comes after them, even as the mutex changes hands.
    mutex.lock([&](Guard) { order.push_back("late"); });
    first_guard.reset();
    executor.run_all();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "fourth", "late"}));
}

// The guard is moved into a shared_ptr that the follow-up task captures, so it lives until that
// task has run and been destroyed; only then may "next" run.
TEST(AsyncMutex, TheNextCallerWaitsForTheGuardNotForTheTask) {
    ManualExecutor executor;
    AsyncMutex mutex(executor);
    std::vector<std::string> order;
    mutex.lock([&](Guard guard) {
        order.push_back("holder");
        auto kept = std::make_shared<Guard>(std::move(guard));
        executor.spawn([&, kept] { order.push_back("holder's follow-up"); });
    });
    mutex.lock([&](Guard) { order.push_back("next"); });
    executor.run_all();
    EXPECT_EQ(order, (std::vector<std::string>{"holder", "holder's follow-up", "next"}));
}

// Each case holds guards of two mutexes. unlock() twice must release once and do no harm. A guard
// moved out and dropped releases the mutex. Assigning another guard over held releases held's
// mutex, after which held owns the unrelated mutex instead.
TEST(AsyncMutex, UnlockAndMoveAssignmentReleaseAtOnce) {
    struct Case {
        const char* what;
        void (*release)(std::optional<Guard>& held, std::optional<Guard>& other);
    };
    Case const cases[] = {
        {"unlock()", [](std::optional<Guard>& held, std::optional<Guard>&) { held->unlock(); held->unlock(); }},
        {"moved away and dropped", [](std::optional<Guard>& held, std::optional<Guard>&) { Guard gone(std::move(*held)); }},
        {"assigned over", [](std::optional<Guard>& held, std::optional<Guard>& other) { *held = std::move(*other); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ManualExecutor executor;
        AsyncMutex mutex(executor);
        AsyncMutex unrelated(executor);
        std::optional<Guard> held, other;
        mutex.lock([&](Guard guard) { held = std::move(guard); });
        unrelated.lock([&](Guard guard) { other = std::move(guard); });
        bool next_ran = false;
        mutex.lock([&](Guard) { next_ran = true; });
        executor.run_all();
        ASSERT_FALSE(next_ran);
        c.release(held, other);
        executor.run_all();
        EXPECT_TRUE(next_ran);
    }
}

// Holds its tasks until the test runs or drops the oldest.
class HeldTasks final : public tavrelin_core::Executor {
public:
    // spawn only queues the task, while spawn_blocking runs it inline.
    void spawn(Task task) override { m_tasks.push_back(std::move(task)); }
    void spawn_blocking(Task task) override { task(); }
    // The task is moved out and destroyed without being called, as if an executor discarded it.
    void drop_oldest() {
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
    }
    void run_oldest() {
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        task();
    }
    [[nodiscard]] std::size_t size() const { return m_tasks.size(); }

private:
    std::deque<Task> m_tasks;
};

// The first lock on a free mutex puts its continuation on the executor. The second waits inside
// the mutex, so the executor holds one task. Destroying the unrun first task must still hand the
// mutex on, which schedules the second, so the size is 1 again.
TEST(AsyncMutex, AContinuationDroppedUnrunStillReleasesTheMutex) {
    HeldTasks executor;
    AsyncMutex mutex(executor);
    bool second_ran = false;
    mutex.lock([](Guard) { ADD_FAILURE() << "a dropped continuation ran"; });
    mutex.lock([&](Guard) { second_ran = true; });
    ASSERT_EQ(executor.size(), 1u);
    executor.drop_oldest();
    ASSERT_EQ(executor.size(), 1u);
    executor.run_oldest();
    EXPECT_TRUE(second_ran);
}

// queued() counts the current holder as well as the waiters. Here that is the thread's own guard
// from the first lock_and_wait, the task, and the waiting thread, which makes 3, and 4 once "late
// task" asks.
TEST(AsyncMutex, AWaitingThreadTakesItsTurnInTheSameQueueAsTasks) {
    ManualExecutor executor;
    AsyncMutex mutex(executor);
    std::vector<std::string> order;
    std::mutex order_mutex;
    auto note = [&](std::string what) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(what));
    };
    EXPECT_EQ(mutex.queued(), 0u);
    // The mutex is free, so lock_and_wait returns at once with the guard, without needing the
    // executor.
    std::optional<Guard> first = mutex.lock_and_wait();  // free: at once
    note("first");
    mutex.lock([&](Guard) { note("task"); });
    std::thread waiter([&] {
        auto guard = mutex.lock_and_wait();
        note("thread");
    });
    while (mutex.queued() < 3) std::this_thread::yield();
    mutex.lock([&](Guard) { note("late task"); });
    EXPECT_EQ(mutex.queued(), 4u);
    first.reset();
    // The task's turn runs on the executor; the thread's comes once the task's guard is dropped.
    while (mutex.queued() > 0) executor.run_all();
    waiter.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "task", "thread", "late task"}));
    EXPECT_EQ(mutex.queued(), 0u);
}

// try_lock returns a guard only when nothing holds the mutex and nobody waits for it. A
// continuation granted the mutex but not yet run counts as holding it. A refused try_lock leaves
// nothing queued.
TEST(AsyncMutex, TryLockTakesOnlyAFreeMutexAndQueuesNothing) {
    ManualExecutor executor;
    AsyncMutex mutex(executor);
    std::vector<std::string> order;

    // Free: taken on the spot; a caller arriving meanwhile waits for its guard.
    auto taken = mutex.try_lock();
    ASSERT_TRUE(taken.has_value());
    mutex.lock([&](Guard) { order.push_back("queued"); });
    EXPECT_FALSE(mutex.try_lock().has_value());
    executor.run_all();
    EXPECT_TRUE(order.empty());
    taken.reset();
    executor.run_all();
    EXPECT_EQ(order, (std::vector<std::string>{"queued"}));

    // Held by a task, or with a waiter granted but not yet run: refused, and no turn is left behind.
    std::optional<Guard> held;
    mutex.lock([&](Guard guard) { held = std::move(guard); });
    EXPECT_FALSE(mutex.try_lock().has_value());
    executor.run_all();
    EXPECT_FALSE(mutex.try_lock().has_value());
    // After run_all, the held guard is the only thing counted, so holding alone gives a count of
    // 1.
    EXPECT_EQ(mutex.queued(), 1u);
    held.reset();
    EXPECT_EQ(mutex.queued(), 0u);
    // The guard try_lock returns here is a temporary, destroyed at the end of the statement, so
    // the count is back to 0 on the next line.
    EXPECT_TRUE(mutex.try_lock().has_value());
    EXPECT_EQ(mutex.queued(), 0u);
}

// 2000 tasks each take the mutex on the Runtime's threads. inside counts concurrent holders, and
// any holder that finds it non-zero records an overlap. The last one to finish sets the promise,
// and the wait on it keeps every captured local alive until all continuations have run.
TEST(AsyncMutex, NoTwoHoldersOverlapOnTheRuntime) {
    constexpr int kCallers = 2000;
    tavrelin_core::Runtime runtime;
    AsyncMutex mutex(runtime);
    std::atomic<int> inside{0}, overlaps{0}, done{0};
    int counter = 0;  // plain on purpose: only the mutex keeps it whole
    std::promise<void> all_done;
    for (int i = 0; i < kCallers; ++i)
        runtime.spawn([&] {
            mutex.lock([&](Guard) {
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                ++counter;
                inside.fetch_sub(1);
                if (done.fetch_add(1) + 1 == kCallers) all_done.set_value();
            });
        });
    all_done.get_future().wait();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, kCallers);
}

}  // namespace
