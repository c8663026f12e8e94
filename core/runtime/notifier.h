// A one-permit wake-up. notify() wakes the oldest waiter or, when none waits, stores a permit; a
// stored permit is never more than one, however often notify() is called. A waiter takes a stored
// permit at once or queues until a notify() comes.
//
//     notifier.wait([] { ...; });   // a task: runs on the executor once a permit is taken for it
//     notifier.notify();
//
// A thread that may wait (a blocking-pool task, never a worker) may instead wait on its own
// thread, in the same queue, until a deadline on a clock:
//
//     if (!notifier.wait_until(*clock, deadline)) ...;  // the deadline came first
//
// The executor must outlive the notifier's waiters. Threads: any member, any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"

namespace tavrelin_core {

class Notifier {
public:
    explicit Notifier(Executor& executor) : m_executor(executor) {}

    void notify();
    // Queues `then` behind every earlier waiter; it runs on the executor once it has a permit.
    void wait(Task then);
    // Queues behind every earlier waiter and waits on the calling thread for a permit until
    // `deadline`. True when it got one; a notify() that comes as the deadline passes still counts.
    bool wait_until(Clock& clock, Clock::time_point deadline);

private:
    struct Waiter {
        Task then;                                // a task's continuation, or
        std::shared_ptr<std::stop_source> woken;  // a waiting thread's wake-up
    };
    Executor& m_executor;
    std::mutex m_mutex;
    std::deque<Waiter> m_waiters;
    bool m_permit = false;
};

}  // namespace tavrelin_core
