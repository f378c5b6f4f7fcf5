// Issue reporting against a fake Sentry endpoint on the loopback interface. The envelopes it
// receives are read back with the Sentry SDK's own parser (node and @sentry/core).
#include "config/app_config.h"
#include "core/fs.h"
#include "core/panic.h"
#include "core/process.h"
#include "issues/emission.h"
#include "issues/event_store.h"
#include "issues/kpi_stats.h"
#include "issues/sentry.h"
#include "issues/sentry_sdk.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using test::kEnvelopePath;
    using test::parse_with_sentry_sdk;
    using test::server_dsn;
    const std::string kExpectedQuery = test::kExpectedEnvelopeQuery;

    // The settings as the shell keeps them: in the settings file, which is what a send reads.
    AppConfig config_in(const std::filesystem::path& home, bool consent)
    {
        AppConfig config;
        config.vexmold_home = home;
        config.issue_reporting_opt_in = consent;
        EXPECT_TRUE(save(config).has_value());
        return config;
    }

    struct GateCase {
        const char* name;
        bool consent;
        // "server": the fake endpoint; anything else is used as the DSN text.
        std::string dsn;
        bool sent;
        std::string drop_reason;
    };

    // The last event id as a restarted shell shows it: a new process, with none of this one's
    // memory of the ids it handed out.
    std::string last_event_id_after_restart(const AppConfig& config)
    {
        auto run
            = run_and_capture({ BRX_STORE_CHILD, "last-event-id", config.vexmold_home.string() });
        EXPECT_TRUE(run) << (run ? "" : run.error());
        return run ? run->stdout_text : std::string();
    }

    // A Sentry endpoint that answers every envelope with 200, named by the DSN while it lives. A
    // background send runs on a detached thread that outlives the request the endpoint records;
    // the fixture ends once every send made meanwhile has ended, before the DSN is restored.
    struct AcceptingSentry {
        test::LoopbackServer server;
        test::ScopedEnv dsn { std::string(kSentryDsnVariable), std::nullopt };
        test::ScopedEnv environment { std::string(kSentryEnvironmentVariable), std::nullopt };
        // Noted once the server listens: its own thread lives as long as the fixture.
        test::StartedThreads senders;
        AcceptingSentry()
        {
            server.post(kEnvelopePath, [](const test::RecordedRequest&) {
                return test::ServerResponse { 200, {}, "{}" };
            });
            ::setenv(std::string(kSentryDsnVariable).c_str(), server_dsn(server).c_str(), 1);
        }
        ~AcceptingSentry() { EXPECT_TRUE(senders.wait_until_all_ended()); }
    };

    // Two events of one kind in the same second go out under different ids, and the id shown as
    // the last event's (what the user quotes, what feedback names) is the one its envelope carried,
    // also after a restart, although the second id was mixed from this process's own counter.
    TEST(SentryDelivery, TheLastEventIdIsTheIdSent)
    {
        test::TempDir tmp;
        AcceptingSentry sentry;
        auto& server = sentry.server;
        const AppConfig config = config_in(tmp.path(), true);

        std::vector<std::string> sent;
        for (const char* detail : { "first failure", "second failure" }) {
            emit_issue_event_with_local_diagnostics(config, "test",
                IssueEvent(1700000000, IssueSeverity::Error,
                    IssueEventKind::Crash { "audio_engine", "play_failed" },
                    "Desktop command 'play' failed.", std::string(detail), {},
                    default_runtime_metadata(config), {}, std::nullopt),
                IssueDelivery::BeforeReturning);
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), sent.size() + 1);
            const std::string& body = requests.back().body;
            auto header = parse_json(body.substr(0, body.find('\n')));
            ASSERT_TRUE(header);
            sent.push_back((*header)["event_id"].get<std::string>());
            EXPECT_EQ(last_event_id_hex(config), sent.back()) << detail;
        }
        EXPECT_NE(sent[0], sent[1]);
        EXPECT_EQ(last_event_id_after_restart(config), sent[1]);
    }

    // A store written before ids were kept (or holding something that is not an id) answers after
    // a restart the id such an event has always been given.
    TEST(SentryDelivery, StoredEventsWithoutAKeptIdAnswerAsBefore)
    {
        test::TempDir tmp;
        auto event = [](const char* detail) {
            return IssueEvent(1700000100, IssueSeverity::Error,
                IssueEventKind::Crash { "audio_engine", "seek_failed" },
                "Desktop command 'seek' failed.", std::string(detail), {},
                RuntimeMetadata { "0.2.23", std::nullopt, "linux", "x86_64", {} }, {},
                std::nullopt);
        };
        // Lines without a kept id, or with a kept text that is no event id.
        const std::string plain = issue_event_to_compact_json(event("older"));
        const std::string expected = compute_event_id_hex(event("older"));
        for (const std::string& line :
            { plain, plain.substr(0, plain.size() - 1) + R"(,"event_id":"not an id"})",
                plain.substr(0, plain.size() - 1)
                    + R"(,"event_id":"ABCDEF0123456789ABCDEF0123456789"})",
                plain.substr(0, plain.size() - 1) + R"(,"event_id":7})" }) {
            SCOPED_TRACE(line);
            const AppConfig older = config_in(tmp / "older", false);
            ASSERT_TRUE(create_dir_all(event_store_path(older).parent_path()));
            ASSERT_TRUE(write_file(event_store_path(older), line + "\n"));
            EXPECT_EQ(last_event_id_after_restart(older), expected);
            ASSERT_EQ(load_recent_events(older, 1).size(), 1u);
        }
    }

    TEST(SentryDelivery, OnlyConsentAndAValidDsnSendAnything)
    {
        BRX_REQUIRE_SENTRY_SDK();
        test::TempDir tmp;
        test::LoopbackServer server;
        server.post(kEnvelopePath, [](const test::RecordedRequest&) {
            return test::ServerResponse { 200, {}, "{}" };
        });
        test::ScopedEnv environment(std::string(kSentryEnvironmentVariable), std::nullopt);
        const test::StartedThreads senders;

        const std::vector<GateCase> cases = {
            { "consent-off", false, "server", false,
                "Optional issue reporting is disabled by user consent." },
            { "empty-dsn", true, "", false,
                "Remote issue reporting is not configured: invalid Sentry DSN." },
            { "dsn-without-key", true, "http://127.0.0.1:1/42", false,
                "Remote issue reporting is not configured: invalid Sentry DSN." },
            { "consent-off-bad-dsn", false, "nonsense", false,
                "Optional issue reporting is disabled by user consent." },
            { "consent-on", true, "server", true, "" },
        };
        std::size_t expected_requests = 0;
        for (const auto& c : cases) {
            const AppConfig config = config_in(tmp / c.name, c.consent);
            test::ScopedEnv dsn(
                std::string(kSentryDsnVariable), c.dsn == "server" ? server_dsn(server) : c.dsn);
            testing::internal::CaptureStderr();
            report_actionable_command_failure(
                config, "audio_engine", "play", std::string("case ") + c.name, {});
            const std::string err = testing::internal::GetCapturedStderr();

            EXPECT_EQ(load_recent_events(config, 10).size(), 1u)
                << c.name << ": stored whatever the consent";
            if (c.sent) {
                ++expected_requests;
                EXPECT_EQ(err, "") << c.name;
                ASSERT_TRUE(test::wait_until([&] {
                    return server.request_count() == expected_requests;
                })) << c.name;
                // The send's thread is detached: it ends after the endpoint has the request.
                EXPECT_TRUE(senders.wait_until_all_ended()) << c.name;
            } else {
                EXPECT_EQ(err,
                    "[issue-reporting:" + std::string(kCommandFailureSource)
                        + "] dropped crash because " + c.drop_reason + "\n")
                    << c.name;
            }
        }

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& request = requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, kEnvelopePath);
        EXPECT_EQ(request.query, kExpectedQuery);
        EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
        EXPECT_FALSE(request.header("Authorization"));
        EXPECT_FALSE(request.header("X-Sentry-Auth"));

        auto parsed = parse_with_sentry_sdk(request.body);
        ASSERT_TRUE(parsed) << parsed.error();
        const Json& header = (*parsed)["header"];
        const Json& items = (*parsed)["items"];
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0][0], (Json { { "type", "event" } }));
        const Json& event = items[0][1];
        EXPECT_EQ(header["event_id"], event["event_id"]);
        EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
        EXPECT_EQ(event["level"], "error");
        EXPECT_EQ(event["logger"], "brivanta.desktop");
        EXPECT_EQ(event["platform"], "native");
        EXPECT_EQ(event["release"], "brivanta-desktop@0.2.23");
        EXPECT_EQ(event["environment"], "production");
        EXPECT_EQ(event["message"]["formatted"], "Desktop command 'play' failed.");
        EXPECT_EQ(event["extra"]["detail"], "case consent-on");
        EXPECT_EQ(event["extra"]["t_unix_seconds"], event["timestamp"]);
        EXPECT_EQ(event["breadcrumbs"], (Json { { "values", Json::array() } }));
        const Json expected_tags = { { "action", "play" }, { "arch", "x86_64" },
            { "component", "audio_engine" }, { "event_kind", "crash" }, { "platform", "linux" },
            { "shell_version", "0.2.23" } };
        EXPECT_EQ(event["tags"], expected_tags);
    }

    // A producer may hold settings loaded long before it reports (a start-up after a first unpack
    // of minutes, an update check after its download): the consent that counts is the one the
    // settings file holds when the event leaves.
    TEST(SentryDelivery, ConsentIsReadWhenTheEventLeaves)
    {
        test::TempDir tmp;
        AcceptingSentry sentry;
        auto& server = sentry.server;

        struct Producer {
            const char* name;
            std::function<void(const AppConfig&)> report;
        };
        const std::vector<Producer> producers = {
            { "failed command",
                [](const AppConfig& c) {
                    report_actionable_command_failure(c, "startup", "start_services", "late", {});
                } },
            { "failed update check",
                [](const AppConfig& c) {
                    kpi_stats::record_runtime_update_check_finished(
                        c, std::chrono::steady_clock::now(), fail("download failed"));
                } },
        };
        struct StoredState {
            const char* name;
            // What happens to the settings file after the record was loaded.
            std::function<void(const fs::path& file)> change;
        };
        const std::vector<StoredState> states = {
            { "consent withdrawn",
                [](const fs::path& file) {
                    ASSERT_TRUE(write_file(file, R"({"issue_reporting_opt_in": false})"));
                } },
            { "settings file gone", [](const fs::path& file) { fs::remove(file); } },
            { "settings file damaged",
                [](const fs::path& file) {
                    ASSERT_TRUE(write_file(file, R"({"issue_reporting_opt_in": tru)"));
                } },
        };
        const std::string drop_line = "[issue-reporting:" + std::string(kCommandFailureSource)
            + "] dropped crash because Optional issue reporting is disabled by user consent.\n";
        for (const auto& producer : producers) {
            for (const auto& state : states) {
                SCOPED_TRACE(std::string(producer.name) + ", " + state.name);
                const fs::path home = tmp / (std::string(producer.name) + state.name);
                // Loaded while consent was on...
                const AppConfig loaded = config_in(home, true);
                // ...and changed on disk before the report.
                state.change(config_file_path(home));
                testing::internal::CaptureStderr();
                producer.report(loaded);
                EXPECT_EQ(testing::internal::GetCapturedStderr(), drop_line);
                EXPECT_EQ(load_recent_events(loaded, 10).size(), 1u)
                    << "stored whatever the consent";
            }
        }

        // Consent given on disk after an off record was loaded counts as well; this event is the
        // only one the endpoint ever gets.
        const fs::path home = tmp / "consent given";
        const AppConfig loaded = config_in(home, false);
        AppConfig given = loaded;
        given.issue_reporting_opt_in = true;
        ASSERT_TRUE(save(given));
        report_actionable_command_failure(loaded, "startup", "start_services", "marker", {});
        ASSERT_TRUE(test::wait_until([&] { return server.request_count() == 1; }));
        EXPECT_NE(server.requests()[0].body.find("marker"), std::string::npos);
    }

    TEST(SentryDelivery, AttachmentEnvelopeReadsBackWithTheSdk)
    {
        BRX_REQUIRE_SENTRY_SDK();
        test::LoopbackServer server;
        server.post(kEnvelopePath, [](const test::RecordedRequest&) {
            return test::ServerResponse { 200, {}, "{}" };
        });
        test::ScopedEnv dsn(std::string(kSentryDsnVariable), server_dsn(server));
        const auto reporter = SentryIssueReporter::from_env();
        ASSERT_TRUE(reporter);

        RuntimeMetadata runtime { "0.2.23", "1.4.0", "linux", "x86_64",
            { { "beat_this", false } } };
        const IssueEvent event(7, IssueSeverity::Info,
            IssueEventKind::ManualSupportReport { "report-1" }, "Support report",
            "see file:///home/bob/a.wav", { { "origin", "menu" } }, runtime,
            { { 5, "opened diagnostics" } }, DesktopKpis {});
        const std::string bytes("PK\x03\x04\n\x00\xff binary", 14);
        EnvelopeAttachment attachment { "support-bundle.zip", "application/zip", bytes };
        auto built = reporter->build_event_envelope_with_optional_attachment(event, &attachment);
        ASSERT_TRUE(built);
        ASSERT_TRUE(post_envelope(reporter->envelope_url(), built->second));

        auto parsed = parse_with_sentry_sdk(server.requests().at(0).body);
        ASSERT_TRUE(parsed) << parsed.error();
        const Json& items = (*parsed)["items"];
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0][1]["level"], "info");
        EXPECT_EQ(items[0][1]["tags"]["payload_version"], "1.4.0");
        EXPECT_EQ(items[0][1]["tags"]["event_kind"], "manual_support_report");
        EXPECT_EQ(items[0][1]["extra"]["detail"], "see <file_url>:///<path>");
        EXPECT_EQ(items[0][1]["extra"]["kpis"]["schema_version"], 1);
        EXPECT_EQ(items[0][1]["breadcrumbs"]["values"][0],
            (Json { { "category", "desktop" }, { "message", "opened diagnostics" },
                { "timestamp", 5 } }));
        EXPECT_EQ(items[1][0],
            (Json { { "content_type", "application/zip" }, { "filename", "support-bundle.zip" },
                { "length", 14 }, { "type", "attachment" } }));
        EXPECT_EQ(items[1][1]["base64"], "UEsDBAoA/yBiaW5hcnk=");
    }

    // Holds every request in its handler until released, counting how many are held at once.
    class Gate {
    public:
        test::ServerResponse hold()
        {
            std::unique_lock lock(m_mutex);
            ++m_held;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_open; });
            return { 200, {}, "{}" };
        }
        std::size_t held()
        {
            std::lock_guard lock(m_mutex);
            return m_held;
        }
        void open()
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
            m_changed.notify_all();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::size_t m_held = 0;
        bool m_open = false;
    };

    TEST(SentryDelivery, DeadHangingOrFailingEndpointNeverHoldsTheCaller)
    {
        test::TempDir tmp;
        // The sends go on without the caller; the test ends once they have.
        const test::StartedThreads senders;

        // Down: nothing listens on the port any more.
        std::uint16_t dead_port = 0;
        {
            test::LoopbackServer gone;
            dead_port = gone.port();
        }
        {
            const AppConfig config = config_in(tmp / "down", true);
            test::ScopedEnv dsn(std::string(kSentryDsnVariable),
                "http://pubkey@127.0.0.1:" + std::to_string(dead_port) + "/42");
            report_actionable_command_failure(config, "services", "restart", "down", {});
            EXPECT_EQ(load_recent_events(config, 10).size(), 1u);
        }

        // Failing: a 500 answer changes nothing for the caller.
        {
            test::LoopbackServer server;
            server.post(kEnvelopePath, [](const test::RecordedRequest&) {
                return test::ServerResponse { 500, {}, "boom" };
            });
            const AppConfig config = config_in(tmp / "failing", true);
            test::ScopedEnv dsn(std::string(kSentryDsnVariable), server_dsn(server));
            report_actionable_command_failure(config, "services", "restart", "failing", {});
            EXPECT_EQ(load_recent_events(config, 10).size(), 1u);
            // This event's envelope arrives; the port may have been another test's dead port a
            // moment ago, whose stray request this count leaves out.
            EXPECT_TRUE(test::wait_until([&] {
                const auto envelopes = server.requests_to(kEnvelopePath);
                return std::any_of(envelopes.begin(), envelopes.end(),
                    [](const test::RecordedRequest& request) {
                        return request.body.find("failing") != std::string::npos;
                    });
            }));
        }

        // Hanging: the endpoint answers nobody until four reports are in flight at once, which can
        // only happen when no report waits for its answer.
        {
            Gate gate;
            test::LoopbackServer server;
            server.post(kEnvelopePath, [&](const test::RecordedRequest&) { return gate.hold(); });
            const AppConfig config = config_in(tmp / "hanging", true);
            test::ScopedEnv dsn(std::string(kSentryDsnVariable), server_dsn(server));
            for (int i = 0; i < 4; ++i)
                report_actionable_command_failure(
                    config, "services", "restart", "hanging " + std::to_string(i), {});
            EXPECT_EQ(load_recent_events(config, 10).size(), 4u);
            EXPECT_TRUE(test::wait_until([&] { return gate.held() == 4; }));
            gate.open();
        }
        EXPECT_TRUE(senders.wait_until_all_ended());
    }

    struct PanicCase {
        std::optional<std::string> thread_name;
        std::string message;
    };

    TEST(PanicReporting, EveryPanicIsOneFatalEventSentBeforeTheHookReturns)
    {
        test::TempDir tmp;
        test::LoopbackServer server;
        server.post(kEnvelopePath, [](const test::RecordedRequest&) {
            return test::ServerResponse { 200, {}, "{}" };
        });
        test::ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
        test::ScopedEnv dsn(std::string(kSentryDsnVariable), server_dsn(server));
        const auto home = default_vexmold_home();
        ASSERT_EQ(home, tmp / "xdg" / "com.brivanta.desktop");
        auto config = load_or_create_from(home);
        ASSERT_TRUE(config) << config.error();
        config->issue_reporting_opt_in = true;
        ASSERT_TRUE(save(*config));

        install_issue_reporting_panic_hook();
        install_issue_reporting_panic_hook();

        const std::vector<PanicCase> cases = {
            { "main", "boom" },
            { std::nullopt, "no name here" },
        };
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            std::uint32_t line = 0;
            std::thread([&] {
                if (c.thread_name)
                    set_current_thread_name(*c.thread_name);
                const PanicOutcome outcome = catch_panic([&] {
                    line = __LINE__ + 1;
                    panic(c.message);
                });
                EXPECT_TRUE(outcome.panicked);
            }).join();

            // The envelope went out on the panicking thread itself, before the panic unwound.
            EXPECT_EQ(server.request_count(), i + 1);
            const auto events = load_recent_events(*config, 10);
            ASSERT_EQ(events.size(), i + 1) << "one event per panic, hook installed twice";
            const IssueEvent& event = events.back();
            EXPECT_EQ(event.severity, IssueSeverity::Fatal);
            EXPECT_EQ(event.kind,
                IssueEventKind(
                    IssueEventKind::Crash { "desktop_shell", std::string(kPanicEventCode) }));
            EXPECT_EQ(event.message, kPanicEventMessage);
            EXPECT_EQ(event.tags.at("component"), "desktop_shell");
            EXPECT_EQ(event.tags.at("action"), "panic");
            EXPECT_EQ(event.tags.at("panic_line"), std::to_string(line));
            const std::string column = event.tags.at("panic_column");
            const std::string thread_text
                = c.thread_name ? "thread '" + *c.thread_name + "'" : "unnamed thread";
            EXPECT_EQ(event.detail,
                thread_text + " panicked: " + c.message + " at line " + std::to_string(line)
                    + ", column " + column);
            if (c.thread_name)
                EXPECT_EQ(event.tags.at("thread_name"), *c.thread_name);
            else
                EXPECT_EQ(event.tags.count("thread_name"), 0u);
        }
        set_panic_hook(nullptr);
    }

    TEST(PanicReporting, FatalEventLeavesBeforeTheProcessEnds)
    {
        for (const std::string mode : { "panic-on-thread", "uncaught-exception" }) {
            test::TempDir tmp;
            test::LoopbackServer server;
            server.post(kEnvelopePath, [](const test::RecordedRequest&) {
                return test::ServerResponse { 200, {}, "{}" };
            });
            const auto home = tmp / "xdg" / "com.brivanta.desktop";
            AppConfig config = config_in(home, true);
            ASSERT_TRUE(save(config));

            SpawnOptions options;
            Environment env = Environment::current();
            env.set("XDG_DATA_HOME", (tmp / "xdg").string());
            env.set(std::string(kSentryDsnVariable), server_dsn(server));
            options.environment = env;
            auto run = run_and_capture({ BRX_PANIC_CHILD, mode }, options);
            ASSERT_TRUE(run) << run.error();
            EXPECT_EQ(run->status.signal(), SIGABRT) << mode << ": " << run->stderr_text;

            ASSERT_EQ(server.request_count(), 1u) << mode << ": " << run->stderr_text;
            const auto events = load_recent_events(config, 10);
            ASSERT_EQ(events.size(), 1u) << mode;
            EXPECT_EQ(events[0].severity, IssueSeverity::Fatal);
            if (mode == "panic-on-thread") {
                EXPECT_EQ(events[0].tags.at("thread_name"), "child-worker");
                EXPECT_TRUE(events[0].detail->starts_with(
                    "thread 'child-worker' panicked: child boom at line "));
            } else {
                EXPECT_TRUE(events[0].detail->starts_with(
                    "unnamed thread panicked: uncaught exception: escaped main"));
            }
            if (test::sentry_sdk_node()) {
                auto parsed = parse_with_sentry_sdk(server.requests().at(0).body);
                ASSERT_TRUE(parsed) << parsed.error();
                EXPECT_EQ((*parsed)["items"][0][1]["level"], "fatal");
            }
        }
    }

} // namespace
} // namespace brx
