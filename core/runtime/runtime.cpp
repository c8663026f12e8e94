#include "core/runtime/runtime.h"

#include <algorithm>

namespace tavrelin_core {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads) : m_max(std::max(max_threads, min_threads)) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < min_threads; ++i) m_threads.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_threads.clear();  // joins
}

void ThreadPool::submit(Task task) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        // Once the destructor has begun it joins m_threads without the lock, so no thread may be
        // added then; a task queued by a running task is picked up by that task's own thread.
        if (!m_stopping && m_idle < m_queue.size() && m_threads.size() < m_max)
            m_threads.emplace_back([this] { work(); });
    }
    m_wake.notify_one();
}

void ThreadPool::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (m_queue.empty()) return;  // stopping and nothing left
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

Runtime::Runtime()
    : m_blocking(0, 64),
      m_workers(std::max<std::size_t>(2, std::thread::hardware_concurrency()),
                std::max<std::size_t>(2, std::thread::hardware_concurrency())) {}

void ManualExecutor::spawn(Task task) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(task));
}

// Blocking work runs at once on the calling task's thread, so a task may wait on its result.
void ManualExecutor::spawn_blocking(Task task) { task(); }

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
        task();
        ++ran;
    }
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

}  // namespace tavrelin_core
