// Dedicated threads (the crash monitor, the context builder with its large stack, one-shot
// senders). Each runs its body behind a panic boundary under the name it was given, so a panic is
// reported with that name and never takes the process down; join() tells whether the body
// panicked. Dropping an unjoined handle detaches the thread.
#pragma once

#include "core/panic.h"
#include "core/result.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brx {

struct ThreadOptions {
    std::string name {};
    // nullopt: the system's default stack size.
    std::optional<std::size_t> stack_size {};
};

class JoinableThread {
public:
    JoinableThread() = default;
    JoinableThread(JoinableThread&& other) noexcept;
    JoinableThread& operator=(JoinableThread&& other) noexcept;
    JoinableThread(const JoinableThread&) = delete;
    JoinableThread& operator=(const JoinableThread&) = delete;
    ~JoinableThread(); // detaches when still joinable

    bool joinable() const { return m_started; }
    // Waits for the body; answers whether it panicked, and the text. Not joinable afterwards.
    PanicOutcome join();
    void detach();

    struct Shared;

private:
    friend Result<JoinableThread> spawn_thread(ThreadOptions options, std::function<void()> body);
    unsigned long m_handle = 0; // pthread_t
    bool m_started = false;
    std::shared_ptr<Shared> m_shared;
};

// Fails with the system's error text when the thread cannot be created (for instance when the
// stack size is refused): "Resource temporarily unavailable (os error 11)".
Result<JoinableThread> spawn_thread(ThreadOptions options, std::function<void()> body);

} // namespace brx
