// A monotonic clock that code waits on, so that tests can replace the passing of time.
//
//     auto clock = tavrelin_core::steady_clock();           // the program's clock
//     std::stop_source cancel;
//     if (!clock->sleep_for(20ms, cancel.get_token())) return;   // cancelled while asleep
//
// Cancellation is std::stop_source / std::stop_token: a sleep given a token ends as soon as a stop
// is requested on its source. ManualClock is the test double: its time moves only when the test
// advances it, and a test can wait until a given number of threads sleep on it.
//
// Threads: every member of every clock may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace tavrelin_core {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    [[nodiscard]] virtual time_point now() const = 0;
    // Sleeps until `deadline`. True when the deadline was reached; false when a stop was requested
    // on `stop` first (also when it already was at the call).
    virtual bool sleep_until(time_point deadline, std::stop_token stop = {}) = 0;
    bool sleep_for(duration length, std::stop_token stop = {}) { return sleep_until(now() + length, std::move(stop)); }
};

// std::chrono::steady_clock.
class SteadyClock final : public Clock {
public:
    [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_until(time_point deadline, std::stop_token stop = {}) override;
};

// The one SteadyClock of the program.
[[nodiscard]] std::shared_ptr<Clock> steady_clock();

// Time stands still until advance(). A sleeper wakes once the clock has been advanced to or past
// its deadline; a sleep whose deadline has already come returns at once without parking.
class ManualClock final : public Clock {
public:
    explicit ManualClock(time_point start = time_point{}) : m_now(start) {}

    [[nodiscard]] time_point now() const override;
    bool sleep_until(time_point deadline, std::stop_token stop = {}) override;

    // Moves the time forward by `step` (a negative step counts as none) and wakes every sleeper
    // whose deadline it reaches. Those sleepers stop counting as parked before this returns.
    void advance(duration step);
    // The threads parked in a sleep now.
    [[nodiscard]] std::size_t sleepers() const;
    // Waits until at least `count` threads are parked. False when a stop is requested on `stop`
    // first, which lets a test stop waiting once the code it drives has returned instead.
    bool wait_for_sleepers(std::size_t count, std::stop_token stop = {}) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable_any m_changed;
    time_point m_now;
    std::multiset<time_point> m_deadlines;  // one per parked sleeper
};

}  // namespace tavrelin_core
