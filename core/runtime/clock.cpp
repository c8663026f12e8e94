/*
 * SteadyClock sleeps on the real time and ends early on a stop; ManualClock keeps its time and one
 * multiset entry per parked sleeper under one mutex, and each change to either notifies the one
 * condition variable that sleepers and wait_for_sleepers watch.
 */
#include "core/runtime/clock.h"

#include <algorithm>
#include <thread>

namespace tavrelin_core {

bool SteadyClock::sleep_until(time_point deadline, std::stop_token stop) {
    // A token with no source can never be stopped, so a plain sleep serves.
    if (!stop.stop_possible()) {
        std::this_thread::sleep_until(deadline);
        return true;
    }
    if (stop.stop_requested()) return false;
    // Nothing but the stop notifies this variable; the wait ends at the deadline or on the stop.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_until(lock, stop, deadline, [] { return false; });
    // A stop that lands only after the deadline still counts as the deadline reached.
    return !stop.stop_requested() || now() >= deadline;
}

std::shared_ptr<Clock> steady_clock() {
    static auto const clock = std::make_shared<SteadyClock>();
    return clock;
}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

bool ManualClock::sleep_until(time_point deadline, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    if (stop.stop_requested()) return false;
    if (deadline <= m_now) return true;
    // Parking is announced so that wait_for_sleepers sees the new count.
    auto parked = m_deadlines.insert(deadline);
    m_changed.notify_all();
    // Once the time reaches the deadline, advance() has already taken this sleeper off the list.
    if (m_changed.wait(lock, stop, [&] { return m_now >= deadline; })) return true;
    // A stopped sleeper removes its own entry, since advance() will not.
    m_deadlines.erase(parked);
    m_changed.notify_all();
    return false;
}

void ManualClock::advance(duration step) {
    std::lock_guard lock(m_mutex);
    m_now += std::max(step, duration::zero());
    // Drops every deadline at or before the new time: at time 10, deadlines {5, 10, 15} leave
    // {15}.
    m_deadlines.erase(m_deadlines.begin(), m_deadlines.upper_bound(m_now));
    m_changed.notify_all();
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(m_mutex);
    return m_deadlines.size();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::stop_token stop) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait(lock, stop, [&] { return m_deadlines.size() >= count; });
}

}  // namespace tavrelin_core
