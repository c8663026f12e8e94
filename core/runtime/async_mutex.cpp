#include "core/runtime/async_mutex.h"

#include <utility>

namespace tavrelin_core {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (auto state = std::exchange(m_state, nullptr)) release(state);
}

AsyncMutex::AsyncMutex(Executor& executor) : m_state(std::make_shared<State>()) { m_state->executor = &executor; }

void AsyncMutex::lock(Continuation then) {
    {
        std::lock_guard lock(m_state->mutex);
        // Waiting callers come first even in the moment between a release and their turn.
        if (m_state->held) {
            m_state->waiters.push_back(std::move(then));
            return;
        }
        m_state->held = true;
    }
    grant(m_state, std::move(then));
}

void AsyncMutex::grant(std::shared_ptr<State> const& state, Continuation then) {
    // The guard rides along in a shared pointer, so a task dropped unrun still releases the mutex.
    auto guard = std::make_shared<Guard>(Guard(state));
    state->executor->spawn([guard, then = std::move(then)] { then(std::move(*guard)); });
}

void AsyncMutex::release(std::shared_ptr<State> const& state) {
    Continuation next;
    {
        std::lock_guard lock(state->mutex);
        if (state->waiters.empty()) {
            state->held = false;
            return;
        }
        // The mutex passes straight to the oldest waiter and stays held throughout.
        next = std::move(state->waiters.front());
        state->waiters.pop_front();
    }
    grant(state, std::move(next));
}

}  // namespace tavrelin_core
