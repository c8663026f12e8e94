#include "core/runtime/delayed_task.h"

namespace tavrelin_core {

DelayedTask::DelayedTask(Executor& executor, std::shared_ptr<Clock> clock, Clock::duration delay, Task task)
    : m_state(std::make_shared<std::atomic<State>>(State::Waiting)) {
    auto deadline = clock->now() + delay;
    m_thread = std::jthread([&executor, clock = std::move(clock), deadline, task = std::move(task),
                             state = m_state](std::stop_token stop) {
        if (!clock->sleep_until(deadline, stop)) return;
        // A cancel() racing with the deadline decides here: whichever changes the state first wins.
        auto waiting = State::Waiting;
        if (state->compare_exchange_strong(waiting, State::Handed)) executor.spawn(task);
    });
}

DelayedTask::~DelayedTask() {
    cancel();
    // The jthread's destructor joins.
}

bool DelayedTask::cancel() {
    if (!m_state) return false;  // moved from
    auto waiting = State::Waiting;
    bool cancelled = m_state->compare_exchange_strong(waiting, State::Cancelled);
    m_thread.request_stop();
    return cancelled;
}

}  // namespace tavrelin_core
