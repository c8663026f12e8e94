// The async runtime: a small worker pool for work that never waits, and an elastic blocking pool
// for work that does (the network, the disk, a child, a panel, the main thread, a sleep).
//
// A task on the worker pool must not wait on anything of those, nor on a lock held across them,
// nor on the blocking pool: the workers are few, and one that waits holds up every other task.
// Such work runs on the blocking pool instead, which starts a thread for each task that finds
// none idle (up to a high cap) and lets the threads beyond its minimum end once idle a while, so
// any number of waiting tasks run at once; work that a peer can stall and a page can ask for
// without end goes through a Lane (lane.h), so a flood of it never takes every thread. AsyncMutex, Notifier and DelayedTask let worker tasks
// take turns, be woken and be delayed without holding a thread; a blocking-pool thread may wait its
// turn in the same AsyncMutex and Notifier queues, and for one answer with OneAnswer.
//
// Threads: spawn and spawn_blocking may be called from any thread. A task must not throw; the
// command layer wraps every body so that it cannot. The worker pool marks its threads
// (on_worker_thread), so that a hop that would wait can refuse to run there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrelin_core {

using Task = std::function<void()>;

// Whether the calling thread runs worker-pool tasks: a thread of a Runtime's worker pool, or a
// test running a ManualExecutor's queued tasks. Such a thread must not wait.
[[nodiscard]] bool on_worker_thread();

class Executor {
public:
    virtual ~Executor() = default;
    virtual void spawn(Task task) = 0;
    virtual void spawn_blocking(Task task) = 0;
};

// A pool that keeps `min_threads` alive, starts a thread for a task that finds none idle up to
// `max_threads`, and ends a thread beyond the minimum once it has been idle for `idle_limit`.
class ThreadPool {
public:
    static constexpr std::chrono::milliseconds kIdleLimit{30'000};

    // `workers`: its threads are marked as the worker pool's (on_worker_thread).
    ThreadPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_limit = kIdleLimit,
               bool workers = false);
    // Finishes queued tasks, then joins; after a shutdown that ended every thread, joins at once.
    // A pool whose shutdown answered false must not be destroyed while its tasks still run (the
    // program ends without destroying it).
    ~ThreadPool();
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    // Dropped once shutdown() has begun (destroyed on the caller's thread, outside the pool's lock).
    void submit(Task task);
    // Drops every queued task and every task submitted from now on, and waits until the running
    // ones have ended or `deadline` has passed. True when every thread has ended (all joined).
    [[nodiscard]] bool shutdown(std::chrono::steady_clock::time_point deadline);
    // Threads alive now (for tests).
    [[nodiscard]] std::size_t threads() const;

private:
    using Thread = std::list<std::jthread>::iterator;
    void start_thread();  // with m_mutex held
    void work(Thread self);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;  // a thread left work()
    std::deque<Task> m_queue;
    std::list<std::jthread> m_threads;
    // The last thread that ended idle; the next one to end (or the destructor) joins it.
    std::jthread m_retired;
    std::size_t m_idle = 0;
    std::size_t m_live = 0;  // threads inside work()
    std::size_t m_min;
    std::size_t m_max;
    std::chrono::milliseconds m_idle_limit;
    bool m_workers;
    bool m_stopping = false;
    bool m_dropping = false;   // shutdown() began: no task runs any more
    bool m_abandoned = false;  // shutdown() gave up on a running task
};

class Runtime final : public Executor {
public:
    // Threads the blocking pool keeps, and the most it runs at once.
    static constexpr std::size_t kBlockingMin = 2;
    static constexpr std::size_t kBlockingMax = 512;

    // Workers: one per core, at least two.
    Runtime();
    explicit Runtime(std::size_t workers);
    void spawn(Task task) override { m_workers.submit(std::move(task)); }
    void spawn_blocking(Task task) override { m_blocking.submit(std::move(task)); }
    // The exit's join: drops queued tasks in both pools and waits for the running ones until
    // `deadline`. True when every thread has ended; false leaves tasks running, and the program
    // must then end without destroying the runtime.
    [[nodiscard]] bool shutdown(std::chrono::steady_clock::time_point deadline);

private:
    // Destroyed in reverse order: the workers end first, so what their last tasks hand to the
    // blocking pool still runs.
    ThreadPool m_blocking;
    ThreadPool m_workers;
};

// Runs nothing until the test says so: tasks queue up and run_all() drains them in order, on a
// thread marked as a worker while each runs. Blocking work runs at once on the calling thread,
// unmarked (a command table's blocking row answers inside its dispatch), so a test may wait on its
// result without deadlocking.
class ManualExecutor final : public Executor {
public:
    void spawn(Task task) override;
    void spawn_blocking(Task task) override;
    // Runs queued tasks (and any they queue) until none is left; returns how many ran.
    std::size_t run_all();
    [[nodiscard]] std::size_t pending() const;

private:
    mutable std::mutex m_mutex;
    std::deque<Task> m_queue;
};

}  // namespace tavrelin_core
