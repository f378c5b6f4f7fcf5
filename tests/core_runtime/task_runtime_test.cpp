#include "core/panic.h"
#include "core/task_runtime.h"
#include "support/test_helpers.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brx {
namespace {

    using namespace std::chrono_literals;
    using test::wait_until;

    // A gate that blocked tasks wait on until the test opens it.
    class Gate {
    public:
        void wait()
        {
            std::unique_lock lock(m_mutex);
            ++m_waiting;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return m_open; });
        }
        void open()
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
            m_cv.notify_all();
        }
        int waiting()
        {
            std::lock_guard lock(m_mutex);
            return m_waiting;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_open = false;
        int m_waiting = 0;
    };

    TEST(TaskRuntimeTest, QuickTasksRunWhileEveryBlockingWorkerIsBusyAndExtraBlockingWorkQueues)
    {
        TaskRuntime runtime({ .quick_workers = 2, .blocking_cap = 3 });
        Gate gate;
        std::atomic<int> blocking_finished = 0;
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(runtime.spawn_blocking([&] {
                gate.wait();
                ++blocking_finished;
            }));
        ASSERT_TRUE(wait_until([&] { return gate.waiting() == 3; }));
        EXPECT_EQ(runtime.blocking_thread_count(), 3u); // grew to the cap, not beyond

        std::atomic<int> quick_done = 0;
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(runtime.spawn([&] { ++quick_done; }));
        EXPECT_TRUE(wait_until([&] { return quick_done == 20; }));
        EXPECT_EQ(blocking_finished, 0);

        gate.open();
        EXPECT_TRUE(wait_until([&] { return blocking_finished == 5; }));
    }

    TEST(TaskRuntimeTest, APanickingTaskLeavesEveryWorkerAlive)
    {
        set_panic_hook([](const PanicInfo&) {});
        TaskRuntime runtime({ .quick_workers = 1, .blocking_cap = 1 });
        std::atomic<int> after = 0;
        for (int i = 0; i < 3; ++i) {
            runtime.spawn([] { panic("quick task failed"); });
            EXPECT_TRUE(
                runtime.spawn_blocking([] { throw std::runtime_error("blocking task failed"); }));
        }
        runtime.spawn([&] { ++after; });
        EXPECT_TRUE(runtime.spawn_blocking([&] { ++after; }));
        EXPECT_TRUE(wait_until([&] { return after == 2; }));
        set_panic_hook({});
    }

    TEST(TaskRuntimeTest, TasksRunOnNamedThreadsOfTheirPool)
    {
        TaskRuntime runtime({ .quick_workers = 1, .thread_name_prefix = "rt" });
        std::mutex mutex;
        std::set<std::string> names;
        std::atomic<int> done = 0;
        auto record = [&] {
            std::lock_guard lock(mutex);
            names.insert(current_thread_name().value_or(""));
            ++done;
        };
        runtime.spawn(record);
        ASSERT_TRUE(runtime.spawn_blocking(record));
        ASSERT_TRUE(wait_until([&] { return done == 2; }));
        EXPECT_EQ(names, (std::set<std::string> { "rt-worker-1", "rt-blocking-1" }));
    }

    TEST(TaskRuntimeTest, TimersFireInDueOrderAndCancelledOnesNever)
    {
        TaskRuntime runtime({ .quick_workers = 1 });
        std::mutex mutex;
        std::vector<std::string> fired;
        auto note = [&](std::string what) {
            return [&, what] {
                std::lock_guard lock(mutex);
                fired.push_back(what);
            };
        };
        // The gaps are wide enough that a busy machine pausing this thread between the calls
        // changes neither which timer fires first nor whether the cancel comes in time.
        auto cancelled = runtime.schedule_after(60s, note("cancelled"));
        runtime.schedule_after(1s, note("late"));
        runtime.schedule_after(10ms, note("early"));
        EXPECT_TRUE(runtime.cancel_timer(cancelled));
        EXPECT_FALSE(runtime.cancel_timer(cancelled));
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return fired.size() == 2;
        }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(fired, (std::vector<std::string> { "early", "late" }));
    }

    TEST(TaskRuntimeTest, ShutdownRunsQueuedWorkThenRefusesNewWork)
    {
        TaskRuntime runtime({ .quick_workers = 1, .blocking_cap = 1 });
        Gate gate;
        std::atomic<int> ran = 0;
        runtime.spawn([&] { gate.wait(); });
        ASSERT_TRUE(wait_until([&] { return gate.waiting() == 1; }));
        for (int i = 0; i < 4; ++i) {
            runtime.spawn([&] { ++ran; });
            EXPECT_TRUE(runtime.spawn_blocking([&] { ++ran; }));
        }
        runtime.schedule_after(1h, [&] { ran += 100; });
        std::thread closer([&] { runtime.shutdown(); });
        gate.open();
        closer.join();
        EXPECT_EQ(ran, 8);
        EXPECT_FALSE(runtime.spawn([] {}));
        EXPECT_FALSE(runtime.spawn_blocking([] {}));
        EXPECT_EQ(runtime.schedule_after(1ms, [] {}), 0u);
        runtime.shutdown(); // idempotent
    }

    // Thread creation fails as it does when the system's limits are reached (in a child process
    // of its own, whose address space is capped): the runtime neither throws nor miscounts. With no
    // blocking thread alive the task is refused with the system's reason and dropped; with a busy
    // one alive the task waits in the queue for it.
    TEST(TaskRuntimeDeathTest, ATaskWhoseThreadCannotBeCreatedIsRefusedOrQueued)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                test::ChildChecks checks;
                TaskRuntime runtime({ .quick_workers = 1, .blocking_cap = 4 });
                test::wait_until_runtime_settled(runtime);
                std::atomic<int> ran = 0;
                {
                    test::NoRoomForNewThreads limit;
                    checks.check(limit.active(), "the address space is capped");
                    auto owned = std::make_shared<int>(0);
                    auto refused = runtime.spawn_blocking([&ran, owned] { ++ran; });
                    checks.check(!refused, "the task is refused");
                    checks.check(!refused
                            && refused.error().starts_with(
                                "no thread could be started to run it ("),
                        refused ? std::string("accepted") : refused.error());
                    checks.check(owned.use_count() == 1, "the refused task was dropped");
                    checks.check(runtime.blocking_thread_count() == 0, "no thread is counted");
                }
                // The limit lifted, the same runtime starts threads again.
                Gate gate;
                checks.check(runtime
                                 .spawn_blocking([&] {
                                     gate.wait();
                                     ++ran;
                                 })
                                 .has_value(),
                    "a task is accepted once threads can be created");
                checks.check(wait_until([&] { return gate.waiting() == 1; }), "it runs");
                {
                    test::NoRoomForNewThreads limit;
                    checks.check(runtime.spawn_blocking([&] { ++ran; }).has_value(),
                        "a task behind a busy thread is accepted");
                    checks.check(runtime.blocking_thread_count() == 1, "one thread is counted");
                }
                gate.open();
                checks.check(wait_until([&] { return ran == 2; }), "the queued task ran");
                checks.check(ran == 2, "the refused task never ran");
                checks.end();
            },
            ::testing::ExitedWithCode(0), "");
    }

    TEST(TaskRuntimeTest, GlobalRuntimeIsOneInstanceThatRunsWork)
    {
        EXPECT_EQ(&TaskRuntime::global(), &TaskRuntime::global());
        std::atomic<bool> done = false;
        ASSERT_TRUE(TaskRuntime::global().spawn_blocking([&] { done = true; }));
        EXPECT_TRUE(wait_until([&] { return done.load(); }));
    }

} // namespace
} // namespace brx
