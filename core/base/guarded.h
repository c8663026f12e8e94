// Guarded<T>: a value reached only while its mutex is held. When an exception escapes while the
// lock is held the value is marked poisoned, so callers can answer their "poisoned lock" message
// instead of trusting half-changed state.
#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace tavrelin_core {

// The answer of a call that finds its Guarded value poisoned.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    // Runs fn(T&) under the lock. Poisoning does not stop the call: use poisoned() to decide.
    template <class Fn>
    decltype(auto) with_lock(Fn&& fn) {
        std::lock_guard lock(m_mutex);
        PoisonOnUnwind guard{m_poisoned};
        return std::forward<Fn>(fn)(m_value);
    }
    template <class Fn>
    decltype(auto) with_lock(Fn&& fn) const {
        std::lock_guard lock(m_mutex);
        return std::forward<Fn>(fn)(m_value);
    }

    [[nodiscard]] bool poisoned() const {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }
    void clear_poison() {
        std::lock_guard lock(m_mutex);
        m_poisoned = false;
    }

private:
    struct PoisonOnUnwind {
        bool& poisoned;
        int exceptions_at_entry = std::uncaught_exceptions();
        ~PoisonOnUnwind() {
            if (std::uncaught_exceptions() > exceptions_at_entry) poisoned = true;
        }
    };

    mutable std::mutex m_mutex;
    bool m_poisoned = false;
    T m_value{};
};

}  // namespace tavrelin_core
