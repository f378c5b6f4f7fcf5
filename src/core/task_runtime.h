// The task runtime: where commands and background work run, off the GTK thread.
//
// Two pools, so that long work cannot starve quick work. The quick pool has a fixed number of
// workers for tasks that answer promptly from memory (the audio status, say); a task there never
// waits on a lock that long work holds, on a child process, on the network or on the blocking
// pool. The blocking pool is for everything that may wait (files, processes, HTTP, graceful stops,
// engine locks, health waits); it starts empty, adds a thread whenever a task arrives and none is
// idle, up to a cap large enough that a handful of long waits never fill it, and lets idle threads
// go after a while. When the cap is reached blocking tasks queue; quick tasks never do because of
// them. Timers fire on their own thread and hand their task to the quick pool.
//
// A blocking thread that cannot be created (the system's limit on threads or memory is reached)
// is no reason to end the process: the task waits in the queue for a blocking thread that is
// still alive, or, when there is none, is handed back as refused with the system's reason.
//
// Every task runs behind a panic boundary: a panic is reported by the hook, the task ends, the
// worker goes on. After shutdown() nothing new is accepted; tasks already queued still run.
#pragma once

#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brx {

class TaskRuntime {
public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;
    // Which of a runtime's pools the calling thread belongs to.
    enum class Pool { None, Quick, Blocking };

    struct Options {
        // 0 picks the number of processors, at least 2.
        std::size_t quick_workers = 0;
        // Each waiting command holds one thread: a page that polls every few seconds during a stop
        // of up to two minutes has dozens in flight, and they must not crowd out other commands.
        std::size_t blocking_cap = 512;
        std::chrono::milliseconds blocking_idle_timeout { std::chrono::seconds(10) };
        // Thread names become "<prefix>-worker-N", "<prefix>-blocking-N", "<prefix>-timer".
        std::string thread_name_prefix = "brx";
    };

    TaskRuntime();
    explicit TaskRuntime(Options options);
    ~TaskRuntime(); // shutdown()
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // The process-wide runtime. Created on first use and never destroyed, so tasks still running
    // when the process exits are not joined from a static destructor.
    static TaskRuntime& global();

    // The pool of the calling thread (of any runtime); None on threads no runtime started.
    static Pool current_pool();

    // Answers false (and drops the task) once shutdown has begun.
    bool spawn(Task task);
    // Answers an error (and drops the task) once shutdown has begun, or when no thread could be
    // created to run it and no blocking thread is left to take it from the queue.
    [[nodiscard]] Status spawn_blocking(Task task);
    // Runs the task on the quick pool once the delay has passed. Answers 0 after shutdown.
    TimerId schedule_after(std::chrono::milliseconds delay, Task task);
    // True when the timer had not fired yet and now never will.
    bool cancel_timer(TimerId id);

    // Stops accepting work, drops pending timers, lets queued tasks finish and joins every thread.
    // Idempotent; must not be called from one of this runtime's own threads.
    void shutdown();

    std::size_t quick_worker_count() const;
    // Blocking threads alive right now (busy or idle).
    std::size_t blocking_thread_count() const;
    std::size_t blocking_cap() const;

    // Internal; public only so the worker loops in the implementation file can name it.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace brx
