#include "core/base/time.h"

namespace tavrelin_core {

std::uint64_t unix_ms(std::chrono::system_clock::time_point when) {
    // duration_cast truncates toward zero, so a time less than a millisecond before the epoch is 0 too.
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

}  // namespace tavrelin_core
