// Once<T>: a value loaded on its first use and then kept. Callers that arrive during the load wait
// for that one load and all get its result; every later call returns the kept value. The load is
// never repeated, whatever it gave (an error value included); only a load that throws leaves the
// value unloaded, and the next caller loads again.
//
//   static tavrelin_core::Once<Settings> s_settings([] { return read_settings(); });
//   Settings const& settings = s_settings.get();
//
// Threads: get() from any thread; the load runs on the first caller's thread, and later first
// callers wait for it, so a load that reads files belongs where waiting is allowed.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrelin_core {

template <class T>
class Once {
public:
    explicit Once(std::function<T()> load) : m_load(std::move(load)) {}
    Once(Once const&) = delete;
    Once& operator=(Once const&) = delete;

    // The loaded value; the reference stays valid as long as this object.
    [[nodiscard]] T const& get() {
        std::call_once(m_flag, [this] { m_value.emplace(m_load()); });
        return *m_value;
    }

private:
    std::function<T()> m_load;
    std::once_flag m_flag;
    std::optional<T> m_value;
};

}  // namespace tavrelin_core
