// The async runtime: a worker pool for asynchronous commands and a blocking pool for their
// blocking work (file dialogs, process waits, disk I/O).
//
// Threads: spawn and spawn_blocking may be called from any thread. A task must not throw; the
// command layer wraps every body so that it cannot.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavrelin_core {

using Task = std::function<void()>;

class Executor {
public:
    virtual ~Executor() = default;
    virtual void spawn(Task task) = 0;
    virtual void spawn_blocking(Task task) = 0;

    // Runs fn on the blocking pool and returns its future; the calling task may wait on it.
    template <class Fn>
    auto run_blocking(Fn fn) -> std::future<std::invoke_result_t<Fn&>> {
        using R = std::invoke_result_t<Fn&>;
        auto job = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = job->get_future();
        spawn_blocking([job] { (*job)(); });
        return future;
    }
};

// A pool that starts threads on demand up to `max_threads` and keeps `min_threads` alive.
class ThreadPool {
public:
    ThreadPool(std::size_t min_threads, std::size_t max_threads);
    ~ThreadPool();  // finishes queued tasks, then joins
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    void submit(Task task);

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_queue;
    std::vector<std::jthread> m_threads;
    std::size_t m_idle = 0;
    std::size_t m_max;
    bool m_stopping = false;
};

class Runtime final : public Executor {
public:
    Runtime();
    void spawn(Task task) override { m_workers.submit(std::move(task)); }
    void spawn_blocking(Task task) override { m_blocking.submit(std::move(task)); }

private:
    // Destroyed in reverse order: workers (which may still wait on blocking work) end first.
    ThreadPool m_blocking;
    ThreadPool m_workers;
};

// Runs nothing until the test says so: tasks queue up and run_all() drains them in order. Blocking
// work runs at once on the calling thread, so a task may wait on its result without deadlocking.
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
