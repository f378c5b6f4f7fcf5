// One shell per data directory. The services, their pid files and the settings of a data
// directory belong to the shell that holds "shell.lock" in it (an flock, so it goes with the
// process however the process ends, and shells of two data directories never meet). A second
// start finds the lock taken: it asks the running shell, through the local socket "shell.sock"
// beside the lock, to bring its window to the front, and ends without touching anything of the
// data directory.
//
// A running shell whose exit has begun (it may keep the lock for minutes while it stops the
// services) answers that it is closing instead. The second start then waits, for a bounded time,
// for the lock to be let go and goes on as a first start; so it does, for a shorter time, when
// the running shell does not answer at all. Where the lock is still held at the end, the second
// start ends and says why.
//
// The listener runs on a thread of its own in the shell that holds the lock and hands each
// request to a callback that must not block (the shell posts it to its main loop, which answers
// it). Both descriptors are close-on-exec: a service the shell launches never holds the lock, and
// a restart of the shell (an exec) takes it afresh.
#pragma once

#include "core/process.h"
#include "core/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brx {

inline constexpr std::string_view kInstanceLockFileName = "shell.lock";
inline constexpr std::string_view kInstanceSocketFileName = "shell.sock";

// What the running shell answers a request to bring its window to the front.
enum class PresentAnswer { Presented, Closing };

// Answers one request, at most once, from any thread, without blocking. Dropped unanswered, it
// closes the connection, which the asking start reads as no answer.
using PresentResponder = std::function<void(PresentAnswer)>;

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
    // every request to bring the window to the front and must not block.
    Status listen(std::function<void(PresentResponder)> on_present);

private:
    struct State;
    explicit InstanceLock(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Asks the shell that holds the lock of `home` to bring its window to the front and answers what
// it said. Fails with a text when it cannot be reached or does not answer.
Result<PresentAnswer> ask_running_shell_to_present(const std::filesystem::path& home);

// How long a second start waits. While no shell has answered at all, one limit from the first
// question bounds the wait for the lock and the time to ask; a shell that says it is closing sets
// the longer one (its longest graceful stop of the services, with room), from its answer. Every
// question has `answer` to be answered, one asked late within the limit too: the wait lasts until
// it has had that time. A question without an answer is asked again after `answer`, until the
// limit.
// The limits are measured on the monotonic clock unless `now` gives another: a test that drives
// its own clock holds the limits still, and a wait then lasts a round at a time until it moves.
struct SecondStartLimits {
    std::chrono::milliseconds closing = std::chrono::seconds(180);
    std::chrono::milliseconds unanswered = std::chrono::seconds(5);
    std::chrono::milliseconds answer = std::chrono::seconds(5);
    std::function<std::chrono::steady_clock::time_point()> now;
};

// What becomes of a start that finds the lock of `home` taken. It asks the running shell to bring
// its window to the front; when that shell is closing or does not answer, it waits within the
// limits for the lock. A listener that refuses, drops the question or leaves it unanswered (one
// between its bind and its listen, one whose loop has not run yet) is asked again each round;
// should another shell start listening meanwhile (a start that took the lock first), that one is
// asked. Answers the lock when the running shell ended in time (the start goes on as a first
// start), else the exit code. Every line for the user goes to `say` as it happens.
struct SecondStart {
    std::optional<InstanceLock> lock;
    int exit_code = 0;
};
SecondStart answer_second_start(const std::filesystem::path& home,
    const std::function<void(const std::string&)>& say, SecondStartLimits limits = {});

} // namespace brx
