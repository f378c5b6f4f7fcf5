// Small helpers for tests: waiting for a condition, or for the threads a test set off to end,
// without fixed sleeps, and setting environment variables for the duration of one test.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace brx {
class TaskRuntime;
}

namespace brx::test {

// Polls the predicate every few milliseconds until it holds (true) or the time-out passes (false).
// The time-out is a safety net against hanging, never the thing a test measures.
bool wait_until(const std::function<bool()>& predicate,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sets (or, with nullopt, removes) an environment variable and restores the earlier state at
// destruction. Tests that use it must not run threads reading the environment meanwhile.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// The threads this process starts from here on. Code that hands its work to a detached thread (a
// background Sentry send) leaves a test nothing to join, so the test waits for such threads with
// wait_until_all_ended before it ends: a process must not exit under them. One that ends while the
// process is already exiting leaves its per-thread library state behind: OpenSSL frees a thread's
// error queue when the thread ends, but no longer once its clean-up at exit has run, and
// LeakSanitizer then reports the queue as leaked.
class StartedThreads {
public:
    StartedThreads(); // notes the threads running now, which are not waited for
    // Waits until no thread started since construction still runs; false at wait_until's time-out.
    bool wait_until_all_ended() const;

private:
    std::set<std::string> m_earlier;
};

// Removes an environment variable for the rest of the process.
void free_env(const std::string& name);

// Caps the address space of this process just above what it maps now, so that the stack of a new
// thread no longer fits (the system answers thread creation as it does at its limits) while small
// allocations still do; the destructor lifts the cap again. It holds for the whole process: use it
// only in a child process of its own (a death test in the "threadsafe" style), never beside other
// tests' threads.
class NoRoomForNewThreads {
public:
    NoRoomForNewThreads();
    ~NoRoomForNewThreads();
    NoRoomForNewThreads(const NoRoomForNewThreads&) = delete;
    NoRoomForNewThreads& operator=(const NoRoomForNewThreads&) = delete;

    // False when the cap could not be set.
    bool active() const { return m_active; }

private:
    bool m_active = false;
    unsigned long long m_previous_soft = 0;
};

// Waits until the runtime's own threads (its quick workers and its timer) have started and settled,
// so that none of them is still setting itself up once NoRoomForNewThreads holds.
void wait_until_runtime_settled(TaskRuntime& runtime);

// Checks inside a child process, where a failed gtest assertion would not be reported: each failure
// is printed on standard error, and end() exits with the number of failures as the status.
class ChildChecks {
public:
    void check(bool holds, const std::string& what);
    [[noreturn]] void end();

private:
    int m_failed = 0;
};

} // namespace brx::test
