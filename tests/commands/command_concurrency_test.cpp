// Commands through the real command table and dispatcher on a two-worker runtime (a 2-core
// machine): commands that wait on the audio engine or on the service slot, held by the test, must
// not keep the quick commands from answering.
#include "../audio/audio_fixtures.h"
#include "audio/audio_bridge.h"
#include "command_harness.h"
#include "commands/dispatcher.h"
#include "core/task_runtime.h"
#include "services/metrics.h"
#include "services/service_slot.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace brx::commands {
namespace {

    using namespace std::chrono_literals;

    // Only a safety limit for a broken build: every wait below ends on the answer it waits for.
    constexpr auto kSafetyLimit = 60s;

    struct Call {
        std::string command;
        std::shared_ptr<std::promise<Result<Json>>> promise
            = std::make_shared<std::promise<Result<Json>>>();
        std::future<Result<Json>> future = promise->get_future();

        bool answered_within(std::chrono::seconds limit)
        {
            return future.wait_for(limit) == std::future_status::ready;
        }
    };

    class CommandConcurrency : public ::testing::Test {
    protected:
        test::TempDir root { "brx-concurrency" };
        test::ScopedEnv home_env { "HOME", (root.path() / "home").string() };
        test::ScopedEnv data_env { "XDG_DATA_HOME", (root.path() / "data").string() };
        test::ScopedEnv dsn_env { "BRIVANTA_SENTRY_DSN", "not-a-dsn" };
        TaskRuntime runtime { TaskRuntime::Options { .quick_workers = 2 } };
        test::RecordingApp app;
        Dispatcher dispatcher { build_command_table(), runtime };
        std::shared_ptr<audio::AudioEngineBridgeState> audio_state;
        std::shared_ptr<ServiceManagerSlot> slot = std::make_shared<ServiceManagerSlot>();

        void SetUp() override
        {
            audio_state = audio::AudioEngineBridgeState::create(
                std::nullopt, std::make_shared<audio::test::ManualBackend>());
            app.states().manage(audio_state);
            app.states().manage(slot);
            app.states().manage(std::make_shared<MetricsState>());
        }

        void TearDown() override { runtime.shutdown(); }

        Call call(std::string command, Json args = Json::object())
        {
            Call made;
            made.command = command;
            auto promise = made.promise;
            Reply reply(command,
                [promise](Result<Json> outcome) { promise->set_value(std::move(outcome)); });
            EXPECT_TRUE(dispatcher.dispatch(
                Invocation { std::move(command), std::move(args), reply, &app, {} }));
            return made;
        }
    };

    TEST_F(CommandConcurrency, QuickCommandsAnswerWhileLongerCommandsWaitOnTheEngineAndTheSlot)
    {
        std::vector<Call> waiting;
        {
            // The test holds the engine, as a long load does, and the service slot, as a graceful
            // stop does; every command below then waits on one of the two.
            auto engine = audio_state->engine.lock();
            ASSERT_TRUE(engine);
            auto services = slot->manager.lock();
            ASSERT_TRUE(services);

            waiting.push_back(call("audio_seek", { { "positionSeconds", 12.5 } }));
            waiting.push_back(call("audio_play"));
            waiting.push_back(call("audio_set_output_volume", { { "volume", 0.5 } }));
            waiting.push_back(call("audio_get_output_device"));
            waiting.push_back(call("stop_services"));
            waiting.push_back(call("get_service_status"));
            waiting.push_back(call("get_service_metrics"));
            waiting.push_back(call("get_diagnostics"));
            ASSERT_GT(waiting.size(), runtime.quick_worker_count() * 2);

            // Two polls of the status at once, as the page makes them, and the other quick ones.
            Call status = call("audio_get_status");
            Call second_status = call("audio_get_status");
            Call migration = call("check_migration");
            Call legacy = call("run_migration");
            ASSERT_TRUE(status.answered_within(kSafetyLimit));
            ASSERT_TRUE(second_status.answered_within(kSafetyLimit));
            ASSERT_TRUE(migration.answered_within(kSafetyLimit));
            ASSERT_TRUE(legacy.answered_within(kSafetyLimit));

            auto answered = status.future.get();
            ASSERT_TRUE(answered) << answered.error();
            EXPECT_TRUE(answered->contains("playing")) << answered->dump();
            EXPECT_TRUE(second_status.future.get());
            auto nothing = migration.future.get();
            ASSERT_TRUE(nothing);
            EXPECT_TRUE(nothing->is_null());
            auto refused = legacy.future.get();
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), "No legacy data found");

            for (auto& made : waiting)
                EXPECT_FALSE(made.answered_within(0s)) << made.command << " did not wait";
        }

        // Released: every waiting command now runs to its answer, on the thread it waited on.
        for (auto& made : waiting) {
            ASSERT_TRUE(made.answered_within(kSafetyLimit)) << made.command;
            auto outcome = made.future.get();
            if (made.command == "stop_services" || made.command == "get_service_status"
                || made.command == "get_service_metrics" || made.command == "get_diagnostics") {
                EXPECT_TRUE(outcome) << made.command << ": " << outcome.error();
            }
        }
    }

} // namespace
} // namespace brx::commands
