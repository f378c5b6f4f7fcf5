/*
 * Drives the command dispatcher and its parts. A CommandTable maps exact names to handlers.
 * Dispatcher::dispatch looks a name up, returns at once whether it is known, and runs the handler
 * on a TaskRuntime worker. The handler's Result reaches the caller through a Reply, which Answer
 * turns into a future, so each test dispatches and then blocks on get(). The cases cover name
 * matching, argument decoding errors, managed state from TestApp's StateRegistry, panics and
 * exceptions turned into rejections, blocking work kept to the blocking pool, a thread that cannot
 * start, and the once-only Reply. Tests that panic on purpose silence the panic hook and restore
 * it afterwards with an empty one.
 */
#include "commands/blocking.h"
#include "commands/dispatcher.h"
#include "core/poisonable_mutex.h"
#include "core/task_runtime.h"
#include "support/test_helpers.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace brx::commands {
namespace {

    // An application handle with nothing but the state registry; the opener and directories are not
    // used by the commands these tests run.
    class TestApp final : public AppHandle {
    public:
        StateRegistry& states() override { return m_states; }
        void emit(std::string_view, const Json&) override { }
        Status open_url(std::string_view) override { return fail("no opener in tests"); }
        Status open_path(const std::filesystem::path&) override
        {
            return fail("no opener in tests");
        }
        Status reveal_path(const std::filesystem::path&) override
        {
            return fail("no opener in tests");
        }
        Result<std::filesystem::path> resource_dir() override { return fail("none"); }
        Result<std::filesystem::path> home_dir() override { return fail("none"); }
        Result<std::filesystem::path> download_dir() override { return fail("none"); }
        // The override is declared [[noreturn]], so it may not return and aborts instead.
        [[noreturn]] void restart() override { std::abort(); }

    private:
        StateRegistry m_states;
    };

    // Collects the answer of one call.
    struct Answer {
        std::promise<Result<Json>> promise;
        // The future is taken from the promise during construction, which relies on the promise
        // being declared first and so initialized first.
        std::future<Result<Json>> future = promise.get_future();
        // The callback captures this, so the Answer must stay alive until the reply is answered;
        // every test keeps it until get() returns.
        Reply reply(std::string command)
        {
            return Reply(std::move(command),
                [this](Result<Json> outcome) { promise.set_value(std::move(outcome)); });
        }
        // Blocks until the reply's callback has set the value; a std::future can be read only
        // once.
        Result<Json> get() { return future.get(); }
    };

    // Handlers record from worker threads, so each push is taken under the mutex.
    struct Calls {
        std::mutex mutex;
        std::vector<std::string> seen;
        void record(std::string name)
        {
            std::lock_guard lock(mutex);
            seen.push_back(std::move(name));
        }
    };

    // The core commands, among them check_migration, plus three stubs that record their own name
    // and answer null.
    CommandTable sample_table(Calls& calls)
    {
        CommandTable table;
        register_core_commands(table);
        for (const char* name : { "audio_play", "cleanup_analysis_artifacts", "cleanup_logs" }) {
            // calls is captured by reference, so it must outlive the table and any dispatcher
            // built from it; name points to a string literal and keeps its text.
            table.add(name, [&calls, name](CommandContext&) -> Result<Json> {
                calls.record(name);
                return Json(nullptr);
            });
        }
        return table;
    }

    class DispatcherTest : public ::testing::Test {
    protected:
        // Each test gets a runtime with four quick workers, so several handlers can run at once.
        TaskRuntime runtime { TaskRuntime::Options { .quick_workers = 4 } };
        TestApp app;
    };

    // Only the exact bytes of a registered name match: other letter case, a prefix, a trailing
    // space, a longer name, two names joined and the empty string are all unknown.
    TEST_F(DispatcherTest, MatchesWholeNamesByExactBytesOnly)
    {
        struct Case {
            const char* name;
            bool known;
        };
        const Case cases[] = {
            { "audio_play", true },
            { "Audio_play", false },
            { "AUDIO_PLAY", false },
            { "audio_pla", false },
            { "audio_play ", false },
            { "cleanup_analysis", false },
            { "cleanup_analysis_now", false },
            { "cleanup_analysis_artifactscleanup_logs", false },
            { "", false },
            { "check_migration", true },
        };
        for (const auto& c : cases) {
            // A new Calls and a new dispatcher for each case keep one case's recorded names out of
            // the next.
            Calls calls;
            Dispatcher dispatcher(sample_table(calls), runtime);
            Answer answer;
            // The return value only says whether the name was found; the handler's outcome arrives
            // later through the reply.
            bool handled = dispatcher.dispatch(
                Invocation { c.name, Json::object(), answer.reply(c.name), &app, {} });
            EXPECT_EQ(handled, c.known) << c.name;
            if (handled) {
                auto outcome = answer.get();
                ASSERT_TRUE(outcome) << c.name;
                EXPECT_TRUE(outcome->is_null());
            } else {
                runtime.spawn([] {});
                EXPECT_TRUE(calls.seen.empty()) << c.name;
            }
        }
    }

    TEST_F(DispatcherTest, DispatchReturnsBeforeTheHandlerRuns)
    {
        std::promise<void> release;
        // A shared_future can be copied into the handler lambda, and it lets both running calls
        // wait on the same release.
        auto released = release.get_future().share();
        CommandTable table;
        table.add("slow", [released](CommandContext&) -> Result<Json> {
            released.wait();
            return Json("done");
        });
        Dispatcher dispatcher(std::move(table), runtime);
        Answer first, second;
        ASSERT_TRUE(dispatcher.dispatch(
            Invocation { "slow", Json::object(), first.reply("slow"), &app, {} }));
        ASSERT_TRUE(dispatcher.dispatch(
            Invocation { "slow", Json::object(), second.reply("slow"), &app, {} }));
        // Both dispatches above already returned while the handler was still blocked. Had dispatch
        // run it in place, the test would never reach this release.
        release.set_value();
        EXPECT_EQ(*first.get(), Json("done"));
        EXPECT_EQ(*second.get(), Json("done"));
    }

    // Decoding errors have the form "invalid args `key` for command `name`: " followed by the
    // detail, and the handler ends at the first failed argument.
    TEST_F(DispatcherTest, ArgumentDecodingRejectsWithTextNamingCommandAndKey)
    {
        CommandTable table;
        table.add("audio_seek", [](CommandContext& ctx) -> Result<Json> {
            TRY_ASSIGN(double position, ctx.number_arg("positionSeconds"));
            return Json(position);
        });
        table.add("mark_pending_shell_update", [](CommandContext& ctx) -> Result<Json> {
            TRY_ASSIGN(auto version, ctx.optional_string_arg("version"));
            return version ? Json(*version) : Json(nullptr);
        });
        table.add("set_issue_reporting_consent", [](CommandContext& ctx) -> Result<Json> {
            TRY_ASSIGN(bool enabled, ctx.bool_arg("enabled"));
            return Json(enabled);
        });
        table.add("audio_set_track_volume", [](CommandContext& ctx) -> Result<Json> {
            TRY_ASSIGN(auto track, ctx.string_arg("trackId"));
            TRY_ASSIGN(double volume, ctx.number_arg("volume"));
            return Json::array({ track, volume });
        });
        table.add("audio_load_tracks",
            [](CommandContext& ctx) -> Result<Json> { return ctx.array_arg("tracks"); });

        struct Case {
            const char* command;
            Json args;
            std::optional<Json> value;
            std::string error;
        };
        // An integer is accepted as a number (3 gives 3.0), but strings are refused where numbers
        // or booleans are wanted. A missing or null optional string gives null. A snake_case key
        // counts as missing, and an object is refused where an array is wanted.
        const Case cases[] = {
            { "audio_seek", { { "positionSeconds", 12.5 } }, Json(12.5), "" },
            { "audio_seek", { { "positionSeconds", 3 } }, Json(3.0), "" },
            { "audio_seek", { { "positionSeconds", "12" } }, std::nullopt,
                "invalid args `positionSeconds` for command `audio_seek`: invalid type: string "
                "\"12\", expected f64" },
            { "audio_seek", Json::object(), std::nullopt,
                "invalid args `positionSeconds` for command `audio_seek`: command audio_seek "
                "missing required key "
                "positionSeconds" },
            // snake_case keys are not read: the page sends camelCase.
            { "audio_seek", { { "position_seconds", 1.0 } }, std::nullopt,
                "invalid args `positionSeconds` for command `audio_seek`: command audio_seek "
                "missing required key "
                "positionSeconds" },
            { "mark_pending_shell_update", Json::object(), Json(nullptr), "" },
            { "mark_pending_shell_update", { { "version", nullptr } }, Json(nullptr), "" },
            { "mark_pending_shell_update", { { "version", "0.3.0" } }, Json("0.3.0"), "" },
            { "mark_pending_shell_update", { { "version", 3 } }, std::nullopt,
                "invalid args `version` for command `mark_pending_shell_update`: invalid type: "
                "number 3, expected a "
                "string" },
            { "set_issue_reporting_consent", { { "enabled", "true" } }, std::nullopt,
                "invalid args `enabled` for command `set_issue_reporting_consent`: invalid type: "
                "string \"true\", "
                "expected a boolean" },
            // The first parameter that cannot be obtained ends the call, in declaration order.
            { "audio_set_track_volume", { { "volume", "loud" } }, std::nullopt,
                "invalid args `trackId` for command `audio_set_track_volume`: command "
                "audio_set_track_volume missing "
                "required key trackId" },
            { "audio_set_track_volume", { { "trackId", "drums" }, { "volume", 0.5 } },
                Json::array({ "drums", 0.5 }), "" },
            { "audio_load_tracks", { { "tracks", Json::object() } }, std::nullopt,
                "invalid args `tracks` for command `audio_load_tracks`: invalid type: object, "
                "expected a sequence" },
        };
        // One dispatcher serves every case; the table is moved into it.
        Dispatcher dispatcher(std::move(table), runtime);
        for (const auto& c : cases) {
            Answer answer;
            ASSERT_TRUE(dispatcher.dispatch(
                Invocation { c.command, c.args, answer.reply(c.command), &app, {} }));
            auto outcome = answer.get();
            if (c.value) {
                ASSERT_TRUE(outcome)
                    << c.command << " " << c.args.dump() << ": " << outcome.error();
                EXPECT_EQ(*outcome, *c.value);
            } else {
                ASSERT_FALSE(outcome) << c.command << " " << c.args.dump();
                EXPECT_EQ(outcome.error(), c.error);
            }
        }
    }

    // An int guarded by a PoisonableMutex, starting at 0; the state registry holds at most one
    // SlotState.
    struct SlotState {
        PoisonableMutex<int> value { 0 };
    };

    // The order matters. The first call finds no managed state; after manage() it reads 0. The
    // panic inside poison leaves the mutex poisoned, so the next read fails. Finally, a thrown
    // exception is answered like a panic.
    TEST_F(DispatcherTest, ManagedStateMissingPoisonedAndPanickingHandlers)
    {
        CommandTable table;
        table.add("get_service_status", [](CommandContext& ctx) -> Result<Json> {
            // The string given here is the field name that the missing-state error quotes.
            TRY_ASSIGN(auto slot, ctx.state<SlotState>("state"));
            TRY_ASSIGN(auto guard, slot->value.lock());
            return Json(*guard);
        });
        table.add("poison", [](CommandContext& ctx) -> Result<Json> {
            TRY_ASSIGN(auto slot, ctx.state<SlotState>("state"));
            TRY_ASSIGN(auto guard, slot->value.lock());
            // The panic happens while the guard is held, which poisons the mutex for every later
            // lock.
            panic("broken invariant while holding the slot");
        });
        table.add(
            "forgets", [](CommandContext&) -> Result<Json> { throw std::runtime_error("stray"); });
        Dispatcher dispatcher(std::move(table), runtime);
        auto call = [&](const char* name) {
            Answer answer;
            EXPECT_TRUE(dispatcher.dispatch(
                Invocation { name, Json::object(), answer.reply(name), &app, {} }));
            return answer.get();
        };

        auto missing = call("get_service_status");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(),
            "state not managed for field `state` on command `get_service_status`. You must call "
            "`.manage()` before "
            "using this command");

        // The state is looked up on each call, so managing it after the dispatcher was built is
        // enough.
        app.states().manage(std::make_shared<SlotState>());
        EXPECT_EQ(*call("get_service_status"), Json(0));

        set_panic_hook([](const PanicInfo&) {});
        auto panicked = call("poison");
        ASSERT_FALSE(panicked);
        EXPECT_EQ(
            panicked.error(), "command poison panicked: broken invariant while holding the slot");
        // The poison outlives the handler that caused it.
        auto poisoned = call("get_service_status");
        ASSERT_FALSE(poisoned);
        EXPECT_EQ(poisoned.error(), kPoisonedLockText);

        auto thrown = call("forgets");
        ASSERT_FALSE(thrown);
        // Only the prefix is checked, because the text after "panicked" comes from the thrown
        // exception.
        EXPECT_NE(thrown.error().find("command forgets panicked"), std::string::npos);
        set_panic_hook({});
    }

    // Blocking work runs in place on the blocking worker that runs its command and answers from
    // there; a command registered as quick that tries it is refused, since a quick worker never
    // waits.
    TEST_F(DispatcherTest, BlockingWorkRunsOnlyOnTheBlockingPool)
    {
        // Written on a worker thread and read on the test thread, hence atomic.
        std::atomic<TaskRuntime::Pool> seen { TaskRuntime::Pool::None };
        auto handler = [&seen](CommandContext& ctx) -> Result<Json> {
            // The prefix passed to run_blocking is put in front of a panic message, so a "boom"
            // panic is answered as "Metrics task failed: boom".
            return run_blocking<Json>("Metrics task failed: ", [&seen, &ctx]() -> Result<Json> {
                seen = TaskRuntime::current_pool();
                if (ctx.args().contains("boom"))
                    panic("boom");
                return Json("measured");
            });
        };
        CommandTable table;
        table.add("get_service_metrics", handler);
        // The same handler registered as Quick. The default kind used for get_service_metrics ran
        // on the blocking pool, as the check of seen shows.
        table.add("audio_get_status", handler, CommandKind::Quick);
        Dispatcher dispatcher(std::move(table), runtime);
        auto call = [&](const char* name, Json args) {
            Answer answer;
            EXPECT_TRUE(dispatcher.dispatch(
                Invocation { name, std::move(args), answer.reply(name), &app, {} }));
            return answer.get();
        };

        set_panic_hook([](const PanicInfo&) {});
        auto measured = call("get_service_metrics", Json::object());
        ASSERT_TRUE(measured) << measured.error();
        EXPECT_EQ(*measured, Json("measured"));
        EXPECT_EQ(seen.load(), TaskRuntime::Pool::Blocking);

        auto failed = call("get_service_metrics", Json { { "boom", true } });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "Metrics task failed: boom");

        // The reset lets the final check show that the work never started on the quick worker.
        seen = TaskRuntime::Pool::None;
        auto refused = call("audio_get_status", Json::object());
        // The hook is restored before the assertions, because a failing ASSERT would return early
        // and leave it silenced.
        set_panic_hook({});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
            "command audio_get_status panicked: blocking work on a quick worker (Metrics task "
            "failed: ...)");
        EXPECT_EQ(seen.load(), TaskRuntime::Pool::None);
    }

    // Dispatch runs on the GTK thread: a blocking command whose thread cannot be created (the
    // system's limits reached, here in a child process whose address space is capped) is answered
    // with the reason, and the shell goes on; once threads can be created it runs again.
    TEST(DispatcherDeathTest, ACommandWhoseThreadCannotBeCreatedIsAnsweredWithTheReason)
    {
        // With the threadsafe style, the child re-runs the test binary for this test instead of
        // forking a process that already has running threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // ExitedWithCode(0) with an empty pattern judges only the exit status, so the child's
        // checks decide the outcome.
        EXPECT_EXIT(
            {
                test::ChildChecks checks;
                TaskRuntime runtime { TaskRuntime::Options { .quick_workers = 1 } };
                TestApp app;
                Calls calls;
                Dispatcher dispatcher(sample_table(calls), runtime);
                test::wait_until_runtime_settled(runtime);
                auto call = [&] {
                    // Each call gets its own Answer. While the cap holds, get() can only return
                    // the rejection.
                    Answer answer;
                    // Even when no thread can start, dispatch reports the name as known; the
                    // failure arrives through the reply.
                    checks.check(dispatcher.dispatch(Invocation { "cleanup_logs", Json::object(),
                                     answer.reply("cleanup_logs"), &app, {} }),
                        "the command is known");
                    return answer.get();
                };
                {
                    test::NoRoomForNewThreads limit;
                    checks.check(limit.active(), "the address space is capped");
                    auto refused = call();
                    checks.check(!refused, "the call is rejected");
                    checks.check(!refused
                            && refused.error().starts_with(
                                "command cleanup_logs could not be run: "
                                "no thread could be started to run it ("),
                        refused ? std::string("answered") : refused.error());
                }
                checks.check(calls.seen.empty(), "the handler did not run");
                auto answered = call();
                checks.check(answered && *answered == Json(nullptr),
                    answered ? std::string("answered") : answered.error());
                checks.end();
            },
            ::testing::ExitedWithCode(0), "");
    }

    // Copies of a Reply share whether it was answered. The first answer, given through the copy,
    // reaches the callback, and the later reject is dropped.
    TEST(ReplyTest, AnswersOnceAndRejectsWhenDroppedUnanswered)
    {
        std::vector<Result<Json>> got;
        {
            Reply reply("x", [&](Result<Json> r) { got.push_back(std::move(r)); });
            Reply copy = reply;
            copy.resolve(Json(1));
            // Dropped: the copy already answered, which answered() on the original confirms.
            reply.reject("late");
            EXPECT_TRUE(reply.answered());
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(*got[0], Json(1));

        got.clear();
        {
            // The reply goes out of scope unanswered, so the callback is called once with a
            // rejection that names the command.
            Reply reply("lost", [&](Result<Json> r) { got.push_back(std::move(r)); });
        }
        ASSERT_EQ(got.size(), 1u);
        ASSERT_FALSE(got[0]);
        EXPECT_EQ(got[0].error(), "command lost failed: the task ended without an answer");
    }

    // Registering the core commands a second time panics, and the message names the repeated name,
    // check_migration.
    TEST(CommandTableTest, RegisteringANameTwicePanics)
    {
        CommandTable table;
        register_core_commands(table);
        set_panic_hook([](const PanicInfo&) {});
        // catch_panic reports whether the call panicked and with which message, so the test goes
        // on.
        auto outcome = catch_panic([&] { register_core_commands(table); });
        set_panic_hook({});
        EXPECT_TRUE(outcome.panicked);
        EXPECT_EQ(outcome.message, "command registered twice: check_migration");
    }

    // The registry holds one value per type. A second value of the same type panics and leaves the
    // first in place (7 remains). get of a missing type panics, while try_get answers nullptr.
    TEST(StateRegistryTest, OneValuePerTypeAndMissingTypesPanic)
    {
        StateRegistry states;
        states.manage(std::make_shared<int>(7));
        EXPECT_EQ(*states.get<int>(), 7);
        EXPECT_EQ(states.try_get<double>(), nullptr);
        set_panic_hook([](const PanicInfo&) {});
        EXPECT_TRUE(catch_panic([&] { states.manage(std::make_shared<int>(8)); }).panicked);
        EXPECT_TRUE(catch_panic([&] { states.get<double>(); }).panicked);
        set_panic_hook({});
        EXPECT_EQ(*states.get<int>(), 7);
    }

    // The handler is called directly, without a dispatcher, and answers null on each of three
    // calls.
    TEST(CommandTableTest, BuiltTableHoldsCheckMigrationAndAnswersNullEveryTime)
    {
        auto table = build_command_table();
        const Handler* handler = table.find("check_migration");
        ASSERT_NE(handler, nullptr);
        for (int i = 0; i < 3; ++i) {
            // No app and a default Reply are passed; check_migration succeeds without either.
            Invocation invocation { "check_migration", Json::object(), {}, nullptr, {} };
            CommandContext context(invocation);
            auto outcome = (*handler)(context);
            ASSERT_TRUE(outcome);
            EXPECT_TRUE(outcome->is_null());
        }
    }

} // namespace
} // namespace brx::commands
