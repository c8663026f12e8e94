#include "core/runtime/notifier.h"

namespace tavrelin_core {

void Notifier::notify() {
    Task woken;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiters.empty()) {
            m_permit = true;
            return;
        }
        woken = std::move(m_waiters.front());
        m_waiters.pop_front();
    }
    m_executor.spawn(std::move(woken));
}

void Notifier::wait(Task then) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_permit) {
            m_waiters.push_back(std::move(then));
            return;
        }
        m_permit = false;
    }
    m_executor.spawn(std::move(then));
}

}  // namespace tavrelin_core
