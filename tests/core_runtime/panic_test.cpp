/*
 * Tests the panic machinery. panic unwinds to the nearest catch_panic boundary, which reports
 * whether a panic happened and its message, and the installed hook sees each panic once with its
 * message, source location and thread name. The tests also cover PoisonableMutex, which becomes
 * poisoned when a task panics while holding its guard, and the terminate backstop for exceptions
 * that escape a thread with no boundary. The fixture's hook records every PanicInfo under a mutex.
 * TearDown passes an empty hook to return to the default one.
 */
#include "core/panic.h"
#include "core/poisonable_mutex.h"
#include "core/task_runtime.h"
#include "support/test_helpers.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brx {
namespace {

    // Records every hook call; restores the default hook afterwards so tests stay independent.
    class PanicTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // The hook runs on the panicking thread, which may be a worker or a pool thread, so
            // m_seen is guarded.
            set_panic_hook([this](const PanicInfo& info) {
                std::lock_guard lock(m_mutex);
                m_seen.push_back(info);
            });
        }
        void TearDown() override { set_panic_hook({}); }

        // Returns a copy taken under the lock, so callers never touch m_seen while a hook might
        // append.
        std::vector<PanicInfo> seen()
        {
            std::lock_guard lock(m_mutex);
            return m_seen;
        }

        std::mutex m_mutex;
        std::vector<PanicInfo> m_seen;
    };

    TEST_F(PanicTest, HookRunsOnceWithLocationAndThreadNameOfThePanickingThread)
    {
        PanicOutcome outcome;
        std::thread worker([&] {
            set_current_thread_name("crash-monitor");
            // catch_panic on the worker stops the panic there. outcome is written by the worker
            // and read only after join.
            outcome = catch_panic([] { panic("state used before it was registered"); });
        });
        worker.join();

        EXPECT_TRUE(outcome.panicked);
        EXPECT_EQ(outcome.message, "state used before it was registered");
        auto calls = seen();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].message, "state used before it was registered");
        EXPECT_EQ(calls[0].thread_name, std::optional<std::string>("crash-monitor"));
        // The location is that of the panic call in this file, with a nonzero line.
        EXPECT_NE(calls[0].file.find("panic_test.cpp"), std::string::npos);
        EXPECT_GT(calls[0].line, 0u);
    }

    // The name a panic of the main thread reads; the process keeps its own name for ps and pgrep.
    TEST_F(PanicTest, TheMainThreadIsNamedForPanicsAndKeepsTheProcessName)
    {
        auto comm = [] {
            std::ifstream file("/proc/self/comm");
            std::string name;
            std::getline(file, name);
            return name;
        };
        const std::string process_name = comm();
        const auto earlier = current_thread_name();
        set_current_thread_name("main");
        auto outcome = catch_panic([] { panic("no display"); });
        // The process name read back after naming the thread "main" must equal the one read
        // before.
        const std::string after = comm();
        // The earlier name is restored when there was one, so later tests see the thread as
        // before.
        if (earlier)
            set_current_thread_name(*earlier);

        EXPECT_TRUE(outcome.panicked);
        auto calls = seen();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].thread_name, std::optional<std::string>("main"));
        EXPECT_EQ(after, process_name);
    }

    TEST_F(PanicTest, OrdinaryExceptionHandlersDoNotSwallowAPanic)
    {
        bool swallowed = false;
        PanicOutcome outcome = catch_panic([&] {
            try {
                // The handler below must not run, so panic unwinds with something a std::exception
                // handler cannot catch.
                panic("broken invariant");
            } catch (const std::exception&) {
                swallowed = true;
            }
        });
        EXPECT_FALSE(swallowed);
        EXPECT_TRUE(outcome.panicked);
        EXPECT_EQ(seen().size(), 1u);
    }

    TEST_F(PanicTest, BoundaryTreatsAStrayExceptionAsAPanicAndReportsIt)
    {
        // A stray exception counts as a panic whose message is "uncaught exception: " followed by
        // its what().
        PanicOutcome outcome = catch_panic([] { throw std::runtime_error("boom"); });
        EXPECT_TRUE(outcome.panicked);
        EXPECT_EQ(outcome.message, "uncaught exception: boom");
        ASSERT_EQ(seen().size(), 1u);
        EXPECT_EQ(seen()[0].message, "uncaught exception: boom");

        std::string message;
        // catch_panic_value returns the value, or nullopt on a panic, with the message written to
        // the given string.
        EXPECT_EQ(catch_panic_value([] { return 7; }, &message), std::optional<int>(7));
        EXPECT_EQ(catch_panic_value([]() -> int { panic("no value"); }, &message), std::nullopt);
        EXPECT_EQ(message, "no value");
    }

    TEST_F(PanicTest, PanicWhileHoldingALockPoisonsItAcrossATaskBoundary)
    {
        PoisonableMutex<int> shared(1);
        // Tasks run on pool threads, so the test polls for their effects with wait_until.
        TaskRuntime runtime({ .quick_workers = 2 });
        std::atomic<bool> failed_task_done = false;
        ASSERT_TRUE(runtime.spawn([&] {
            auto guard = shared.lock();
            ASSERT_TRUE(guard.has_value());
            **guard = 2;
            failed_task_done = true;
            // The panic happens while guard is alive, so the unwinding poisons shared; the runtime
            // contains the panic inside the task.
            panic("failed inside the lock");
        }));
        ASSERT_TRUE(test::wait_until([&] { return shared.is_poisoned(); }));
        EXPECT_TRUE(failed_task_done);

        std::string answer;
        std::atomic<bool> second_done = false;
        ASSERT_TRUE(runtime.spawn([&] {
            auto guard = shared.lock();
            // Once the mutex is poisoned, lock yields an error text instead of a guard.
            answer = guard ? std::string("locked") : guard.error();
            second_done = true;
        }));
        ASSERT_TRUE(test::wait_until([&] { return second_done.load(); }));
        EXPECT_EQ(answer, "poisoned lock: another task failed inside");

        auto try_result = shared.try_lock();
        ASSERT_FALSE(try_result.has_value());
        // try_lock tells Poisoned apart from WouldBlock, as the next test shows.
        EXPECT_EQ(try_result.error(), TryLockError::Poisoned);

        // The data is still reachable for whoever knows what to do with it.
        EXPECT_EQ(*shared.lock_ignoring_poison(), 2);
        // clear_poison makes lock succeed normally again.
        shared.clear_poison();
        EXPECT_TRUE(shared.lock().has_value());
    }

    TEST_F(PanicTest, LockStatesAreReportedDistinctly)
    {
        PoisonableMutex<std::string> text(std::string("a"));
        {
            auto held = text.lock();
            ASSERT_TRUE(held.has_value());
            std::thread other([&] {
                // This thread tries while the guard above is held, so it must get WouldBlock, not
                // Poisoned.
                auto attempt = text.try_lock();
                ASSERT_FALSE(attempt.has_value());
                EXPECT_EQ(attempt.error(), TryLockError::WouldBlock);
            });
            other.join();
        }
        // An ordinary scope exit never poisons, and neither does an exception caught before the
        // lock was taken.
        try {
            throw std::runtime_error("before");
        } catch (const std::exception&) {
            auto guard = text.lock();
            ASSERT_TRUE(guard.has_value());
            (*guard)->append("b");
        }
        EXPECT_FALSE(text.is_poisoned());
        EXPECT_EQ(**text.try_lock(), "ab");
    }

    TEST(PanicDeathTest, UncaughtExceptionOnAThreadWithoutBoundaryGoesThroughTheHookThenAborts)
    {
        // The threadsafe style runs the death statement in a freshly started copy of the test
        // binary, which suits a statement that starts a thread.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The backstop must send the escaping exception through the hook before the abort; the
        // pattern escapes the brackets that the hook prints.
        EXPECT_DEATH(
            {
                install_terminate_backstop();
                set_panic_hook([](const PanicInfo& info) {
                    std::fprintf(stderr, "hook saw [%s] on [%s]\n", info.message.c_str(),
                        info.thread_name.value_or("?").c_str());
                });
                std::thread rogue([] {
                    set_current_thread_name("rogue");
                    throw std::logic_error("escaped");
                });
                rogue.join();
            },
            "hook saw \\[uncaught exception: escaped\\] on \\[rogue\\]");
    }

} // namespace
} // namespace brx
