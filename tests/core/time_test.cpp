/*
 * Tests both unix_ms overloads, which turn a system_clock time point or a timespec into whole
 * milliseconds since the Unix epoch. Both round down and clamp anything before the epoch to 0, and
 * the timespec overload also saturates at the largest uint64. now_unix_ms is only checked to be
 * later than 2021-01-01.
 */
#include "core/base/time.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using namespace std::chrono;
using tavrelin_core::unix_ms;

TEST(Time, UnixMillisecondsRoundDownAndStopAtTheEpoch) {
    struct Case {
        char const* name;
        system_clock::time_point when;
        std::uint64_t expected;
    };
    auto const epoch = system_clock::time_point{};
    auto const new_year_2021 = sys_days{year{2021} / January / 1};
    std::vector<Case> const cases = {
        {"epoch", epoch, 0},
        {"1 ms before the epoch", epoch - milliseconds(1), 0},
        {"under 1 ms before the epoch", epoch - microseconds(500), 0},
        {"a year before the epoch", sys_days{year{1969} / January / 1}, 0},
        {"under 1 ms after the epoch", epoch + microseconds(999), 0},
        {"1 ms after the epoch", epoch + milliseconds(1), 1},
        {"2021-01-01", new_year_2021, 1609459200000ull},
        {"2021-01-01 plus a fraction", new_year_2021 + milliseconds(123) + microseconds(999), 1609459200123ull},
        {"2100-03-01", sys_days{year{2100} / March / 1}, 4107542400000ull},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The calendar cases have day precision, so they are cast to the clock's own duration
        // before the call.
        EXPECT_EQ(unix_ms(time_point_cast<system_clock::duration>(c.when)), c.expected);
    }
}

TEST(Time, FileTimesInUnixMillisecondsRoundDownAndSaturate) {
    struct Case {
        char const* name;
        timespec time;
        std::uint64_t expected;
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // In the last case, kMax / 1000 seconds is 18446744073709551000 ms. Adding the 999 ms in the
    // fraction gives 18446744073709551999, which is past kMax (18446744073709551615), so the
    // result saturates instead of wrapping.
    std::vector<Case> const cases = {
        {"epoch", {0, 0}, 0},
        {"before the epoch", {-1, 999'999'999}, 0},
        {"under 1 ms", {0, 999'999}, 0},
        {"2021-01-01 plus a fraction", {1609459200, 123'999'999}, 1609459200123ull},
        {"seconds past the range", {std::numeric_limits<time_t>::max(), 0}, kMax},
        {"the fraction past the range", {static_cast<time_t>(kMax / 1000), 999'999'999}, kMax},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unix_ms(c.time), c.expected);
    }
}

TEST(Time, NowIsAfterTheEpoch) {
    EXPECT_GT(tavrelin_core::now_unix_ms(), 1609459200000ull);
}

}  // namespace
