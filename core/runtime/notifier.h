// A one-permit wake-up for tasks. notify() wakes the oldest waiter or, when none waits, stores a
// permit; a stored permit is never more than one, however often notify() is called. wait()
// takes a stored permit at once or queues until a notify() comes.
//
//     notifier.wait([] { ...; });   // runs on the executor once a permit is taken for it
//     notifier.notify();
//
// The executor must outlive the notifier's waiters. Threads: any member, any thread.
#pragma once

#include <deque>
#include <mutex>

#include "core/runtime/runtime.h"

namespace tavrelin_core {

class Notifier {
public:
    explicit Notifier(Executor& executor) : m_executor(executor) {}

    void notify();
    // Queues `then` behind every earlier waiter; it runs on the executor once it has a permit.
    void wait(Task then);

private:
    Executor& m_executor;
    std::mutex m_mutex;
    std::deque<Task> m_waiters;
    bool m_permit = false;
};

}  // namespace tavrelin_core
