/*
 * Tests parallel_for(count, pieces, fn). It cuts [0, count) into runs of equal length, the last
 * possibly shorter, and calls fn(first, last) once per run. Each run goes to a different thread,
 * and the run starting at 0 runs on the calling thread. An exception from any run is thrown again
 * on the caller once every run has ended.
 */
#include "core/runtime/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrelin_core::parallel_for;

TEST(ParallelFor, EveryIndexRunsOnceInRunsOfEqualLength) {
    struct Case {
        std::size_t count, pieces;
        std::size_t runs;  // how many runs the items are cut into
    };
    // The counts fit a run length of count / pieces rounded up. For example 5 items in 4 pieces
    // gives length 2, so [0,2), [2,4), [4,5) make three runs; 9 in 4 gives length 3 and three
    // runs; 1000 in 7 gives 143 and seven runs. Zero pieces still make one run, and 100 pieces for
    // 4 items give four one-item runs.
    Case const cases[] = {
        {1, 1, 1}, {1, 4, 1}, {5, 4, 3}, {8, 4, 4}, {9, 4, 3}, {1000, 7, 7}, {3, 0, 1}, {4, 100, 4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " items in " + std::to_string(c.pieces) + " pieces");
        std::vector<std::atomic<int>> seen(c.count);
        std::mutex mutex;
        std::set<std::pair<std::size_t, std::size_t>> runs;
        std::set<std::thread::id> threads;
        auto const caller = std::this_thread::get_id();
        bool first_on_caller = false;
        parallel_for(c.count, c.pieces, [&](std::size_t first, std::size_t last) {
            for (auto i = first; i < last; ++i) seen[i].fetch_add(1);
            std::lock_guard lock(mutex);
            runs.emplace(first, last);
            threads.insert(std::this_thread::get_id());
            if (first == 0) first_on_caller = std::this_thread::get_id() == caller;
        });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i].load(), 1) << "index " << i;
        EXPECT_EQ(runs.size(), c.runs);
        // Each run ran on a distinct thread, the caller's included.
        EXPECT_EQ(threads.size(), c.runs);
        EXPECT_TRUE(first_on_caller);
        // The set is ordered, so its first run starts at 0 and gives the run length; every run has
        // that length except the last, which is cut at count.
        std::size_t const step = runs.begin()->second;
        for (auto const& [first, last] : runs) EXPECT_EQ(last - first, std::min(step, c.count - first));
    }
}

TEST(ParallelFor, NoItemsRunNothing) {
    for (std::size_t pieces : {0u, 1u, 4u}) {
        bool ran = false;
        parallel_for(0, pieces, [&](std::size_t, std::size_t) { ran = true; });
        EXPECT_FALSE(ran);
    }
}

// The exception comes out on the calling thread once every run has ended; of several, the first
// run's in order, whichever thread threw it.
TEST(ParallelFor, WhatARunThrowsIsThrownAgainAfterAllRunsEnded) {
    struct Case {
        char const* what;
        std::set<std::size_t> throwing;  // runs that throw, by their first index / 10
        std::string expected;
    };
    Case const cases[] = {
        {"the caller's run", {0}, "run 0"},
        {"a helper's run", {2}, "run 2"},
        {"several", {3, 1, 2}, "run 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> ended{0};
        try {
            parallel_for(40, 4, [&](std::size_t first, std::size_t) {
                // Run 0 sleeps 40 ms and run 30 only 10 ms, so higher runs throw first, and the
                // one rethrown must still be the lowest throwing run.
                std::this_thread::sleep_for(std::chrono::milliseconds(40 - first));  // later runs end first
                ended.fetch_add(1);
                if (c.throwing.contains(first / 10)) throw std::runtime_error("run " + std::to_string(first / 10));
            });
            ADD_FAILURE() << "nothing thrown";
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(error.what(), c.expected);
        }
        // All four runs ended, the throwing ones included, before the exception reached the
        // caller.
        EXPECT_EQ(ended.load(), 4);
    }
}

}  // namespace
