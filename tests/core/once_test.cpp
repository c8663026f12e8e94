/*
 * Tests Once<T>. Concurrent first callers all wait for a single run of the loader and get a
 * reference to the same stored value. A loader that returns an error Result has that error stored
 * like any value. A loader that throws passes the exception on and leaves nothing stored, so the
 * next get() runs it again.
 */
#include "core/base/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.h"

namespace {

using tavrelin_core::Once;
using tavrelin_core::Result;

TEST(Once, ConcurrentFirstUsersWaitForTheOneLoadAndShareItsValue) {
    std::atomic<int> loads{0};
    Once<std::string> once([&] {
        ++loads;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others arrive during the load
        return std::string("loaded");
    });
    constexpr std::size_t kUsers = 8;
    // The latch releases all eight threads together, so their get() calls overlap with the 20 ms
    // load.
    std::latch start(kUsers);
    std::vector<std::string const*> seen(kUsers);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kUsers; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &once.get();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(loads.load(), 1);
    for (auto const* value : seen) {
        // Equal addresses show that every caller got the one stored object, not a copy.
        EXPECT_EQ(value, seen.front());
        EXPECT_EQ(*value, "loaded");
    }
    EXPECT_EQ(&once.get(), seen.front());
    EXPECT_EQ(loads.load(), 1);
}

TEST(Once, AnErrorIsKeptLikeAnyValueAndAThrowingLoadIsTriedAgain) {
    int failed_loads = 0;
    Once<Result<int>> failed([&]() -> Result<int> {
        ++failed_loads;
        return tavrelin_core::fail("cannot read");
    });
    EXPECT_EQ(failed.get().error(), "cannot read");
    EXPECT_EQ(failed.get().error(), "cannot read");
    EXPECT_EQ(failed_loads, 1);

    int throwing_loads = 0;
    Once<int> throwing([&] {
        if (++throwing_loads == 1) throw std::runtime_error("interrupted");
        return 7;
    });
    // The failed first load is not stored; the second call loads 7, and the third reuses it.
    EXPECT_THROW((void)throwing.get(), std::runtime_error);
    EXPECT_EQ(throwing.get(), 7);
    EXPECT_EQ(throwing.get(), 7);
    EXPECT_EQ(throwing_loads, 2);
}

}  // namespace
