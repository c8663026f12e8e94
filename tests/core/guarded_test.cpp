#include "core/base/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrelin_core::Guarded;

TEST(Guarded, WithLockReachesTheValueAndReturnsTheResult) {
    Guarded<std::vector<int>> guarded(std::vector<int>{1});
    guarded.with_lock([](std::vector<int>& v) { v.push_back(2); });
    auto size = guarded.with_lock([](std::vector<int>& v) { return v.size(); });
    EXPECT_EQ(size, 2u);
    auto const& read_only = guarded;
    EXPECT_EQ(read_only.with_lock([](std::vector<int> const& v) { return v.back(); }), 2);
    EXPECT_FALSE(guarded.poisoned());
}

TEST(Guarded, CallsFromManyThreadsAreSerialised) {
    Guarded<long> counter;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) counter.with_lock([](long& v) { ++v; });
        });
    threads.clear();
    EXPECT_EQ(counter.with_lock([](long& v) { return v; }), 80000);
}

TEST(Guarded, EscapingExceptionPoisonsUntilCleared) {
    Guarded<std::string> guarded("before");
    EXPECT_THROW(guarded.with_lock([](std::string& s) {
        s = "half";
        throw std::runtime_error("failed");
    }),
                 std::runtime_error);
    EXPECT_TRUE(guarded.poisoned());
    // Poisoning does not stop later calls; the half-changed value is still there.
    EXPECT_EQ(guarded.with_lock([](std::string& s) { return s; }), "half");
    EXPECT_TRUE(guarded.poisoned());

    guarded.clear_poison();
    EXPECT_FALSE(guarded.poisoned());
    guarded.with_lock([](std::string& s) { s = "after"; });
    EXPECT_FALSE(guarded.poisoned());
}

TEST(Guarded, ExceptionCaughtInsideDoesNotPoison) {
    Guarded<int> guarded(1);
    guarded.with_lock([](int& v) {
        try {
            throw std::runtime_error("handled");
        } catch (std::exception const&) {
            v = 2;
        }
    });
    EXPECT_FALSE(guarded.poisoned());
}

// A call made while another exception is already unwinding (here from a destructor) must not be
// mistaken for a failure of its own.
TEST(Guarded, CallDuringAnotherUnwindDoesNotPoison) {
    Guarded<int> guarded(0);
    struct TouchOnUnwind {
        Guarded<int>& guarded;
        ~TouchOnUnwind() { guarded.with_lock([](int& v) { ++v; }); }
    };
    try {
        TouchOnUnwind touch{guarded};
        throw std::runtime_error("elsewhere");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(guarded.with_lock([](int& v) { return v; }), 1);
    EXPECT_FALSE(guarded.poisoned());
}

}  // namespace
