#include "core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/one_answer.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using tavrelin_core::ManualExecutor;
using tavrelin_core::Runtime;
using tavrelin_core::ThreadPool;
using tavrelin_core::Task;

// Holds `parties` threads until all have arrived. The wait is bounded only so that a pool which
// cannot run them side by side fails the test instead of hanging it.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : m_parties(parties) {}
    bool arrive_and_wait() {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        return m_changed.wait_for(lock, 60s, [&] { return m_arrived >= m_parties; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_parties;
    int m_arrived = 0;
};

// Hands `parties` tasks to `submit`, each waiting until all have started; after `meanwhile` runs,
// waits for every task and answers how many met all the others.
template <class Submit, class Meanwhile>
int run_side_by_side(int parties, Submit submit, Meanwhile meanwhile) {
    Rendezvous all_running(parties);
    std::atomic<int> met{0};
    std::latch done(parties);
    for (int i = 0; i < parties; ++i)
        submit([&] {
            if (all_running.arrive_and_wait()) met.fetch_add(1);
            done.count_down();
        });
    meanwhile();
    done.wait();
    return met.load();
}

TEST(ThreadPool, RunsEverySubmittedTask) {
    struct Size {
        std::size_t min;
        std::size_t max;
    };
    constexpr int kTasks = 500;
    for (auto const& size : std::vector<Size>{{0, 1}, {1, 1}, {0, 4}, {2, 8}, {4, 2}}) {
        SCOPED_TRACE(std::to_string(size.min) + ".." + std::to_string(size.max));
        std::atomic<int> ran{0};
        std::latch done(kTasks);
        ThreadPool pool(size.min, size.max);
        for (int i = 0; i < kTasks; ++i)
            pool.submit([&] {
                ran.fetch_add(1);
                done.count_down();
            });
        done.wait();
        EXPECT_EQ(ran.load(), kTasks);
    }
}

TEST(ThreadPool, FinishesQueuedTasksBeforeItIsDestroyed) {
    constexpr int kTasks = 100;
    std::atomic<int> ran{0};
    std::latch gate(1);
    {
        ThreadPool pool(1, 1);
        pool.submit([&] { gate.wait(); });
        for (int i = 0; i < kTasks; ++i) pool.submit([&] { ran.fetch_add(1); });
        gate.count_down();
    }
    EXPECT_EQ(ran.load(), kTasks);
}

TEST(ThreadPool, StartsThreadsOnDemandUpToTheMaximum) {
    constexpr int kParties = 8;
    ThreadPool pool(0, kParties);
    auto met = run_side_by_side(kParties, [&](Task task) { pool.submit(std::move(task)); }, [] {});
    EXPECT_EQ(met, kParties) << "the pool did not run " << kParties << " tasks side by side";
}

TEST(ThreadPool, ThreadsBeyondTheMinimumEndOnceIdleAndStartAgainOnDemand) {
    constexpr int kParties = 24;
    ThreadPool pool(1, 64, 50ms);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto met = run_side_by_side(kParties, [&](Task task) { pool.submit(std::move(task)); }, [] {});
        EXPECT_EQ(met, kParties);
        EXPECT_GE(pool.threads(), static_cast<std::size_t>(kParties));
        // Idle, the extra threads end (the bound only keeps a broken pool from hanging the test).
        test_env::eventually([&] { return pool.threads() <= 1; }, 30s, 10ms);
        EXPECT_EQ(pool.threads(), 1u);
    }
}

TEST(Runtime, TheBlockingPoolRunsHundredsOfWaitingTasksAtOnce) {
    // Each task waits until all have started: only a pool that grows to run them side by side ends.
    constexpr int kParties = 300;
    Runtime runtime(2);
    auto met = run_side_by_side(
        kParties, [&](Task task) { runtime.spawn_blocking(std::move(task)); },
        [&] {
            // Meanwhile the two workers are free.
            std::latch worker_ran(1);
            runtime.spawn([&] { worker_ran.count_down(); });
            worker_ran.wait();
        });
    EXPECT_EQ(met, kParties);
}

TEST(ThreadPool, TaskSubmittedByATaskDuringShutdownStillRuns) {
    auto pool = std::make_unique<ThreadPool>(0, 4);
    std::latch gate(1);
    std::atomic<int> follow_up_ran{0};
    ThreadPool* raw = pool.get();
    pool->submit([&, raw] {
        gate.wait();
        raw->submit([&] { follow_up_ran.fetch_add(1); });
    });
    std::jthread destroyer([&] { pool.reset(); });
    // Give the destructor time to start; the test holds whichever way the race goes.
    std::this_thread::sleep_for(50ms);
    gate.count_down();
    destroyer.join();
    EXPECT_EQ(follow_up_ran.load(), 1);
}

TEST(Runtime, RunsEverySpawnedTaskOnBothPools) {
    constexpr int kTasks = 300;
    Runtime runtime;
    std::atomic<int> workers{0}, blocking{0};
    std::latch done(2 * kTasks);
    for (int i = 0; i < kTasks; ++i) {
        runtime.spawn([&] {
            workers.fetch_add(1);
            done.count_down();
        });
        runtime.spawn_blocking([&] {
            blocking.fetch_add(1);
            done.count_down();
        });
    }
    done.wait();
    EXPECT_EQ(workers.load(), kTasks);
    EXPECT_EQ(blocking.load(), kTasks);
}

TEST(Runtime, WorkersMayAllWaitOnBlockingWork) {
    // More tasks than worker threads, each waiting on its own blocking job: this only finishes when
    // blocking work never needs a free worker thread.
    int const tasks = 4 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    Runtime runtime;
    std::atomic<int> sum{0};
    std::latch done(tasks);
    for (int i = 0; i < tasks; ++i)
        runtime.spawn([&, i] {
            tavrelin_core::OneAnswer<int> answer;
            runtime.spawn_blocking([i, to = answer.sender()] { to.send(i); });
            sum.fetch_add(answer.wait().value_or(0));
            done.count_down();
        });
    done.wait();
    EXPECT_EQ(sum.load(), tasks * (tasks - 1) / 2);
}

TEST(ManualExecutor, RunsNothingUntilRunAllThenInOrder) {
    ManualExecutor executor;
    std::vector<int> order;
    for (int i = 1; i <= 3; ++i) executor.spawn([&, i] { order.push_back(i); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(executor.pending(), 3u);
    EXPECT_EQ(executor.run_all(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(executor.pending(), 0u);
    EXPECT_EQ(executor.run_all(), 0u);
}

TEST(ManualExecutor, TasksQueuedByTasksRunInTheSameDrain) {
    ManualExecutor executor;
    std::vector<std::string> order;
    executor.spawn([&] {
        order.push_back("a");
        executor.spawn([&] {
            order.push_back("a1");
            executor.spawn([&] { order.push_back("a1x"); });
        });
        executor.spawn([&] { order.push_back("a2"); });
    });
    executor.spawn([&] { order.push_back("b"); });
    EXPECT_EQ(executor.run_all(), 5u);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a1", "a2", "a1x"}));
    EXPECT_EQ(executor.pending(), 0u);
}

TEST(ManualExecutor, TaskMayWaitOnItsBlockingWork) {
    ManualExecutor executor;
    int result = 0;
    executor.spawn([&] {
        tavrelin_core::OneAnswer<int> answer;
        executor.spawn_blocking([to = answer.sender()] { to.send(41); });
        result = answer.wait().value_or(0) + 1;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(executor.run_all(), 1u);
    EXPECT_EQ(result, 42);
}

TEST(Runtime, WorkerThreadsAreMarkedAndBlockingOnesAreNot) {
    // The mark lets a hop that would wait refuse to run on a worker.
    EXPECT_FALSE(tavrelin_core::on_worker_thread());
    Runtime runtime(2);
    std::promise<bool> on_worker, on_blocking;
    runtime.spawn([&] { on_worker.set_value(tavrelin_core::on_worker_thread()); });
    runtime.spawn_blocking([&] { on_blocking.set_value(tavrelin_core::on_worker_thread()); });
    EXPECT_TRUE(on_worker.get_future().get());
    EXPECT_FALSE(on_blocking.get_future().get());

    // A manual executor marks the thread that runs its queued tasks while each runs, and not the
    // blocking work such a task starts, which runs at once.
    ManualExecutor manual;
    std::vector<bool> seen;
    manual.spawn([&] {
        seen.push_back(tavrelin_core::on_worker_thread());
        manual.spawn_blocking([&] { seen.push_back(tavrelin_core::on_worker_thread()); });
        seen.push_back(tavrelin_core::on_worker_thread());
    });
    manual.spawn_blocking([&] { seen.push_back(tavrelin_core::on_worker_thread()); });
    manual.run_all();
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));
    EXPECT_FALSE(tavrelin_core::on_worker_thread());
}

}  // namespace

namespace {

// A task that runs until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    void pass() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 60s, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

}  // namespace

TEST(ThreadPool, ShutdownDropsQueuedAndLaterTasksAndJoinsOnceTheRunningOnesEnd) {
    ThreadPool pool(1, 1);
    Gate gate;
    std::atomic<int> ran{0};
    pool.submit([&] { gate.pass(); });
    gate.wait_entered();
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++ran; });
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        gate.release();
    });
    EXPECT_TRUE(pool.shutdown(std::chrono::steady_clock::now() + 60s));
    releaser.join();
    pool.submit([&] { ++ran; });
    EXPECT_EQ(ran.load(), 0);  // queued before and submitted after: dropped, never run
    EXPECT_EQ(pool.threads(), 0u);
}

TEST(ThreadPool, ShutdownGivesUpAtItsDeadlineOnATaskThatDoesNotEnd) {
    // Kept for the whole run: a pool whose shutdown gave up is never destroyed while its task runs.
    static auto* pool = new ThreadPool(1, 2);
    static Gate gate;
    pool->submit([] { gate.pass(); });
    gate.wait_entered();
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool->shutdown(start + 200ms));
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 10s);
    gate.release();
}
