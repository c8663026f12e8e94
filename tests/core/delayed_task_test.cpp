#include "core/runtime/delayed_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tavrelin_core::DelayedTask;
using tavrelin_core::ManualClock;
using tavrelin_core::Task;

// Keeps what is handed to it, so the test sees the hand-over apart from the running.
class HandOffs final : public tavrelin_core::Executor {
public:
    void spawn(Task task) override {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_changed.notify_all();
    }
    void spawn_blocking(Task task) override { task(); }

    // Waits until `count` tasks have been handed over. The limit only keeps a broken test from hanging.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_tasks.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }
    void run_all() {
        std::deque<Task> tasks;
        {
            std::lock_guard lock(m_mutex);
            tasks.swap(m_tasks);
        }
        for (auto& task : tasks) task();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Task> m_tasks;
};

TEST(DelayedTask, GoesToTheExecutorOnlyOnceTheDelayHasPassedOnItsClock) {
    HandOffs executor;
    auto clock = std::make_shared<ManualClock>();
    int ran = 0;
    DelayedTask task(executor, clock, 3s, [&] { ++ran; });
    ASSERT_TRUE(clock->wait_for_sleepers(1));

    clock->advance(2999ms);
    EXPECT_EQ(clock->sleepers(), 1u);  // still waiting, so nothing can have been handed over
    EXPECT_EQ(executor.count(), 0u);

    clock->advance(1ms);
    ASSERT_TRUE(executor.wait_for(1));
    EXPECT_EQ(ran, 0);  // handed over, not run on the waiting thread
    executor.run_all();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(task.cancel());
}

TEST(DelayedTask, ADelayThatHasAlreadyPassedIsHandedOverWithoutTheClockMoving) {
    for (auto delay : {0ms, -5ms}) {
        SCOPED_TRACE(delay.count());
        HandOffs executor;
        auto clock = std::make_shared<ManualClock>();
        DelayedTask task(executor, clock, delay, [] {});
        EXPECT_TRUE(executor.wait_for(1));
        EXPECT_EQ(clock->sleepers(), 0u);
    }
}

TEST(DelayedTask, ACancelledTaskNeverReachesTheExecutor) {
    enum class How { Cancel, Drop };
    for (auto how : {How::Cancel, How::Drop}) {
        SCOPED_TRACE(how == How::Cancel ? "cancel()" : "dropped");
        HandOffs executor;
        auto clock = std::make_shared<ManualClock>();
        std::optional<DelayedTask> task(std::in_place, executor, clock, 1s, [] {});
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        if (how == How::Cancel) {
            EXPECT_TRUE(task->cancel());
            EXPECT_FALSE(task->cancel());
        }
        task.reset();  // joins the waiting thread
        EXPECT_EQ(clock->sleepers(), 0u);
        clock->advance(1h);
        EXPECT_EQ(executor.count(), 0u);
    }
}

TEST(DelayedTask, AMovedTaskKeepsItsWaitAndItsCancel) {
    HandOffs executor;
    auto clock = std::make_shared<ManualClock>();
    DelayedTask first(executor, clock, 1s, [] {});
    DelayedTask moved(std::move(first));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_FALSE(first.cancel());  // NOLINT(bugprone-use-after-move): the moved-from one is inert
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_TRUE(moved.cancel());
}

TEST(DelayedTask, RunsOnAWorkerOfTheRuntimeWithTheSteadyClock) {
    tavrelin_core::Runtime runtime;
    std::promise<std::thread::id> ran_on;
    DelayedTask task(runtime, tavrelin_core::steady_clock(), 1ms, [&] { ran_on.set_value(std::this_thread::get_id()); });
    auto id = ran_on.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
