#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace tavrelin_core {

// Milliseconds since the Unix epoch, rounded down; 0 for a time before the epoch.
[[nodiscard]] std::uint64_t unix_ms(std::chrono::system_clock::time_point when);
[[nodiscard]] inline std::uint64_t now_unix_ms() { return unix_ms(std::chrono::system_clock::now()); }
// The same for a file's time (st_mtim, st_ctim): 0 before the epoch, the largest value when past it.
[[nodiscard]] std::uint64_t unix_ms(timespec const& time);

}  // namespace tavrelin_core
