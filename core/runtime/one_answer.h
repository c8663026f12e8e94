// One answer handed from the thread that has it to the thread that waits for it. The first send
// counts and later ones are dropped; once every copy of the sender is gone without sending (a
// task dropped unrun), the wait ends at once with none.
//
//     tavrelin_core::OneAnswer<int> answer;
//     host.ask([to = answer.sender()](int value) { to.send(value); });
//     auto value = answer.wait_until(*clock, clock->now() + 10s);  // none: no answer by then
//
// Only a thread that may wait (a blocking-pool task, a test) calls wait or wait_until; a worker
// task never does. Threads: senders may send and be dropped on any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/runtime/clock.h"

namespace tavrelin_core {

template <class T>
class OneAnswer {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        bool settled = false;  // answered, or closed by the last sender going
        std::size_t senders = 0;
        std::stop_source done;  // requested once settled: ends a wait on a clock

        // Under the mutex; the caller wakes the waiter once it has released it.
        bool settle(std::optional<T> answer) {
            if (settled) return false;
            settled = true;
            value = std::move(answer);
            return true;
        }
        void wake() {
            changed.notify_all();
            done.request_stop();
        }
    };

public:
    // The sending side; copies share the one answer.
    class Sender {
    public:
        Sender(Sender const& other) : m_state(other.m_state) { add(); }
        Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
        Sender& operator=(Sender const&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender() {
            if (!m_state) return;
            bool closed;
            {
                std::lock_guard lock(m_state->mutex);
                closed = --m_state->senders == 0 && m_state->settle(std::nullopt);
            }
            if (closed) m_state->wake();
        }

        // True when this is the answer; false when one came before.
        bool send(T value) const {
            bool sent;
            {
                std::lock_guard lock(m_state->mutex);
                sent = m_state->settle(std::move(value));
            }
            if (sent) m_state->wake();
            return sent;
        }

    private:
        friend class OneAnswer;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) { add(); }
        void add() {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
        std::shared_ptr<State> m_state;
    };

    OneAnswer() : m_state(std::make_shared<State>()) {}

    [[nodiscard]] Sender sender() const { return Sender(m_state); }

    // Waits for the answer; none when every sender went without sending.
    [[nodiscard]] std::optional<T> wait() {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->settled; });
        return std::move(m_state->value);
    }

    // The same, waiting no longer than until `deadline` on `clock`; none then too.
    [[nodiscard]] std::optional<T> wait_until(Clock& clock, Clock::time_point deadline) {
        clock.sleep_until(deadline, m_state->done.get_token());
        std::lock_guard lock(m_state->mutex);
        // Settled now: an answer that came as the deadline passed still counts; none comes later.
        m_state->settled = true;
        return std::move(m_state->value);
    }

private:
    std::shared_ptr<State> m_state;
};

}  // namespace tavrelin_core
