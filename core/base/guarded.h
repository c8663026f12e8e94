// Guarded<T>: a value reached only while its mutex is held. When an exception escapes while the
// lock is held the value is marked poisoned, so callers answer their "poisoned lock" message (or
// their own) instead of trusting half-changed state: with_lock_checked and with_lock_or do both.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/result.h"

namespace tavrelin_core {

// The answer of a call that finds its Guarded value poisoned.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    // Runs fn(T&) under the lock. Poisoning does not stop the call: use poisoned() to decide, or the
    // two calls below, which decide themselves.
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

    // Runs fn(T&) under the lock and gives its answer as an Answer; when the value is poisoned,
    // gives if_poisoned instead, without calling fn. An exception leaving fn poisons as with_lock.
    template <class Answer, class Fn>
    Answer with_lock_or(Answer if_poisoned, Fn&& fn) {
        std::lock_guard lock(m_mutex);
        if (m_poisoned) return if_poisoned;
        PoisonOnUnwind guard{m_poisoned};
        return std::forward<Fn>(fn)(m_value);
    }
    template <class Answer, class Fn>
    Answer with_lock_or(Answer if_poisoned, Fn&& fn) const {
        std::lock_guard lock(m_mutex);
        if (m_poisoned) return if_poisoned;
        return std::forward<Fn>(fn)(m_value);
    }

    // with_lock_or for an fn answering a Result (or another expected failing with a text): a
    // poisoned value answers kPoisonedLock.
    template <class Fn>
    auto with_lock_checked(Fn&& fn) -> std::invoke_result_t<Fn&&, T&> {
        using Answer = std::invoke_result_t<Fn&&, T&>;
        return with_lock_or(Answer(fail(std::string(kPoisonedLock))), std::forward<Fn>(fn));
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
