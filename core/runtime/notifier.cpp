/*
 * Hands single permits to a queue of waiters in arrival order, each either an executor
 * continuation or a thread sleeping on a clock; one mutex guards the queue and the stored permit.
 */
#include "core/runtime/notifier.h"

#include <algorithm>

namespace tavrelin_core {

void Notifier::notify() {
    Waiter woken;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiters.empty()) {
            m_permit = true;
            return;
        }
        woken = std::move(m_waiters.front());
        m_waiters.pop_front();
    }
    // A sleeping thread is woken by stopping its sleep; a task is spawned instead.
    if (woken.woken) woken.woken->request_stop();
    else m_executor.spawn(std::move(woken.then));
}

void Notifier::wait(Task then) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_permit) {
            m_waiters.push_back({std::move(then), nullptr});
            return;
        }
        m_permit = false;
    }
    m_executor.spawn(std::move(then));
}

bool Notifier::wait_until(Clock& clock, Clock::time_point deadline) {
    auto woken = std::make_shared<std::stop_source>();
    {
        std::lock_guard lock(m_mutex);
        if (m_permit) {
            m_permit = false;
            return true;
        }
        m_waiters.push_back({{}, woken});
    }
    // Ends at the deadline, or earlier when notify() requests a stop on this source.
    clock.sleep_until(deadline, woken->get_token());
    std::lock_guard lock(m_mutex);
    // Still queued: no notify() chose this waiter, so none is taken from a later one.
    auto queued = std::find_if(m_waiters.begin(), m_waiters.end(), [&](Waiter const& w) { return w.woken == woken; });
    // Already off the queue: a notify() chose this waiter, so the permit is its own.
    if (queued == m_waiters.end()) return true;
    m_waiters.erase(queued);
    return false;
}

}  // namespace tavrelin_core
