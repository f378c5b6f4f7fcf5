// The feedback, support-report and log commands through the dispatcher, on real settings files,
// against a fake Sentry endpoint on the loopback interface. The canary test plants fake secrets in
// the environment, the settings, the logs, URLs and paths and looks for them in every byte that a
// bundle or an envelope carries.
#include "command_harness.h"
#include "core/base64.h"
#include "core/fs.h"
#include "issues/emission.h"
#include "issues/kpi_stats.h"
#include "issues/sentry.h"
#include "issues/support_report_queue.h"
#include "services/service_slot.h"
#include "support/loopback_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <regex>

namespace brx::commands {
void register_support_commands(CommandTable& table);
}

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using test::CommandHarness;
    using test::StoredReport;

    constexpr const char* kEnvelopePath = "/api/42/envelope/";

    struct Fixture {
        CommandHarness harness { { commands::register_support_commands } };
        std::shared_ptr<ServiceManagerSlot> slot = std::make_shared<ServiceManagerSlot>();

        Fixture() { harness.app().states().manage(slot); }

        void settings(bool consent)
        {
            AppConfig settings = AppConfig::defaults();
            settings.issue_reporting_opt_in = consent;
            harness.write_settings(settings);
        }
        fs::path logs() const { return harness.data_dir() / "logs"; }
    };

    // A fake Sentry endpoint that answers 200 and keeps what it got; the DSN points at it for the
    // fixture's life.
    struct FakeSentry {
        test::LoopbackServer server;
        test::ScopedEnv dsn;
        FakeSentry()
            : dsn(std::string(kSentryDsnVariable),
                "http://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/42")
        {
            server.post(kEnvelopePath,
                [](const test::RecordedRequest&) { return test::ServerResponse { 200, {}, "{}" }; });
        }
    };

    std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& bytes)
    {
        std::vector<std::pair<std::string, std::string>> entries;
        archive* a = archive_read_new();
        archive_read_support_format_zip(a);
        if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
            archive_entry* entry = nullptr;
            while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
                std::string content;
                char buffer[65536];
                la_ssize_t n = 0;
                while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0)
                    content.append(buffer, static_cast<std::size_t>(n));
                entries.emplace_back(archive_entry_pathname(entry), content);
            }
        }
        archive_read_free(a);
        return entries;
    }

    TEST(FeedbackCommand, FailuresAreCodesAndNothingIsReported)
    {
        Fixture f;
        struct Case {
            const char* name;
            bool consent;
            bool server;
            Json feedback;
            std::string error;
        };
        const std::vector<Case> cases = {
            { "consent off, empty message", false, true, { { "message", "" } }, "consent_disabled" },
            { "blank message", true, true, { { "message", " \n " } }, "missing_message" },
            { "no transport", true, false, { { "message", "hi" } },
                "transport_not_configured: Remote issue reporting is not configured: invalid Sentry "
                "DSN." },
            { "bad screenshot", true, true, { { "message", "hi" }, { "screenshot_data", "@@" } },
                "invalid_screenshot" },
            { "no message key", true, true, { { "category", "bug" } },
                "invalid args `feedback` for command `send_user_feedback`: missing field `message`" },
        };
        for (const auto& c : cases) {
            f.settings(c.consent);
            std::optional<FakeSentry> sentry;
            if (c.server)
                sentry.emplace();
            auto answer = f.harness.call("send_user_feedback", { { "feedback", c.feedback } });
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), c.error) << c.name;
            if (sentry) {
                EXPECT_EQ(sentry->server.request_count(), 0u) << c.name;
            }
        }
        EXPECT_TRUE(f.harness.reports().empty());

        f.settings(true);
        FakeSentry sentry;
        auto sent = f.harness.call("send_user_feedback",
            { { "feedback", { { "message", "works" }, { "screenshot_data", nullptr } } } });
        ASSERT_TRUE(sent) << sent.error();
        std::vector<std::string> keys;
        for (const auto& item : sent->items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string> { "message", "report_id", "sent" }));
        EXPECT_EQ((*sent)["message"], "Feedback sent. Thank you!");
        EXPECT_EQ((*sent)["report_id"].get<std::string>().size(), 32u);
        EXPECT_EQ((*sent)["sent"], true);
        EXPECT_EQ(sentry.server.request_count(), 1u);
        EXPECT_TRUE(f.harness.reports().empty());
    }

    TEST(LastEventIdCommand, NullThenTheNewestEventsId)
    {
        Fixture f;
        f.settings(false);
        auto none = f.harness.call("get_last_event_id");
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->is_null());
        report_actionable_command_failure(AppConfig::defaults(), "a", "first", "x", {});
        report_actionable_command_failure(AppConfig::defaults(), "a", "second", "y", {});
        auto id = f.harness.call("get_last_event_id");
        ASSERT_TRUE(id);
        const auto events = load_recent_events(AppConfig::defaults(), 10);
        ASSERT_EQ(events.size(), 2u);
        // The id the newest event's envelope carries, which differs from the first one's even
        // when both fell in the same second.
        EXPECT_EQ(*id, allocate_event_id_hex(events.back()));
        EXPECT_NE(*id, allocate_event_id_hex(events.front()));
    }

    TEST(LogBrowserEventCommand, OneLinePerCallBoundedInLengthAndSize)
    {
        Fixture f;
        f.settings(false);
        const fs::path log = f.logs() / "browser-console.log";
        ASSERT_TRUE(f.harness.call(
            "log_browser_event", { { "level", "warn\n[error]" }, { "message", "x\ny\r\nz\u2028w" } }));
        const std::string long_message(20000, 'm');
        ASSERT_TRUE(
            f.harness.call("log_browser_event", { { "level", "info" }, { "message", long_message } }));
        const std::string text = read_file(log).value();
        const std::regex line(
            R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[warn \[error\]\] x y  z w\n)"
            R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] m{8192}\n)");
        EXPECT_TRUE(std::regex_match(text, line)) << text.substr(0, 200);

        // A full log moves aside whole before the next line.
        const std::string full(8 * 1024 * 1024 - 10, 'f');
        ASSERT_TRUE(write_file(log, full));
        ASSERT_TRUE(f.harness.call("log_browser_event", { { "level", "info" }, { "message", "new" } }));
        EXPECT_EQ(read_file(f.logs() / "browser-console.log.1").value(), full);
        EXPECT_TRUE(read_file(log).value().ends_with("] [info] new\n"));

        // An unwritable logs folder loses the line and still answers null.
        fs::remove_all(f.logs());
        ASSERT_TRUE(write_file(f.logs(), "not a folder"));
        auto answer = f.harness.call("log_browser_event", { { "level", "info" }, { "message", "lost" } });
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->is_null());
        EXPECT_TRUE(f.harness.reports().empty());
    }

    TEST(OpenLogsFolderCommand, CreatesThenOpensAndReportsTheOpener)
    {
        Fixture f;
        f.settings(false);
        ASSERT_TRUE(f.harness.call("open_logs_folder"));
        EXPECT_TRUE(fs::is_directory(f.logs()));
        EXPECT_EQ(f.harness.app().opened(), (std::vector<std::string> { f.logs().string() }));

        f.harness.app().set_opener_failure("no file manager");
        auto failed = f.harness.call("open_logs_folder");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "no file manager");
        EXPECT_EQ(f.harness.reports(),
            (std::vector<StoredReport> { { "system", "open_logs_opener", "no file manager" } }));
    }

    TEST(DiagnosticsCommands, SendAndExportWithAndWithoutConsent)
    {
        Fixture f;
        f.settings(false);
        auto refused = f.harness.call("send_diagnostics_now");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
            "Issue reporting is disabled. Enable it in Diagnostics to send a support report.");
        EXPECT_TRUE(f.harness.reports().empty());

        f.settings(true);
        {
            FakeSentry sentry;
            auto sent = f.harness.call("send_diagnostics_now");
            ASSERT_TRUE(sent) << sent.error();
            EXPECT_EQ((*sent)["sent"], true);
            EXPECT_EQ((*sent)["message"], "Support report sent.");
            EXPECT_EQ(sentry.server.request_count(), 1u);
        }
        // Without a transport the report waits in the queue.
        auto queued = f.harness.call("send_diagnostics_now");
        ASSERT_TRUE(queued) << queued.error();
        EXPECT_EQ((*queued)["queued"], true);
        EXPECT_EQ(load_queue(f.harness.data_dir()).size(), 1u);

        auto exported = f.harness.call("export_diagnostics_bundle");
        ASSERT_TRUE(exported) << exported.error();
        const fs::path file(exported->get<std::string>());
        EXPECT_EQ(file.filename(), "brivanta-diagnostics.zip");
        EXPECT_EQ(zip_entries(read_file(file).value()).at(0).first, "diagnostics.json");
        EXPECT_EQ(kpi_stats::load_or_default(AppConfig::defaults()).diagnostics_exports, 1u);
        fs::remove_all(file.parent_path());
    }

    TEST(DiagnosticsCommands, APoisonedSlotIsReportedPerCommand)
    {
        Fixture f;
        f.settings(true);
        set_panic_hook([](const PanicInfo&) {});
        (void)catch_panic([&] {
            auto guard = f.slot->manager.lock();
            panic("broken while holding the slot");
        });
        set_panic_hook({});
        for (const char* command : { "send_diagnostics_now", "export_diagnostics_bundle" }) {
            auto answer = f.harness.call(command);
            ASSERT_FALSE(answer) << command;
            EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
        }
        EXPECT_EQ(f.harness.reports(),
            (std::vector<StoredReport> {
                { "diagnostics", "send_state_lock", "poisoned lock: another task failed inside" },
                { "diagnostics", "export_state_lock", "poisoned lock: another task failed inside" } }));
        EXPECT_EQ(kpi_stats::load_or_default(AppConfig::defaults()).diagnostics_exports, 1u);
    }

    TEST(SupportCanary, PlantedSecretsNeverLeaveInABundleOrAnEnvelope)
    {
        Fixture f;
        const std::vector<std::string> canaries = { "canary-user", "canary-pass", "canary-token",
            "canary-bearer", "canary-pw", "canary-key", "canary-secret", "canaryhome", "Canary Jam",
            "canary-env" };
        test::ScopedEnv manifest("BRIVANTA_RUNTIME_UPDATE_MANIFEST_URL",
            "https://canary-user:canary-pass@updates.example.com/m.json?token=canary-token");
        test::ScopedEnv environment(std::string(kSentryEnvironmentVariable), "staging password=canary-env");
        AppConfig settings = AppConfig::defaults();
        settings.issue_reporting_opt_in = true;
        settings.audio_output_device_name = "/home/canaryhome/Canary Jam device";
        f.harness.write_settings(settings);
        const std::string secrets_line
            = "GET https://canary-user:canary-pass@api.example.com/x?token=canary-token "
              "Authorization: Bearer canary-bearer password=canary-pw api_key=canary-key "
              "client_secret=canary-secret file /home/canaryhome/Music/Canary Jam/a.wav\n";
        ASSERT_TRUE(create_dir_all(f.logs()));
        for (const char* name : { "analysis-api.log", "control-plane.log", "web-ui.log",
                 "browser-console.log" })
            ASSERT_TRUE(write_file(f.logs() / name, secrets_line)) << name;
        ASSERT_TRUE(write_file(f.logs() / "native-audio.log",
            "[2025-01-01 00:00:00.000] [audio_engine] load_tracks_path track_id=t path=/srv/Canary "
            "Jam/stem.wav exists=true\n" + secrets_line));
        report_actionable_command_failure(settings, "audio_engine", "play", secrets_line, {});

        auto check = [&](std::string_view what, std::string_view bytes) {
            for (const auto& canary : canaries)
                EXPECT_EQ(bytes.find(canary), std::string_view::npos) << what << ": " << canary;
        };

        auto exported = f.harness.call("export_diagnostics_bundle");
        ASSERT_TRUE(exported) << exported.error();
        const std::string zip = read_file(exported->get<std::string>()).value();
        const auto entries = zip_entries(zip);
        EXPECT_EQ(entries.size(), 6u);
        for (const auto& [name, content] : entries)
            check(name, content);
        // The planted texts did reach the bundle, only without their secrets.
        EXPECT_NE(entries.at(0).second.find("updates.example.com/m.json"), std::string::npos);
        EXPECT_NE(entries.at(1).second.find("Authorization: <redacted>"), std::string::npos)
            << entries.at(1).second;
        EXPECT_NE(entries.at(5).second.find("path=<path> exists=true"), std::string::npos)
            << entries.at(5).second;
        fs::remove_all(fs::path(exported->get<std::string>()).parent_path());

        FakeSentry sentry;
        auto sent = f.harness.call("send_diagnostics_now");
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_EQ(sentry.server.request_count(), 1u);
        const std::string envelope = sentry.server.requests()[0].body;
        check("envelope", envelope);
        const std::size_t zip_at = envelope.find("PK\x03\x04");
        ASSERT_NE(zip_at, std::string::npos);
        for (const auto& [name, content] : zip_entries(envelope.substr(zip_at)))
            check("attached " + name, content);

        f.settings(true);
        ASSERT_TRUE(f.harness.call("send_user_feedback",
            { { "feedback", { { "message", secrets_line } } } }));
        check("feedback", sentry.server.requests().back().body);
    }

} // namespace
} // namespace brx
