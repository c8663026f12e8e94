// A task handed to an executor once a delay has passed on a clock, unless it is cancelled first.
//
//     tavrelin_core::DelayedTask retry(runtime, tavrelin_core::steady_clock(), 5s, [] { ... });
//     if (retry.cancel()) { /* it will not run */ }
//
// The wait runs on a thread of the DelayedTask's own, never on a worker or a blocking-pool thread,
// so a long delay holds no pool thread and ManualExecutor and ManualClock can drive it in tests.
// The executor must outlive the DelayedTask. Dropping a DelayedTask cancels it and waits for its
// thread to end. Threads: cancel() may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"

namespace tavrelin_core {

class DelayedTask {
public:
    // The deadline is taken now: clock->now() + delay.
    DelayedTask(Executor& executor, std::shared_ptr<Clock> clock, Clock::duration delay, Task task);
    ~DelayedTask();
    DelayedTask(DelayedTask&&) noexcept = default;
    DelayedTask(DelayedTask const&) = delete;
    DelayedTask& operator=(DelayedTask const&) = delete;
    DelayedTask& operator=(DelayedTask&&) = delete;

    // True when this call kept the task from going to the executor; false when it had already gone
    // there or an earlier cancel() stopped it.
    bool cancel();

private:
    enum class State { Waiting, Handed, Cancelled };
    // Shared with the thread, so that a moved DelayedTask keeps working.
    std::shared_ptr<std::atomic<State>> m_state;
    std::jthread m_thread;
};

}  // namespace tavrelin_core
