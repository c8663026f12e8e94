// A lane of the blocking pool: at most `limit` of its tasks hold a pool thread at a time; the
// others wait in the lane's own queue, in order, without a thread. Work that a peer can stall and
// a page can ask for without end (one command, one kind of wait) runs in a lane of its own, so a
// flood of it queues behind itself and never takes the threads every other task needs.
//
//     static tavrelin_core::Lane s_reads(8);
//     s_reads.run(executor, [] { ...; });  // on the blocking pool once fewer than 8 run
//
// A task the executor drops unrun (the pool is going) takes the tasks waiting behind it along,
// unrun. Threads: any member, any thread; the executor must outlive the lane's running tasks.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "core/runtime/runtime.h"

namespace tavrelin_core {

class Lane {
public:
    explicit Lane(std::size_t limit);

    void run(Executor& executor, Task task);

    // The lane's tasks on the pool now, and those waiting for a place (for tests).
    [[nodiscard]] std::size_t running() const;
    [[nodiscard]] std::size_t waiting() const;

private:
    struct State;
    class Place;
    static void start(std::shared_ptr<State> const& state, Executor& executor, Task task);

    std::shared_ptr<State> m_state;
};

}  // namespace tavrelin_core
