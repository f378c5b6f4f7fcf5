#include "core/panic.h"
#include "core/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace brx {
namespace {

    TEST(ThreadTest, RunsUnderItsNameWithTheRequestedStack)
    {
        std::optional<std::string> name;
        std::size_t stack = 0;
        auto thread = spawn_thread({ .name = "app-context", .stack_size = 8 * 1024 * 1024 }, [&] {
            name = current_thread_name();
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        });
        ASSERT_TRUE(thread.has_value()) << thread.error();
        PanicOutcome outcome = thread->join();
        EXPECT_FALSE(outcome.panicked);
        EXPECT_FALSE(thread->joinable());
        EXPECT_EQ(name, std::optional<std::string>("app-context"));
        EXPECT_GE(stack, 8u * 1024 * 1024);
    }

    TEST(ThreadTest, JoinTellsAPanicAndAnUnusableStackSizeIsAnError)
    {
        std::vector<PanicInfo> seen;
        set_panic_hook([&](const PanicInfo& info) { seen.push_back(info); });
        auto thread = spawn_thread(
            { .name = "crash-monitor" }, [] { panic("slot used before registration"); });
        ASSERT_TRUE(thread.has_value());
        PanicOutcome outcome = thread->join();
        set_panic_hook({});
        EXPECT_TRUE(outcome.panicked);
        EXPECT_EQ(outcome.message, "slot used before registration");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].thread_name, std::optional<std::string>("crash-monitor"));

        auto refused = spawn_thread({ .stack_size = 1 }, [] {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Invalid argument (os error 22)");
    }

} // namespace
} // namespace brx
