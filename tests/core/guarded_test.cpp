#include "core/base/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrelin_core::Guarded;
using tavrelin_core::Result;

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

// with_lock_or and with_lock_checked call fn while the value is sound, answer in its place once it is
// poisoned (fn not called), and poison like with_lock when an exception leaves fn; the const form
// never poisons.
TEST(Guarded, CheckedCallsAnswerInPlaceOfAPoisonedValue) {
    Guarded<int> guarded(1);
    int calls = 0;
    auto read = [&](int& v) -> Result<int> {
        ++calls;
        return v;
    };
    EXPECT_EQ(guarded.with_lock_checked(read), Result<int>(1));
    EXPECT_EQ(guarded.with_lock_or(-1, [&](int& v) { return v + 1; }), 2);
    EXPECT_EQ(calls, 1);

    EXPECT_THROW(guarded.with_lock_or(0, [](int& v) -> int {
        v = 5;
        throw std::runtime_error("failed");
    }),
                 std::runtime_error);
    ASSERT_TRUE(guarded.poisoned());

    auto answer = guarded.with_lock_checked(read);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), tavrelin_core::kPoisonedLock);
    EXPECT_EQ(guarded.with_lock_or(-1, [&](int& v) { return ++calls + v; }), -1);
    auto const& read_only = guarded;
    EXPECT_EQ(read_only.with_lock_or(-1, [](int const& v) { return v; }), -1);
    EXPECT_EQ(calls, 1);

    guarded.clear_poison();
    EXPECT_EQ(guarded.with_lock_checked(read), Result<int>(5));
    EXPECT_THROW(read_only.with_lock_or(0, [](int const&) -> int { throw std::runtime_error("read"); }), std::runtime_error);
    EXPECT_FALSE(guarded.poisoned());
}

}  // namespace
