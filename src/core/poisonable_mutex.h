// A mutex that owns its data and remembers failures. When a guard is destroyed while the stack
// unwinds (a panic, or any exception passing through the locked scope) the data may be half
// changed, so the mutex becomes poisoned: every later `lock()` answers the error text
// "poisoned lock: another task failed inside" until someone clears the poison. Each caller decides
// what a poisoned lock means for it (answer the text, panic, or look at the data anyway through
// `lock_ignoring_poison`).
#pragma once

#include "core/result.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brx {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

enum class TryLockError {
    WouldBlock, // another holder has it right now
    Poisoned,
};

template <class T> class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_lock(std::move(other.m_lock))
            , m_exceptions_at_lock(other.m_exceptions_at_lock)
        {
        }
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard()
        {
            if (m_owner && m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_lock)
                m_owner->m_poisoned.store(true, std::memory_order_release);
        }

        T* operator->() { return &m_owner->m_value; }
        const T* operator->() const { return &m_owner->m_value; }
        T& operator*() { return m_owner->m_value; }
        const T& operator*() const { return m_owner->m_value; }

        // For waiting on a condition variable with this guard's lock.
        std::unique_lock<std::mutex>& native_lock() { return m_lock; }
        void wait(std::condition_variable& cv) { cv.wait(m_lock); }
        template <class Predicate> void wait(std::condition_variable& cv, Predicate predicate)
        {
            cv.wait(m_lock, [&] { return predicate(m_owner->m_value); });
        }

    private:
        friend class PoisonableMutex;
        Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
            : m_owner(owner)
            , m_lock(std::move(lock))
            , m_exceptions_at_lock(std::uncaught_exceptions())
        {
        }

        PoisonableMutex* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_lock;
    };

    PoisonableMutex() requires std::is_default_constructible_v<T>
    = default;
    template <class... Args>
    explicit PoisonableMutex(std::in_place_t, Args&&... args)
        : m_value(std::forward<Args>(args)...)
    {
    }
    explicit PoisonableMutex(T value)
        : m_value(std::move(value))
    {
    }
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Blocks until the lock is free; a poisoned mutex answers kPoisonedLockText (the lock is not
    // kept in that case).
    Result<Guard> lock()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_poisoned.load(std::memory_order_acquire))
            return fail(std::string(kPoisonedLockText));
        return Guard(this, std::move(lock));
    }

    tl::expected<Guard, TryLockError> try_lock()
    {
        std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return tl::unexpected(TryLockError::WouldBlock);
        if (m_poisoned.load(std::memory_order_acquire))
            return tl::unexpected(TryLockError::Poisoned);
        return Guard(this, std::move(lock));
    }

    // Takes the lock whether or not it is poisoned (the poison stays).
    Guard lock_ignoring_poison() { return Guard(this, std::unique_lock<std::mutex>(m_mutex)); }

    bool is_poisoned() const { return m_poisoned.load(std::memory_order_acquire); }
    void clear_poison() { m_poisoned.store(false, std::memory_order_release); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned { false };
    T m_value {};
};

} // namespace brx
