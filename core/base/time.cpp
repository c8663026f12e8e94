#include "core/base/time.h"

#include <limits>

namespace tavrelin_core {

std::uint64_t unix_ms(std::chrono::system_clock::time_point when) {
    // duration_cast truncates toward zero, so a time less than a millisecond before the epoch is 0 too.
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::uint64_t unix_ms(timespec const& time) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (time.tv_sec < 0) return 0;
    auto seconds = static_cast<std::uint64_t>(time.tv_sec);
    auto fraction = static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
    if (seconds > kMax / 1000) return kMax;
    auto whole = seconds * 1000;
    return whole > kMax - fraction ? kMax : whole + fraction;
}

}  // namespace tavrelin_core
