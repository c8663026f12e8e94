#include "core/runtime/async_mutex.h"

#include <utility>

#include "core/runtime/one_answer.h"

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

void AsyncMutex::lock(Continuation then) { enqueue({std::move(then), true}); }

AsyncMutex::Guard AsyncMutex::lock_and_wait() {
    OneAnswer<Guard> turn;
    enqueue({[to = turn.sender()](Guard guard) { to.send(std::move(guard)); }, false});
    // The waker holds the only sender and always sends: a guard comes.
    return std::move(*turn.wait());
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->held) return std::nullopt;
        m_state->held = true;
    }
    return Guard(m_state);
}

std::size_t AsyncMutex::queued() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->held ? 1 + m_state->waiters.size() : 0;
}

void AsyncMutex::enqueue(Waiter waiter) {
    {
        std::lock_guard lock(m_state->mutex);
        // Waiting callers come first even in the moment between a release and their turn.
        if (m_state->held) {
            m_state->waiters.push_back(std::move(waiter));
            return;
        }
        m_state->held = true;
    }
    grant(m_state, std::move(waiter));
}

void AsyncMutex::grant(std::shared_ptr<State> const& state, Waiter waiter) {
    Guard guard(state);
    if (!waiter.on_executor) return waiter.then(std::move(guard));
    // The guard rides along in a shared pointer, so a task dropped unrun still releases the mutex.
    auto held = std::make_shared<Guard>(std::move(guard));
    state->executor->spawn([held, then = std::move(waiter.then)] { then(std::move(*held)); });
}

void AsyncMutex::release(std::shared_ptr<State> const& state) {
    Waiter next;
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
