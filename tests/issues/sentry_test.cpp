#include "core/json.h"
#include "core/sha256.h"
#include "issues/scrubber.h"
#include "issues/sentry.h"
#include "support/test_helpers.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>

namespace brx {
namespace {

    struct DsnCase {
        const char* text;
        std::optional<SentryDsn> expected;
    };

    TEST(SentryDsn, ParseCases)
    {
        auto dsn = [](std::string key, std::string host, std::optional<std::uint16_t> port,
                       std::string id, std::string scheme) {
            return SentryDsn { key, host, port, id, scheme };
        };
        const std::vector<DsnCase> cases = {
            { "https://abc@o1.ingest.sentry.io/42",
                dsn("abc", "o1.ingest.sentry.io", std::nullopt, "42", "https") },
            { " \t https://abc@h.example/42 \n",
                dsn("abc", "h.example", std::nullopt, "42", "https") },
            { "HTTPS://abc@h.example/42", dsn("abc", "h.example", std::nullopt, "42", "https") },
            { "http://pub@host.example:9000/5", dsn("pub", "host.example", 9000, "5", "http") },
            { "https://pub@host.example:443/5",
                dsn("pub", "host.example", std::nullopt, "5", "https") },
            { "http://pub@host.example//12//",
                dsn("pub", "host.example", std::nullopt, "12", "http") },
            { "http://pub@host.example/org/12",
                dsn("pub", "host.example", std::nullopt, "org", "http") },
            { "http://pub@host.example/a/b/7",
                dsn("pub", "host.example", std::nullopt, "a", "http") },
            { "http://pub:secret@host.example/3",
                dsn("pub", "host.example", std::nullopt, "3", "http") },
            { "http://pub@HOST.Example/3?x=1#f",
                dsn("pub", "host.example", std::nullopt, "3", "http") },
            { "http://pub@[::1]:9000/4", dsn("pub", "[::1]", 9000, "4", "http") },
            { "", std::nullopt },
            { "   ", std::nullopt },
            { "https://host.example/1", std::nullopt },
            { "ftp://pub@host.example/1", std::nullopt },
            { "https://pub@host.example", std::nullopt },
            { "https://pub@host.example/", std::nullopt },
            { "https://pub@host.example///", std::nullopt },
            { "not a url", std::nullopt },
            { "https://pub@:80/1", std::nullopt },
            { "https://pub@host.example:99999/1", std::nullopt },
            { "https://pub@host.example:12ab/1", std::nullopt },
            { "https://pub@ho st/1", std::nullopt },
        };
        for (const auto& c : cases) {
            EXPECT_EQ(parse_sentry_dsn(c.text), c.expected) << "'" << c.text << "'";
        }
    }

    struct HealthCase {
        const char* name;
        std::optional<std::string> dsn;
        std::optional<std::string> environment;
        bool consent;
        std::string expected_json;
    };

    TEST(SentryConfig, HealthCases)
    {
        const std::string long_name(100, 'a');
        const std::vector<HealthCase> cases = {
            { "consent off", "http://k@h.example/1", "staging", false,
                R"({"consent_enabled":false,"reporter_active":false,"status":"consent_disabled","message":"Optional issue reporting is disabled by user consent."})" },
            { "empty DSN does not fall back", "", std::nullopt, true,
                R"({"consent_enabled":true,"reporter_active":false,"status":"not_configured","message":"Remote issue reporting is not configured: invalid Sentry DSN."})" },
            { "blank DSN", "   ", std::nullopt, true,
                R"({"consent_enabled":true,"reporter_active":false,"status":"not_configured","message":"Remote issue reporting is not configured: invalid Sentry DSN."})" },
            // A default build carries no DSN; a release build's DSN makes the same call active.
            { "no DSN variable", std::nullopt, std::nullopt, true,
                builtin_sentry_dsn().empty()
                    ? R"({"consent_enabled":true,"reporter_active":false,"status":"not_configured","message":"Remote issue reporting is not configured: invalid Sentry DSN."})"
                    : R"({"consent_enabled":true,"reporter_active":true,"status":"active","message":"Remote issue reporting is active. Environment: production.","environment":"production"})" },
            { "named environment", "http://k@h.example/1", "staging", true,
                R"({"consent_enabled":true,"reporter_active":true,"status":"active","message":"Remote issue reporting is active. Environment: staging.","environment":"staging"})" },
            { "blank environment", "http://k@h.example/1", " \t", true,
                R"({"consent_enabled":true,"reporter_active":true,"status":"active","message":"Remote issue reporting is active. Environment: production.","environment":"production"})" },
            { "long environment", "http://k@h.example/1", long_name, true,
                R"({"consent_enabled":true,"reporter_active":true,"status":"active","message":"Remote issue reporting is active. Environment: )"
                    + std::string(64, 'a') + std::string(kTruncationMarker)
                    + R"(.","environment":")" + std::string(64, 'a')
                    + std::string(kTruncationMarker) + R"("})" },
        };
        for (const auto& c : cases) {
            test::ScopedEnv dsn(std::string(kSentryDsnVariable), c.dsn);
            test::ScopedEnv environment(std::string(kSentryEnvironmentVariable), c.environment);
            EXPECT_EQ(to_json_compact(sentry_config_health(c.consent).to_json()), c.expected_json)
                << c.name;
            EXPECT_EQ(SentryIssueReporter::from_env().has_value(),
                c.expected_json.find("\"not_configured\"") == std::string::npos)
                << c.name;
        }
    }

    TEST(SentryConfig, EnvelopeUrlKeepsTheDsnPort)
    {
        test::ScopedEnv dsn(std::string(kSentryDsnVariable), "http://pub@127.0.0.1:9000/5");
        test::ScopedEnv environment(std::string(kSentryEnvironmentVariable), std::nullopt);
        const auto reporter = SentryIssueReporter::from_env();
        ASSERT_TRUE(reporter);
        EXPECT_EQ(reporter->envelope_url(),
            "http://127.0.0.1:9000/api/5/envelope/?sentry_key=pub&sentry_client=brivanta-desktop/"
            "0.2.23");
        EXPECT_EQ(reporter->environment(), "production");
        EXPECT_EQ(reporter->default_tags(),
            (std::map<std::string, std::string> { { "arch", "x86_64" }, { "platform", "linux" } }));
    }

    TEST(SentryConfig, ConsentPromptState)
    {
        EXPECT_EQ(to_json_compact(ConsentPromptState { true, false }.to_json()),
            R"({"consent_enabled":true,"prompt_completed":false})");
    }

    RuntimeMetadata runtime(std::optional<std::string> payload = std::nullopt)
    {
        return { "0.2.23", std::move(payload), "linux", "x86_64", { { "beat_this", false } } };
    }

    SentryIssueReporter test_reporter()
    {
        return SentryIssueReporter("http://127.0.0.1:9/api/1/envelope/", "production",
            { { "platform", "linux" }, { "arch", "x86_64" } });
    }

    IssueEvent plain_event(std::uint64_t t)
    {
        return IssueEvent(t, IssueSeverity::Error,
            IssueEventKind::Crash { "audio_engine", std::nullopt },
            "Desktop command 'play' failed.", std::nullopt, {}, runtime(), {}, std::nullopt);
    }

    std::vector<std::string> split_lines(const std::string& envelope)
    {
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < envelope.size()) {
            const auto end = envelope.find('\n', pos);
            lines.push_back(envelope.substr(pos, end - pos));
            pos = end + 1;
        }
        return lines;
    }

    TEST(SentryEnvelope, MinimalEventIsExactlyThreeLines)
    {
        const auto built
            = test_reporter().build_event_envelope_with_optional_attachment(plain_event(1000));
        ASSERT_TRUE(built);
        const std::string id = sha256_hex("1000:crash:0.2.23").substr(0, 32);
        EXPECT_EQ(built->first, id);
        EXPECT_EQ(built->second,
            "{\"event_id\":\"" + id
                + "\"}\n{\"type\":\"event\"}\n"
                  R"({"breadcrumbs":{"values":[]},"environment":"production","event_id":")"
                + id
                + R"(","extra":{"t_unix_seconds":1000},"level":"error","logger":"brivanta.desktop",)"
                  R"("message":{"formatted":"Desktop command 'play' failed."},"platform":"native",)"
                  R"("release":"brivanta-desktop@0.2.23","tags":{"arch":"x86_64","event_kind":"crash",)"
                  R"("platform":"linux","shell_version":"0.2.23"},"timestamp":1000})"
                  "\n");
    }

    TEST(SentryEnvelope, FieldsTagsBreadcrumbsAndKpis)
    {
        IssueEvent event = plain_event(2000);
        event.runtime = runtime("1.4.0");
        event.detail = "failed at /home/bob/x";
        event.tags = { { "event_kind", "mine" }, { "shell_version", "9" }, { "arch", "arm64" },
            { "note", "a\nb" } };
        for (std::uint64_t i = 0; i < 30; ++i)
            event.breadcrumbs.push_back({ i, std::string(300, 'c') + std::to_string(i) });
        event.kpis = DesktopKpis {};
        event.kpis->startup_attempts = 2;

        const auto built = test_reporter().build_event_envelope_with_optional_attachment(event);
        ASSERT_TRUE(built);
        const auto lines = split_lines(built->second);
        ASSERT_EQ(lines.size(), 3u) << "one JSON value per line, line feeds inside texts escaped";
        auto header = parse_json(lines[0]);
        auto payload = parse_json(lines[2]);
        ASSERT_TRUE(header && payload);
        EXPECT_EQ((*header)["event_id"], built->first);
        EXPECT_EQ((*payload)["event_id"], built->first);

        const Json& tags = (*payload)["tags"];
        EXPECT_EQ(tags["event_kind"], "crash");
        EXPECT_EQ(tags["shell_version"], "0.2.23");
        EXPECT_EQ(tags["arch"], "arm64");
        EXPECT_EQ(tags["platform"], "linux");
        EXPECT_EQ(tags["payload_version"], "1.4.0");
        EXPECT_EQ(tags["note"], "a\nb");

        const Json& crumbs = (*payload)["breadcrumbs"]["values"];
        ASSERT_EQ(crumbs.size(), 24u);
        EXPECT_EQ(crumbs[0]["timestamp"], 6);
        EXPECT_EQ(crumbs[0]["category"], "desktop");
        EXPECT_EQ(crumbs[23]["message"], std::string(240, 'c') + std::string(kTruncationMarker));

        EXPECT_EQ((*payload)["extra"]["detail"], "failed at <path>");
        EXPECT_NE(lines[2].find(R"("kpis":{"diagnostics_exports":0,"health_wait_runs":0,)"),
            std::string::npos);
        EXPECT_NE(
            lines[2].find(R"("startup_failures":0},"t_unix_seconds":2000})"), std::string::npos);

        // Without payload version and detail those keys are absent.
        const auto bare
            = test_reporter().build_event_envelope_with_optional_attachment(plain_event(2001));
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->second.find("payload_version"), std::string::npos);
        EXPECT_EQ(bare->second.find("\"detail\""), std::string::npos);
    }

    TEST(SentryEnvelope, Attachments)
    {
        const auto reporter = test_reporter();
        const std::string exact(kMaxEnvelopeAttachmentBytes, 'z');
        const std::string over(kMaxEnvelopeAttachmentBytes + 1, 'z');
        EnvelopeAttachment attachment { "bundle.zip", "application/zip", exact };
        auto accepted = reporter.build_event_envelope_with_optional_attachment(
            plain_event(3000), &attachment);
        ASSERT_TRUE(accepted);
        EXPECT_TRUE(accepted->second.ends_with(
            R"({"content_type":"application/zip","filename":"bundle.zip","length":2097152,"type":"attachment"})"
            "\n"
            + exact + "\n"));

        attachment.bytes = over;
        auto refused = reporter.build_event_envelope_with_optional_attachment(
            plain_event(3001), &attachment);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "support_bundle_too_large");

        attachment.bytes = {};
        auto empty = reporter.build_event_envelope_with_optional_attachment(
            plain_event(3002), &attachment);
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->second.ends_with(R"("length":0,"type":"attachment"})"
                                            "\n\n"));
    }

    TEST(SentryEnvelope, SameKindInTheSameSecondGetsDistinctIdsAndAnEventKeepsItsOwn)
    {
        const auto reporter = test_reporter();
        std::vector<std::string> ids;
        auto event_with_detail = [](int i) {
            IssueEvent event = plain_event(4000);
            event.detail = "failure " + std::to_string(i);
            return event;
        };
        for (int i = 0; i < 3; ++i) {
            auto built
                = reporter.build_event_envelope_with_optional_attachment(event_with_detail(i));
            ASSERT_TRUE(built);
            ids.push_back(built->first);
        }
        EXPECT_EQ(ids[0], compute_event_id_hex(plain_event(4000)));
        EXPECT_NE(ids[0], ids[1]);
        EXPECT_NE(ids[1], ids[2]);
        EXPECT_NE(ids[0], ids[2]);
        // Built again, each event carries the id it got the first time.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(
                reporter.build_event_envelope_with_optional_attachment(event_with_detail(i))->first,
                ids[static_cast<std::size_t>(i)]);
        for (const auto& id : ids) {
            EXPECT_EQ(id.size(), 32u);
            EXPECT_TRUE(std::all_of(id.begin(), id.end(),
                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
        }
    }

    TEST(SentryReporting, DropLine)
    {
        IssueReportingStatus status = sentry_config_health(false);
        testing::internal::CaptureStderr();
        log_report_drop("desktop-command", status, plain_event(5000));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[issue-reporting:desktop-command] dropped crash because Optional issue reporting is "
            "disabled by user consent.\n");
    }

} // namespace
} // namespace brx
