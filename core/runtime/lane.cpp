#include "core/runtime/lane.h"

#include <algorithm>
#include <utility>

namespace tavrelin_core {

struct Lane::State {
    mutable std::mutex mutex;
    std::size_t limit;
    std::size_t running = 0;
    std::deque<std::pair<Executor*, Task>> waiting;
};

// One of the lane's places, held by a task on the pool. After the task has run, the place goes to
// the next waiting task; a place dropped with its task unrun frees itself and drops the waiting.
// The hand-over is done in the task's own body, never in a destructor, because a pool may destroy
// a task while it holds its own lock.
class Lane::Place {
public:
    explicit Place(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Place(Place const&) = delete;
    Place& operator=(Place const&) = delete;
    ~Place() {
        if (!m_state) return;
        std::deque<std::pair<Executor*, Task>> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->running;
            dropped.swap(m_state->waiting);
        }
    }

    // Gives the place to the next waiting task, or frees it.
    void pass_on() {
        auto state = std::exchange(m_state, nullptr);
        std::unique_lock lock(state->mutex);
        if (state->waiting.empty()) {
            --state->running;
            return;
        }
        auto [executor, task] = std::move(state->waiting.front());
        state->waiting.pop_front();
        lock.unlock();
        Lane::start(state, *executor, std::move(task));
    }

private:
    std::shared_ptr<State> m_state;
};

Lane::Lane(std::size_t limit) : m_state(std::make_shared<State>()) { m_state->limit = std::max<std::size_t>(1, limit); }

void Lane::run(Executor& executor, Task task) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->running >= m_state->limit) {
            m_state->waiting.emplace_back(&executor, std::move(task));
            return;
        }
        ++m_state->running;
    }
    start(m_state, executor, std::move(task));
}

void Lane::start(std::shared_ptr<State> const& state, Executor& executor, Task task) {
    auto place = std::make_shared<Place>(state);
    executor.spawn_blocking([place, task = std::move(task)] {
        task();
        place->pass_on();
    });
}

std::size_t Lane::running() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->running;
}

std::size_t Lane::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting.size();
}

}  // namespace tavrelin_core
