/*
 * Runs tasks on three kinds of threads sharing one State and one mutex: a fixed pool of quick
 * workers fed by quick_queue, a blocking pool that spawn_blocking grows up to blocking_cap and
 * whose threads leave after blocking_idle_timeout, and a timer thread that moves due tasks into
 * quick_queue. Every task runs outside the lock through run_contained. shutdown sets stopping,
 * drops pending timers, lets both pools drain their queues and joins every thread; after it,
 * spawn, spawn_blocking and schedule_after refuse work.
 */
#include "core/task_runtime.h"

#include "core/panic.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brx {

struct TaskRuntime::State {
    Options options;

    std::mutex mutex;
    bool stopping = false;
    bool joined = false;

    std::deque<Task> quick_queue;
    std::condition_variable quick_cv;
    std::vector<std::thread> quick_threads;

    std::deque<Task> blocking_queue;
    std::condition_variable blocking_cv;
    // Threads started and not yet past their loop; raised before the thread exists, so a failed
    // start must lower it again.
    std::size_t blocking_alive = 0;
    // Threads currently waiting for work, compared with the queue length to decide whether a new
    // thread is needed.
    std::size_t blocking_idle = 0;
    std::size_t blocking_next_index = 1;
    // Keyed by thread id so an exiting worker can find and move out its own handle.
    std::map<std::thread::id, std::thread> blocking_threads;
    // Threads that left after idling; joined by whoever passes by next.
    std::vector<std::thread> blocking_finished;

    using Clock = std::chrono::steady_clock;
    // Allows equal due times; the first entry is the next to fire, and timers maps each id to its
    // due time and task, both kept in step under the mutex.
    std::multimap<Clock::time_point, TimerId> timer_order;
    std::map<TimerId, std::pair<Clock::time_point, Task>> timers;
    TimerId next_timer_id = 1;
    std::condition_variable timer_cv;
    std::thread timer_thread;
};

namespace {

    // None on any thread not started by a TaskRuntime.
    thread_local TaskRuntime::Pool t_current_pool = TaskRuntime::Pool::None;

    void run_contained(TaskRuntime::Task& task)
    {
        // The panic hook has already reported a panic; the boundary only keeps the worker alive.
        (void)catch_panic([&] {
            // The captured state is released when this lambda returns, while the worker's lock is
            // still not held.
            TaskRuntime::Task local = std::move(task);
            local();
        });
    }

    void quick_worker(TaskRuntime::State* state, std::size_t index)
    {
        set_current_thread_name(
            state->options.thread_name_prefix + "-worker-" + std::to_string(index));
        t_current_pool = TaskRuntime::Pool::Quick;
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->quick_cv.wait(
                lock, [&] { return state->stopping || !state->quick_queue.empty(); });
            // When stopping, the predicate is already true but queued tasks still run; the worker
            // returns only once the queue is empty.
            if (state->quick_queue.empty())
                return; // stopping, and nothing left to run
            TaskRuntime::Task task = std::move(state->quick_queue.front());
            state->quick_queue.pop_front();
            lock.unlock();
            run_contained(task);
            lock.lock();
        }
    }

    void blocking_worker(TaskRuntime::State* state, std::size_t index)
    {
        set_current_thread_name(
            state->options.thread_name_prefix + "-blocking-" + std::to_string(index));
        t_current_pool = TaskRuntime::Pool::Blocking;
        std::unique_lock lock(state->mutex);
        for (;;) {
            bool timed_out = false;
            // After a spurious wakeup the loop waits again; it ends when work arrives, stopping is
            // set, or one wait runs out the full timeout.
            while (state->blocking_queue.empty() && !state->stopping && !timed_out) {
                ++state->blocking_idle;
                timed_out = state->blocking_cv.wait_for(lock, state->options.blocking_idle_timeout)
                    == std::cv_status::timeout;
                --state->blocking_idle;
            }
            // A timeout that coincides with queued work still takes the task rather than leaving.
            if (state->blocking_queue.empty())
                break; // idle too long, or stopping with nothing left
            TaskRuntime::Task task = std::move(state->blocking_queue.front());
            state->blocking_queue.pop_front();
            lock.unlock();
            run_contained(task);
            lock.lock();
        }
        --state->blocking_alive;
        // spawn_blocking registered this handle under the same mutex before the thread could lock
        // it, so it is found; once shutdown has moved the handles out it is absent and shutdown
        // joins the thread itself.
        auto self = state->blocking_threads.find(std::this_thread::get_id());
        if (self != state->blocking_threads.end()) {
            state->blocking_finished.push_back(std::move(self->second));
            state->blocking_threads.erase(self);
        }
    }

    void timer_loop(TaskRuntime::State* state)
    {
        set_current_thread_name(state->options.thread_name_prefix + "-timer");
        std::unique_lock lock(state->mutex);
        while (!state->stopping) {
            if (state->timer_order.empty()) {
                state->timer_cv.wait(lock);
                continue;
            }
            auto due = state->timer_order.begin()->first;
            if (TaskRuntime::State::Clock::now() < due) {
                // Wakes early on schedule_after's notify or spuriously; the loop then rechecks the
                // earliest due time, which may belong to a newly added sooner timer.
                state->timer_cv.wait_until(lock, due);
                continue;
            }
            TaskRuntime::TimerId id = state->timer_order.begin()->second;
            state->timer_order.erase(state->timer_order.begin());
            auto entry = state->timers.find(id);
            if (entry == state->timers.end())
                continue;
            // Due tasks run on a quick worker, not on the timer thread, so a slow task does not
            // delay other timers.
            state->quick_queue.push_back(std::move(entry->second.second));
            state->timers.erase(entry);
            state->quick_cv.notify_one();
        }
    }

    void join_all(std::vector<std::thread>& threads)
    {
        for (auto& thread : threads) {
            if (!thread.joinable())
                continue;
            // std::thread::join throws when called from the thread being joined.
            if (thread.get_id() == std::this_thread::get_id())
                thread
                    .detach(); // a runtime thread shutting its own runtime down cannot join itself
            else
                thread.join();
        }
        threads.clear();
    }

} // namespace

TaskRuntime::TaskRuntime()
    : TaskRuntime(Options {})
{
}

TaskRuntime::TaskRuntime(Options options)
    : m_state(std::make_shared<State>())
{
    if (options.quick_workers == 0)
        options.quick_workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    if (options.blocking_cap == 0)
        options.blocking_cap = 1;
    m_state->options = std::move(options);
    State* state = m_state.get();
    // Workers start while the lock is held and block on the mutex until every handle and the timer
    // thread are stored.
    std::lock_guard lock(state->mutex);
    for (std::size_t i = 0; i < state->options.quick_workers; ++i)
        state->quick_threads.emplace_back(quick_worker, state, i + 1);
    state->timer_thread = std::thread(timer_loop, state);
}

TaskRuntime::~TaskRuntime()
{
    // Returns at once if shutdown already ran.
    shutdown();
}

TaskRuntime& TaskRuntime::global()
{
    // Created on first use and never deleted, so no destructor or shutdown runs for it at program
    // exit.
    static TaskRuntime* runtime = new TaskRuntime();
    return *runtime;
}

TaskRuntime::Pool TaskRuntime::current_pool()
{
    return t_current_pool;
}

bool TaskRuntime::spawn(Task task)
{
    State* state = m_state.get();
    {
        std::lock_guard lock(state->mutex);
        // After shutdown has begun the task is not queued and is destroyed on return.
        if (state->stopping)
            return false;
        state->quick_queue.push_back(std::move(task));
    }
    state->quick_cv.notify_one();
    return true;
}

Status TaskRuntime::spawn_blocking(Task task)
{
    State* state = m_state.get();
    std::vector<std::thread> finished;
    Task refused;
    std::string reason;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping)
            return fail(std::string("the task runtime is shutting down"));
        // Handles of threads that left after idling are taken here and joined once the lock is
        // released.
        finished.swap(state->blocking_finished);
        state->blocking_queue.push_back(std::move(task));
        // Every queued task beyond the idle threads gets a new thread, as long as the cap allows.
        if (state->blocking_queue.size() > state->blocking_idle
            && state->blocking_alive < state->options.blocking_cap) {
            // With two idle threads and an empty queue, one pushed task leaves the queue at 1, not
            // above 2, so an idle thread is woken instead; a third task queued before either wakes
            // makes it 3 and starts a thread, up to blocking_cap.
            ++state->blocking_alive;
            try {
                std::thread thread(blocking_worker, state, state->blocking_next_index++);
                auto id = thread.get_id();
                state->blocking_threads.emplace(id, std::move(thread));
            } catch (const std::exception& error) {
                // The caller may be the GTK thread, where an exception would unwind through C
                // frames into std::terminate. A thread that is still alive takes the task from
                // the queue when it is done; with none left, nothing ever would.
                --state->blocking_alive;
                state->blocking_cv.notify_one();
                if (state->blocking_alive == 0) {
                    refused = std::move(state->blocking_queue.back());
                    state->blocking_queue.pop_back();
                    reason = error.what();
                }
            }
        } else {
            // Either an idle thread takes the task, or the cap is reached and the task waits for a
            // busy thread to finish its current one.
            state->blocking_cv.notify_one();
        }
    }
    join_all(finished);
    // Set only when no blocking thread is alive to take the task.
    if (refused) {
        // Dropped outside the lock: whatever the task owns may run code as it goes.
        refused = nullptr;
        return fail("no thread could be started to run it (" + reason + ")");
    }
    return ok();
}

TaskRuntime::TimerId TaskRuntime::schedule_after(std::chrono::milliseconds delay, Task task)
{
    State* state = m_state.get();
    std::lock_guard lock(state->mutex);
    // 0 means refused; ids start at 1, so 0 never names a timer.
    if (state->stopping)
        return 0;
    TimerId id = state->next_timer_id++;
    // Negative delays are clamped to zero, so such a task is due on the timer thread's next pass.
    auto due = State::Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    state->timers.emplace(id, std::make_pair(due, std::move(task)));
    state->timer_order.emplace(due, id);
    state->timer_cv.notify_one();
    return id;
}

bool TaskRuntime::cancel_timer(TimerId id)
{
    State* state = m_state.get();
    std::lock_guard lock(state->mutex);
    auto entry = state->timers.find(id);
    // False for an id that already fired, was cancelled or was cleared by shutdown; a fired task
    // already in quick_queue still runs.
    if (entry == state->timers.end())
        return false;
    // Several timers can share a due time, so the range is searched for this exact id.
    auto [first, last] = state->timer_order.equal_range(entry->second.first);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            state->timer_order.erase(it);
            break;
        }
    }
    state->timers.erase(entry);
    return true;
}

void TaskRuntime::shutdown()
{
    State* state = m_state.get();
    std::vector<std::thread> quick;
    std::thread timer;
    {
        std::lock_guard lock(state->mutex);
        // A second call, such as the destructor after an explicit shutdown, does nothing.
        if (state->joined)
            return;
        state->stopping = true;
        state->joined = true;
        // Pending timers are dropped without running, while tasks already in quick_queue still run
        // because workers drain it before leaving.
        state->timers.clear();
        state->timer_order.clear();
        quick.swap(state->quick_threads);
        timer = std::move(state->timer_thread);
    }
    state->quick_cv.notify_all();
    state->blocking_cv.notify_all();
    state->timer_cv.notify_all();
    join_all(quick);
    std::vector<std::thread> timers;
    timers.push_back(std::move(timer));
    join_all(timers);
    // Blocking threads finish what is queued, then leave; each moves itself to the finished list.
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard lock(state->mutex);
            // Threads that left by themselves are in blocking_finished and those still running are
            // taken from the map; the loop ends only when a pass finds both empty.
            batch.swap(state->blocking_finished);
            if (batch.empty() && state->blocking_threads.empty())
                break;
            for (auto& [id, thread] : state->blocking_threads)
                batch.push_back(std::move(thread));
            state->blocking_threads.clear();
        }
        join_all(batch);
    }
}

std::size_t TaskRuntime::quick_worker_count() const
{
    return m_state->options.quick_workers;
}

std::size_t TaskRuntime::blocking_thread_count() const
{
    // blocking_alive changes as threads start and leave, so it is read under the mutex; options
    // are fixed after construction and read without it.
    std::lock_guard lock(m_state->mutex);
    return m_state->blocking_alive;
}

std::size_t TaskRuntime::blocking_cap() const
{
    return m_state->options.blocking_cap;
}

} // namespace brx
