// The application object under a real X server (run_with_xvfb.sh): work that other threads hand to
// the main loop runs on the GTK thread, also when it is handed over while the window is still being
// built and the loop has not started (a second start asking for the window does that).
#include "commands/dispatcher.h"
#include "core/task_runtime.h"
#include "shell/app_context.h"
#include "shell/application.h"

#include <atomic>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <thread>

namespace brx::shell {
namespace {

    TEST(Application, WorkHandedOverDuringStartUpRunsOnTheMainThreadOnceTheLoopRuns)
    {
        TaskRuntime runtime(TaskRuntime::Options { .quick_workers = 1 });
        const std::thread::id main_thread = std::this_thread::get_id();
        std::atomic<bool> handed_over { false };
        std::atomic<bool> ran { false };
        std::atomic<bool> ran_on_main { false };
        std::atomic<bool> loop_was_running { false };

        AppHandlers handlers;
        handlers.setup = [&](Application& app) -> Status {
            // Another thread hands work over while this one is still setting the window up; the
            // loop starts only after setup returns.
            std::thread other([&] {
                app.run_on_main([&] {
                    ran_on_main = std::this_thread::get_id() == main_thread;
                    loop_was_running = gtk_main_level() > 0;
                    ran = true;
                });
                handed_over = true;
            });
            other.join();
            // Once the loop runs (and what was handed over has had its turn), the window closes.
            g_idle_add_full(
                G_PRIORITY_LOW,
                [](gpointer self) -> gboolean {
                    static_cast<Application*>(self)->request_exit();
                    return G_SOURCE_REMOVE;
                },
                &app, nullptr);
            return ok();
        };
        Application app(build_app_context_on_large_stack(+[] { return app_context(); }),
            commands::Dispatcher(commands::CommandTable {}, runtime), std::move(handlers));

        EXPECT_EQ(app.run(), 0);
        EXPECT_TRUE(handed_over.load());
        EXPECT_TRUE(ran.load()) << "the work handed over ran";
        EXPECT_TRUE(ran_on_main.load()) << "on the GTK thread";
        EXPECT_TRUE(loop_was_running.load()) << "inside the running loop";
    }

} // namespace
} // namespace brx::shell
