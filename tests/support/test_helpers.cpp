#include "support/test_helpers.h"

#include "core/task_runtime.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace brx::test {

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : m_name(std::move(name))
{
    if (const char* old = std::getenv(m_name.c_str()))
        m_previous = old;
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (m_previous)
        ::setenv(m_name.c_str(), m_previous->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

void free_env(const std::string& name)
{
    ::unsetenv(name.c_str());
}

namespace {

    // The ids of this process's threads, as /proc/self/task lists them. A thread leaves the list
    // once it has ended, after its thread-exit handlers have run.
    std::set<std::string> thread_ids()
    {
        std::set<std::string> ids;
        std::error_code error;
        for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
             !error && task != end; task.increment(error))
            ids.insert(task->path().filename().string());
        return ids;
    }

} // namespace

StartedThreads::StartedThreads()
    : m_earlier(thread_ids())
{
}

bool StartedThreads::wait_until_all_ended() const
{
    return wait_until([&] {
        const std::set<std::string> now = thread_ids();
        return std::includes(m_earlier.begin(), m_earlier.end(), now.begin(), now.end());
    });
}

namespace {

    // The bytes this process maps now (VmSize in /proc/self/status); 0 when unknown.
    unsigned long long mapped_bytes()
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0)
                return std::stoull(line.substr(7)) * 1024;
        }
        return 0;
    }

} // namespace

NoRoomForNewThreads::NoRoomForNewThreads()
{
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_default_np(&attr) != 0)
        return;
    (void)pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    rlimit limit {};
    const unsigned long long mapped = mapped_bytes();
    if (stack < 1024 * 1024 || mapped == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0)
        return;
    m_previous_soft = limit.rlim_cur;
    // Half a stack of room: enough for the small allocations around a thread's creation, not for
    // the stack itself.
    limit.rlim_cur = mapped + stack / 2;
    m_active = ::setrlimit(RLIMIT_AS, &limit) == 0;
}

NoRoomForNewThreads::~NoRoomForNewThreads()
{
    rlimit limit {};
    if (!m_active || ::getrlimit(RLIMIT_AS, &limit) != 0)
        return;
    limit.rlim_cur = m_previous_soft;
    (void)::setrlimit(RLIMIT_AS, &limit);
}

void wait_until_runtime_settled(TaskRuntime& runtime)
{
    // A timer fires on the timer thread and runs on a quick worker; one task per worker, each
    // holding its worker until all have started, reaches every worker.
    const std::size_t workers = runtime.quick_worker_count();
    std::promise<void> fired;
    runtime.schedule_after(std::chrono::milliseconds(0), [&] { fired.set_value(); });
    fired.get_future().wait();
    std::mutex mutex;
    std::condition_variable all_started;
    std::size_t started = 0;
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < workers; ++i) {
        auto task = std::make_shared<std::packaged_task<void()>>([&] {
            std::unique_lock lock(mutex);
            ++started;
            all_started.notify_all();
            all_started.wait(lock, [&] { return started == workers; });
        });
        done.push_back(task->get_future());
        runtime.spawn([task] { (*task)(); });
    }
    for (auto& each : done)
        each.wait();
}

void ChildChecks::check(bool holds, const std::string& what)
{
    if (holds)
        return;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    ++m_failed;
}

void ChildChecks::end()
{
    remove_temp_dirs_made_here();
    std::fflush(stderr);
    std::_Exit(m_failed);
}

} // namespace brx::test
