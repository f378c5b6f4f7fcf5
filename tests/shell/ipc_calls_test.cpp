// The framework calls that run on a blocking worker (the updater's and the opener's) when no
// thread can be started for them: the system's limits are reached in a child process of its own,
// whose address space is capped.
#include "core/task_runtime.h"
#include "shell/ipc_calls.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <future>
#include <gtest/gtest.h>

namespace brx::shell {
namespace {

    struct Answer {
        std::promise<Result<Json>> promise;
        std::future<Result<Json>> future = promise.get_future();
        commands::Reply reply(std::string command)
        {
            return commands::Reply(std::move(command),
                [this](Result<Json> outcome) { promise.set_value(std::move(outcome)); });
        }
        Result<Json> get() { return future.get(); }
    };

    struct Case {
        const char* cmd;
        Json args;
        bool updater; // the call needs the updater facility
        // The answer once the call runs: its value, or its error text.
        Result<Json> ran;
    };

    // Runs in the death test's child, one case per child: a thread stack freed by an earlier case
    // would be reused by the next thread and no new room needed. The call is refused while no
    // thread can be started, and runs once the limit is lifted.
    [[noreturn]] void call_with_and_without_room_for_threads(const Case& c)
    {
        test::ChildChecks checks;
        test::TempDir folder("brx-ipc-calls");
        std::shared_ptr<updater::UpdaterFacility> facility;
        if (c.updater)
            facility = std::make_shared<updater::UpdaterFacility>(
                updater::UpdaterFacility::settings_from_json(Json::object(), "0.2.23"),
                updater::InstallTarget { folder.path(), "brivantix", std::nullopt },
                folder.path() / "downloads");
        TaskRuntime runtime { TaskRuntime::Options { .quick_workers = 1 } };
        test::wait_until_runtime_settled(runtime);
        auto call = [&] {
            Answer answer;
            run_facility_call(
                runtime, facility, IpcCall { c.cmd, c.args, "" }, answer.reply(c.cmd), {});
            return answer.get();
        };
        {
            test::NoRoomForNewThreads limit;
            checks.check(limit.active(), "the address space is capped");
            auto refused = call();
            const std::string expected = "command " + std::string(c.cmd)
                + " could not be run: no thread could be started to run it (";
            checks.check(!refused && refused.error().starts_with(expected),
                refused ? std::string("answered") : refused.error());
        }
        auto answered = call();
        checks.check(answered == c.ran,
            "ran: " + (answered ? to_json_compact(*answered) : answered.error()));
        checks.end();
    }

    // An updater or opener call whose worker cannot be started is answered with the reason, and
    // the shell goes on; once threads can be created the same call runs again.
    TEST(IpcCallsDeathTest, AFacilityCallWhoseThreadCannotBeCreatedIsAnsweredWithTheReason)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const Case cases[] = {
            { "plugin:opener|open_url", Json { { "url", "ftp://outside.invalid/" } }, false,
                fail("Not allowed to open url ftp://outside.invalid/") },
            { "plugin:resources|close", Json { { "rid", 1 } }, true, Json(nullptr) },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.cmd);
            EXPECT_EXIT(
                call_with_and_without_room_for_threads(c), ::testing::ExitedWithCode(0), "");
        }
    }

} // namespace
} // namespace brx::shell
