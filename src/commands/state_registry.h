// The application's shared state: exactly one value per type, registered once before the event loop
// starts and shared by reference counting until the process ends. Registering a type twice, or
// reading a type that was never registered, is a broken invariant and panics: the start-up order
// guarantees every state exists before any handler could ask for it.
#pragma once

#include "core/panic.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace brx::commands {

class StateRegistry {
public:
    template <class T> void manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_values.emplace(std::type_index(typeid(T)), std::move(value));
        if (!inserted)
            panic(std::string("state already managed: ") + typeid(T).name());
    }

    // Null when the type was never registered; the dispatcher turns that into a rejection.
    template <class T> std::shared_ptr<T> try_get() const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        if (it == m_values.end())
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template <class T> std::shared_ptr<T> get() const
    {
        auto value = try_get<T>();
        if (!value)
            panic(std::string("state not managed: ") + typeid(T).name());
        return value;
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_values.size();
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_values;
};

} // namespace brx::commands
