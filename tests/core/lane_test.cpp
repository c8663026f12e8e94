/*
 * Tests Lane, which caps how many of its tasks run at once on an executor and keeps the rest
 * waiting. A latch holds the running tasks so the test can read the cap, the running and waiting
 * counts, and the start order, and check that other pool work still runs. A Dropping executor
 * shows that a task discarded unrun frees its place, takes the tasks waiting behind it with it,
 * and releases their closures.
 */
#include "core/runtime/lane.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavrelin_core::Lane;
using tavrelin_core::Runtime;

using test_env::eventually;

TEST(Lane, HoldsAtMostItsLimitOfThreadsAndRunsTheRestInOrderOnceTheyEnd) {
    struct Case {
        std::size_t limit;
        int tasks;
    };
    for (auto const c : {Case{1, 20}, Case{3, 40}, Case{8, 100}}) {
        SCOPED_TRACE(c.limit);
        Runtime runtime(2);
        Lane lane(c.limit);
        std::latch gate(1);
        std::atomic<int> inside{0}, most{0}, ran{0};
        std::mutex order_mutex;
        std::vector<int> order;
        for (int i = 0; i < c.tasks; ++i)
            lane.run(runtime, [&, i] {
                int const now = inside.fetch_add(1) + 1;
                int seen = most.load();
                // This raises `most` to the highest count seen. On failure compare_exchange_weak
                // reloads `seen`, so the loop stops once another thread has stored a count at
                // least as high.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                {
                    std::lock_guard lock(order_mutex);
                    order.push_back(i);
                }
                // Every task blocks here, so exactly `limit` tasks are inside until count_down.
                gate.wait();
                inside.fetch_sub(1);
                ran.fetch_add(1);
            });
        ASSERT_TRUE(eventually([&] { return inside.load() == static_cast<int>(c.limit); }));
        std::this_thread::sleep_for(20ms);  // room for a task beyond the limit to start, if it could
        EXPECT_EQ(inside.load(), static_cast<int>(c.limit));
        EXPECT_EQ(lane.running(), c.limit);
        // Tasks beyond the cap wait, for example 40 - 3 = 37.
        EXPECT_EQ(lane.waiting(), static_cast<std::size_t>(c.tasks) - c.limit);
        // Another task on the pool runs meanwhile.
        std::atomic<bool> other{false};
        // Work spawned on the runtime directly, not through the lane, must still run while the
        // lane's tasks hold their places.
        runtime.spawn_blocking([&] { other = true; });
        EXPECT_TRUE(eventually([&] { return other.load(); }));
        gate.count_down();
        ASSERT_TRUE(eventually([&] { return ran.load() == c.tasks; }));
        EXPECT_EQ(most.load(), static_cast<int>(c.limit));
        EXPECT_TRUE(eventually([&] { return lane.running() == 0; }));
        EXPECT_EQ(lane.waiting(), 0u);
        std::lock_guard lock(order_mutex);
        // Only with one place must tasks start in exactly the order 0..tasks-1. With more places,
        // starts may interleave, so only the count is checked.
        if (c.limit == 1) {
            std::vector<int> expected(static_cast<std::size_t>(c.tasks));
            for (int i = 0; i < c.tasks; ++i) expected[static_cast<std::size_t>(i)] = i;
            EXPECT_EQ(order, expected);
        } else {
            EXPECT_EQ(static_cast<int>(order.size()), c.tasks);
        }
    }
}

// An executor whose pool has gone: it drops every task unrun.
class Dropping final : public tavrelin_core::Executor {
public:
    void spawn(tavrelin_core::Task) override {}
    // Only spawn_blocking counts its drops. The test expects a count of one.
    void spawn_blocking(tavrelin_core::Task) override { ++dropped; }
    int dropped = 0;
};

TEST(Lane, ATaskDroppedUnrunFreesItsPlaceAndDropsThoseWaitingBehindIt) {
    Runtime runtime(2);
    Lane lane(1);
    std::latch gate(1);
    std::atomic<int> ran{0};
    // Both waiting tasks hold a copy of `counted`. The use count returning to 1 shows that both
    // closures were destroyed.
    auto counted = std::make_shared<int>(0);
    lane.run(runtime, [&] {
        gate.wait();
        ran.fetch_add(1);
    });
    ASSERT_TRUE(eventually([&] { return lane.running() == 1; }));
    Dropping gone;
    // Waiting behind the running one, to go to the dropping executor when their turn comes.
    lane.run(gone, [&ran, counted] { ran.fetch_add(1); });
    lane.run(runtime, [&ran, counted] { ran.fetch_add(1); });
    EXPECT_EQ(lane.waiting(), 2u);
    gate.count_down();
    ASSERT_TRUE(eventually([&] { return lane.running() == 0; }));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(gone.dropped, 1);
    EXPECT_EQ(lane.waiting(), 0u);
    EXPECT_EQ(counted.use_count(), 1) << "the dropped tasks were not released";
    // The lane goes on taking work.
    lane.run(runtime, [&] { ran.fetch_add(1); });
    EXPECT_TRUE(eventually([&] { return ran.load() == 2; }));
}

}  // namespace
