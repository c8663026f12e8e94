// A mutex for tasks: lock() never blocks its caller. Callers get the mutex strictly in the order
// they called lock(); each one's continuation runs on the executor with a Guard, and the mutex
// passes to the next caller when that Guard is dropped, which may be in a later task.
//
//     mutex.lock([](tavrelin_core::AsyncMutex::Guard guard) {
//         ...;  // held until `guard` is dropped or unlock() is called
//     });
//
// A continuation that the executor drops without running releases the mutex all the same. The
// executor must outlive the mutex's guards and waiting callers.
//
// A thread that may wait (a blocking-pool task, never a worker) may instead take its turn in the
// same queue on its own thread:
//
//     auto guard = mutex.lock_and_wait();
//
// Threads: any member, any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/runtime/runtime.h"

namespace tavrelin_core {

class AsyncMutex {
    struct State;

public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;
        ~Guard() { unlock(); }

        // Releases the mutex now; a later call, or the destructor, does nothing more.
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    using Continuation = std::function<void(Guard)>;

    explicit AsyncMutex(Executor& executor);

    // Queues `then` behind every earlier caller; it runs on the executor once the mutex is its own.
    void lock(Continuation then);
    // Queues behind every earlier caller and waits on the calling thread until the mutex is its own.
    [[nodiscard]] Guard lock_and_wait();
    // The mutex on the calling thread when nobody holds or waits for it; else nothing, and no turn
    // is queued.
    [[nodiscard]] std::optional<Guard> try_lock();
    // How many callers hold or wait for the mutex (for tests).
    [[nodiscard]] std::size_t queued() const;

private:
    struct Waiter {
        Continuation then;
        bool on_executor = true;  // false: run where the mutex is handed over (it only wakes a thread)
    };
    struct State {
        Executor* executor;
        mutable std::mutex mutex;
        bool held = false;
        std::deque<Waiter> waiters;
    };
    void enqueue(Waiter waiter);
    static void grant(std::shared_ptr<State> const& state, Waiter waiter);
    static void release(std::shared_ptr<State> const& state);

    std::shared_ptr<State> m_state;
};

}  // namespace tavrelin_core
