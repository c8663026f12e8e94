#include "core/runtime/runtime.h"

#include <algorithm>
#include <utility>

namespace tavrelin_core {
namespace {

thread_local bool t_worker = false;

// Marks the calling thread as a worker (or not) for its lifetime, and restores the mark after.
class WorkerMark {
public:
    explicit WorkerMark(bool worker) : m_before(std::exchange(t_worker, worker)) {}
    ~WorkerMark() { t_worker = m_before; }
    WorkerMark(WorkerMark const&) = delete;
    WorkerMark& operator=(WorkerMark const&) = delete;

private:
    bool m_before;
};

}  // namespace

bool on_worker_thread() { return t_worker; }

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_limit,
                       bool workers)
    : m_min(min_threads), m_max(std::max(max_threads, min_threads)), m_idle_limit(idle_limit), m_workers(workers) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < min_threads; ++i) start_thread();
}

ThreadPool::~ThreadPool() {
    std::list<std::jthread> threads;
    {
        std::lock_guard lock(m_mutex);
        if (m_abandoned) {
            // Still running a task: joining would wait for it without bound.
            for (auto& thread : m_threads) thread.detach();
            if (m_retired.joinable()) m_retired.detach();
            return;
        }
        m_stopping = true;
        // From now on no thread leaves the list, and none is added.
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    threads.clear();  // joins, once the queue is empty
    std::jthread last;
    {
        std::lock_guard lock(m_mutex);
        last = std::move(m_retired);
    }
}

bool ThreadPool::shutdown(std::chrono::steady_clock::time_point deadline) {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_dropping = true;
        dropped.swap(m_queue);
    }
    m_wake.notify_all();
    dropped.clear();  // outside the lock: a task's captures may answer, post or submit as they go
    std::list<std::jthread> threads;
    std::jthread last;
    {
        std::unique_lock lock(m_mutex);
        if (!m_ended.wait_until(lock, deadline, [this] { return m_live == 0; })) {
            m_abandoned = true;
            return false;
        }
        threads.swap(m_threads);
        last = std::move(m_retired);
    }
    return true;  // every thread has left work(): the joins return at once
}

void ThreadPool::start_thread() {
    ++m_live;
    auto self = m_threads.emplace(m_threads.end());
    // The thread reads `self` only under the mutex, which the caller holds until it is set.
    *self = std::jthread([this, self] { work(self); });
}

void ThreadPool::submit(Task task) {
    Task dropped;  // destroyed once the lock is released: its captures may submit again
    bool queued = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_dropping) {
            dropped = std::move(task);
        } else {
            m_queue.push_back(std::move(task));
            queued = true;
            // Once the destructor has begun it joins the threads without the lock, so no thread may
            // be added then; a task queued by a running task is picked up by that task's own thread.
            if (!m_stopping && m_idle < m_queue.size() && m_threads.size() < m_max) start_thread();
        }
    }
    if (queued) m_wake.notify_one();
}

std::size_t ThreadPool::threads() const {
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

void ThreadPool::work(Thread self) {
    WorkerMark const mark(m_workers);
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        bool const woken = m_wake.wait_for(lock, m_idle_limit, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (!woken && !m_stopping && m_threads.size() > m_min) {
            // Idle too long: this thread ends, and the one that ended before it is joined here.
            std::jthread previous = std::exchange(m_retired, std::move(*self));
            m_threads.erase(self);
            --m_live;
            m_ended.notify_all();
            lock.unlock();
            return;  // `previous` joins here
        }
        if (m_queue.empty()) {
            if (m_stopping) {  // nothing left
                --m_live;
                m_ended.notify_all();
                return;
            }
            continue;
        }
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

bool Runtime::shutdown(std::chrono::steady_clock::time_point deadline) {
    // The workers first: what they hand to the blocking pool meanwhile is dropped there.
    bool const workers = m_workers.shutdown(deadline);
    bool const blocking = m_blocking.shutdown(deadline);
    return workers && blocking;
}

Runtime::Runtime() : Runtime(std::max<std::size_t>(2, std::thread::hardware_concurrency())) {}

Runtime::Runtime(std::size_t workers) : m_blocking(kBlockingMin, kBlockingMax), m_workers(workers, workers, ThreadPool::kIdleLimit, true) {}

void ManualExecutor::spawn(Task task) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(task));
}

// Blocking work runs at once on the calling task's thread, so a task may wait on its result.
void ManualExecutor::spawn_blocking(Task task) {
    WorkerMark const mark(false);
    task();
}

std::size_t ManualExecutor::run_all() {
    std::size_t ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty()) return ran;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        {
            WorkerMark const mark(true);
            task();
        }
        ++ran;
    }
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

}  // namespace tavrelin_core
