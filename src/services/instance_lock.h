// One shell per data directory. The services, their pid files and the settings of a data
// directory belong to the shell that holds "shell.lock" in it (an flock, so it goes with the
// process however the process ends, and shells of two data directories never meet). A second
// start finds the lock taken: it asks the running shell, through the local socket "shell.sock"
// beside the lock, to bring its window to the front, and ends without touching anything of the
// data directory. Where the running shell cannot be reached, the second start still ends.
//
// The listener runs on a thread of its own in the shell that holds the lock and hands each
// request to a callback that must not block (the shell posts the presentation to its main loop).
// Both descriptors are close-on-exec: a service the shell launches never holds the lock, and a
// restart of the shell (an exec) takes it afresh.
#pragma once

#include "core/process.h"
#include "core/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace brx {

inline constexpr std::string_view kInstanceLockFileName = "shell.lock";
inline constexpr std::string_view kInstanceSocketFileName = "shell.sock";

class InstanceLock {
public:
    // Takes the lock of the data directory `home` (creating the directory and the lock file when
    // missing). Answers nullopt when another process holds it; an error when the lock cannot be
    // taken at all (a data directory that cannot be written).
    static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& home);

    InstanceLock(InstanceLock&&) noexcept;
    InstanceLock& operator=(InstanceLock&&) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Stops the listener and lets the lock go.
    ~InstanceLock();

    // Listens on the socket beside the lock; `on_present` runs on the listener's thread for
    // every request to bring the window to the front.
    Status listen(std::function<void()> on_present);

private:
    struct State;
    explicit InstanceLock(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Asks the shell that holds the lock of `home` to bring its window to the front. Fails with a
// text when it cannot be reached or does not answer.
Status ask_running_shell_to_present(const std::filesystem::path& home);

} // namespace brx
