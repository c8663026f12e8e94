// Shared state objects, one per type, registered once at start-up and found by type afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace shell {

class StateRegistry {
public:
    // Registers `value` under its type; false (and nothing changes) when that type is registered.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        for (auto const& entry : m_entries)
            if (entry.type == typeid(T)) return false;
        m_entries.push_back({typeid(T), std::move(value)});
        return true;
    }

    // The registered object of type T, or nullptr. The object lives as long as the registry.
    template <class T>
    [[nodiscard]] T* get() const {
        std::lock_guard lock(m_mutex);
        for (auto const& entry : m_entries)
            if (entry.type == typeid(T)) return static_cast<T*>(entry.value.get());
        return nullptr;
    }

    // The shared handle itself, for state that outlives a single command (reference-counted handles).
    template <class T>
    [[nodiscard]] std::shared_ptr<T> shared() const {
        std::lock_guard lock(m_mutex);
        for (auto const& entry : m_entries)
            if (entry.type == typeid(T)) return std::static_pointer_cast<T>(entry.value);
        return nullptr;
    }

    // Types in the order they were registered.
    [[nodiscard]] std::vector<std::type_index> order() const {
        std::lock_guard lock(m_mutex);
        std::vector<std::type_index> types;
        for (auto const& entry : m_entries) types.push_back(entry.type);
        return types;
    }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> value;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

}  // namespace shell
