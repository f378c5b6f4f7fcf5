// Feedback and support reports against a fake Sentry endpoint on the loopback interface. Every
// envelope the endpoint receives is read back with the Sentry SDK's own parser.
#include "config/app_config.h"
#include "core/base64.h"
#include "core/fs.h"
#include "issues/event_store.h"
#include "issues/scrubber.h"
#include "issues/sentry.h"
#include "issues/sentry_sdk.h"
#include "issues/support_report_queue.h"
#include "issues/user_feedback.h"
#include "support/loopback_server.h"
#include "support/non_regular_files.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "support/unremovable.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using test::kEnvelopePath;

    // The fake endpoint: answers every envelope with the status `status` holds at that moment.
    struct FakeSentry {
        test::LoopbackServer server;
        std::atomic<int> status { 200 };
        // When set, an envelope holding this text is answered 500 whatever `status` says.
        std::string refuse_containing;
        test::ScopedEnv dsn { std::string(kSentryDsnVariable), std::nullopt };
        test::ScopedEnv environment { std::string(kSentryEnvironmentVariable), std::nullopt };

        FakeSentry()
        {
            server.post(kEnvelopePath, [this](const test::RecordedRequest& request) {
                if (!refuse_containing.empty()
                    && request.body.find(refuse_containing) != std::string::npos)
                    return test::ServerResponse { 500, {}, "{}" };
                const int code = status.load();
                test::HeaderList headers;
                if (code >= 300 && code < 400)
                    headers.emplace_back("Location", server.url(kEnvelopePath));
                return test::ServerResponse { code, headers, "{}" };
            });
            ::setenv(std::string(kSentryDsnVariable).c_str(), test::server_dsn(server).c_str(), 1);
        }
    };

    // The consent of the reporter-level cases, which leave consent to their callers.
    bool consenting()
    {
        return true;
    }

    Json sdk_items(const std::string& envelope)
    {
        auto parsed = test::parse_with_sentry_sdk(envelope);
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
        return parsed ? (*parsed)["items"] : Json::array();
    }

    // ---- feedback -------------------------------------------------------------------------------

    TEST(FeedbackDelivery, OnlyA2xxAnswerIsDelivery)
    {
        BRX_REQUIRE_SENTRY_SDK();
        FakeSentry sentry;
        auto reporter = SentryIssueReporter::from_env();
        ASSERT_TRUE(reporter);
        const std::string screenshot(kMaxScreenshotBytes, '\x89');
        const UserFeedback feedback { "Please look", {}, "data:image/png;base64," + base64_encode(screenshot),
            "e1" };

        auto sent = reporter->capture_feedback(feedback, consenting);
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, compute_feedback_id_hex(feedback));
        const auto requests = sentry.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].query, test::kExpectedEnvelopeQuery);
        EXPECT_EQ(requests[0].header("Content-Type"), "application/x-sentry-envelope");
        const Json items = sdk_items(requests[0].body);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0][0], (Json { { "type", "user_report" } }));
        EXPECT_EQ(items[0][1],
            (Json { { "category", "general" }, { "comments", "Please look" }, { "event_id", "e1" } }));
        EXPECT_EQ(items[1][0]["filename"], "screenshot.png");
        EXPECT_EQ(items[1][0]["length"], kMaxScreenshotBytes);
        EXPECT_EQ(base64_decode_strict(items[1][1]["base64"].get<std::string>()).value(), screenshot);

        for (int status : { 302, 307, 500, 404 }) {
            sentry.status = status;
            auto failed = reporter->capture_feedback(feedback, consenting);
            ASSERT_FALSE(failed) << status;
            EXPECT_EQ(failed.error(), "send_failed") << status;
        }
        // A redirect is never followed.
        EXPECT_EQ(sentry.server.request_count(), 5u);

        // Without a screenshot, and with one that decodes to nothing: the user report alone (an
        // empty attachment item would not parse).
        sentry.status = 200;
        const std::vector<std::optional<std::string>> empties
            = { std::nullopt, "", "  ", "data:image/png;base64," };
        for (const auto& empty : empties) {
            const UserFeedback plain { "Bug report", FeedbackCategory::Bug, empty, {} };
            ASSERT_TRUE(reporter->capture_feedback(plain, consenting));
            const Json plain_items = sdk_items(sentry.server.requests().back().body);
            ASSERT_EQ(plain_items.size(), 1u) << empty.value_or("none");
            EXPECT_EQ(plain_items[0][1]["category"], "bug");
        }
    }

    TEST(FeedbackDelivery, ScreenshotErrorsComeBeforeAnyTrafficAndAHangEnds)
    {
        FakeSentry sentry;
        auto reporter = SentryIssueReporter::from_env();
        ASSERT_TRUE(reporter);
        const std::string over(kMaxScreenshotBytes + 1, 'x');
        EXPECT_EQ(
            reporter->capture_feedback({ "m", {}, base64_encode(over), {} }, consenting).error(),
            "screenshot_too_large");
        EXPECT_EQ(reporter->capture_feedback({ "m", {}, "not base64!", {} }, consenting).error(),
            "invalid_screenshot");
        EXPECT_EQ(sentry.server.request_count(), 0u);

        // An endpoint that never answers: the stall limit ends the request.
        test::Route hang;
        hang.method = "POST";
        hang.path = kEnvelopePath;
        hang.delay = std::chrono::minutes(2);
        sentry.server.add(hang);
        EXPECT_EQ(
            reporter->capture_feedback({ "m", {}, {}, {} }, consenting).error(), "send_failed");

        // An endpoint that refuses and then sends its body a byte every fifth of a second is
        // answered at its status line: the trickle holds nobody. (A 2xx answer whose body trickles
        // is delivery; see the support-report cases below.)
        test::Route trickle;
        trickle.method = "POST";
        trickle.path = kEnvelopePath;
        trickle.status = 503;
        trickle.body = std::string(60, ' ');
        trickle.drip_bytes = 1;
        trickle.drip_interval = std::chrono::milliseconds(200);
        sentry.server.add(trickle);
        auto trickled = reporter->capture_feedback({ "m", {}, {}, {} }, consenting);
        ASSERT_FALSE(trickled);
        EXPECT_EQ(trickled.error(), "send_failed");
    }

    // Consent is read from the settings file at the first look and once more right before the
    // request, after the scrub (which takes a while for a long paste): a "no" given in between
    // holds, and nothing of the feedback leaves. The user withdraws right after a given look.
    TEST(FeedbackDelivery, ConsentWithdrawnDuringTheScrubStopsTheSend)
    {
        struct Case {
            const char* name;
            bool consent;
            // The look after which the settings file says no (0: never).
            int withdrawn_after_look;
            std::string error; // empty: sent
            int looks;
        };
        const std::vector<Case> cases = {
            { "no consent at the first look", false, 0, "consent_disabled", 1 },
            { "withdrawn while the message is scrubbed", true, 1, "consent_disabled", 2 },
            { "consent kept", true, 0, "", 2 },
        };
        FakeSentry sentry;
        const std::string canary = "feedback-canary-7f3a";
        std::string paste;
        while (paste.size() < 512 * 1024)
            paste += "INFO line of a pasted log password=" + canary + "\n";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            test::TempDir home("brx-feedback");
            AppConfig settings = AppConfig::defaults();
            settings.vexmold_home = home.path();
            settings.issue_reporting_opt_in = c.consent;
            ASSERT_TRUE(save(settings));
            sentry.server.clear_requests();
            int looks = 0;
            auto consent_now = [&] {
                const bool yes = issue_reporting_opt_in_now(home.path());
                if (++looks == c.withdrawn_after_look) {
                    AppConfig withdrawn = settings;
                    withdrawn.issue_reporting_opt_in = false;
                    EXPECT_TRUE(save(withdrawn));
                }
                return yes;
            };
            auto sent = send_feedback(UserFeedback { paste, {}, {}, {} }, consent_now);
            EXPECT_EQ(looks, c.looks);
            if (c.error.empty()) {
                ASSERT_TRUE(sent) << sent.error();
                ASSERT_EQ(sentry.server.request_count(), 1u);
                EXPECT_EQ(sentry.server.requests()[0].body.find(canary), std::string::npos);
            } else {
                ASSERT_FALSE(sent);
                EXPECT_EQ(sent.error(), c.error);
                EXPECT_EQ(sentry.server.request_count(), 0u);
            }
        }
    }

    // ---- support reports ------------------------------------------------------------------------

    struct QueueFixture {
        test::TempDir home { "brx-support" };
        AppConfig config;
        std::uint64_t clock = 1000;
        SupportReportOptions options;
        std::string bundle = std::string("PK\x03\x04 bundle \x00\xff\n", 16);

        QueueFixture()
        {
            config.vexmold_home = home.path();
            config.issue_reporting_opt_in = true;
            // Sending reads the consent from the settings file, as the shell keeps it.
            EXPECT_TRUE(save(config).has_value());
            options.now = [this] { return clock; };
            options.send_timeout = std::chrono::seconds(5);
        }

        SupportReportSource source() const
        {
            SupportReportSource s;
            s.summary.app_version = "0.2.23";
            s.summary.services = { { "analysis", "Healthy" }, { "control-plane", "Stopped" },
                { "web", "unknown" } };
            s.summary.runtime_updates_status = "disabled";
            s.summary.mir_beat_this_status = "Present";
            s.build_bundle = [bytes = bundle](const fs::path&) -> Result<std::string> { return bytes; };
            return s;
        }

        SupportReportResult send()
        {
            auto result = enqueue_and_try_send(config, source(), options);
            EXPECT_TRUE(result) << (result ? "" : result.error());
            return result ? *result : SupportReportResult {};
        }

        std::vector<QueuedSupportReport> queue() const { return load_queue(home.path()); }
        std::optional<QueuedSupportReport> entry(const std::string& id) const
        {
            for (auto& e : queue()) {
                if (e.payload.report_id == id)
                    return e;
            }
            return std::nullopt;
        }
        fs::path bundle_of(const std::string& id) const
        {
            return support_bundles_dir(home.path()) / (id + ".zip");
        }
    };

    TEST(SupportReportQueue, ConsentOffTouchesNothing)
    {
        // Off in the record, or off in the settings file although the record says yes.
        for (const bool record_consent : { false, true }) {
            QueueFixture f;
            AppConfig stored = f.config;
            stored.issue_reporting_opt_in = false;
            ASSERT_TRUE(save(stored));
            f.config.issue_reporting_opt_in = record_consent;
            auto result = enqueue_and_try_send(f.config, f.source(), f.options);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(),
                "Issue reporting is disabled. Enable it in Diagnostics to send a support report.");
            std::vector<fs::path> left;
            for (const auto& entry : fs::directory_iterator(f.home.path()))
                left.push_back(entry.path());
            EXPECT_EQ(left, std::vector<fs::path> { config_file_path(f.home.path()) })
                << record_consent;
        }
    }

    TEST(SupportReportQueue, ADeliveredReportLeavesWithItsBundle)
    {
        BRX_REQUIRE_SENTRY_SDK();
        FakeSentry sentry;
        QueueFixture f;
        append_event_best_effort(f.config,
            IssueEvent(10, IssueSeverity::Warning, IssueEventKind::Crash { "audio", {} }, "older",
                {}, {}, default_runtime_metadata(f.config), {}, {}));
        append_event_best_effort(f.config,
            IssueEvent(11, IssueSeverity::Error, IssueEventKind::Crash { "audio", {} }, "newer", {},
                {}, default_runtime_metadata(f.config), {}, {}));

        const SupportReportResult result = f.send();
        EXPECT_FALSE(result.queued);
        EXPECT_TRUE(result.sent);
        EXPECT_EQ(result.message, "Support report sent.");
        EXPECT_EQ(result.report_id.size(), 16u);
        EXPECT_TRUE(result.report_id.starts_with("rep_"));
        EXPECT_EQ(result.to_json().dump(),
            "{\"queued\":false,\"sent\":true,\"report_id\":\"" + result.report_id
                + "\",\"message\":\"Support report sent.\"}");
        EXPECT_TRUE(f.queue().empty());
        EXPECT_EQ(read_file(support_report_queue_path(f.home.path())).value(), "[]");
        EXPECT_FALSE(fs::exists(f.bundle_of(result.report_id)));

        const auto requests = sentry.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const Json items = sdk_items(requests[0].body);
        ASSERT_EQ(items.size(), 2u);
        const Json& event = items[0][1];
        EXPECT_EQ(event["level"], "info");
        EXPECT_EQ(event["message"]["formatted"], "Manual support report");
        EXPECT_EQ(event["timestamp"], 1000);
        EXPECT_EQ(event["tags"]["report_id"], result.report_id);
        EXPECT_EQ(event["tags"]["event_kind"], "manual_support_report");
        EXPECT_EQ(event["breadcrumbs"]["values"],
            (Json::array({ Json { { "category", "desktop" }, { "message", "Error: newer" },
                               { "timestamp", 11 } },
                Json { { "category", "desktop" }, { "message", "Warning: older" },
                    { "timestamp", 10 } } })));
        auto detail = parse_json(event["extra"]["detail"].get<std::string>());
        ASSERT_TRUE(detail);
        EXPECT_EQ((*detail)["diagnostics"]["services"]["control-plane"], "Stopped");
        EXPECT_EQ(items[1][0],
            (Json { { "content_type", "application/zip" }, { "filename", "brivanta-diagnostics.zip" },
                { "length", f.bundle.size() }, { "type", "attachment" } }));
        EXPECT_EQ(base64_decode_strict(items[1][1]["base64"].get<std::string>()).value(), f.bundle);
    }

    TEST(SupportReportQueue, RedirectsAndErrorsKeepTheReportQueued)
    {
        FakeSentry sentry;
        for (int status : { 301, 302, 308, 404, 500, 503 }) {
            QueueFixture f;
            sentry.status = status;
            const SupportReportResult result = f.send();
            EXPECT_TRUE(result.queued) << status;
            EXPECT_FALSE(result.sent) << status;
            EXPECT_EQ(result.message, "Support report queued (will retry).") << status;
            auto entry = f.entry(result.report_id);
            ASSERT_TRUE(entry) << status;
            EXPECT_EQ(entry->attempts, 1u);
            EXPECT_EQ(entry->next_attempt_unix_seconds, 1120u);
            EXPECT_EQ(entry->bundle_path, path_text(f.bundle_of(result.report_id)));
            EXPECT_EQ(read_file(f.bundle_of(result.report_id)).value(), f.bundle);
        }
    }

    // The status line decides delivery: a 2xx answer whose body is large, trickles, never ends or
    // stalls after the head is delivered, so the report is not queued to be uploaded again and the
    // feedback that arrived is not answered as failed.
    TEST(SupportReportQueue, A2xxAnswerIsDeliveryWhateverItsBodyDoes)
    {
        struct BodyCase {
            const char* name;
            std::string body;
            test::Fault fault;
            std::size_t drip_bytes;
        };
        const std::vector<BodyCase> cases {
            { "larger than any answer Sentry gives", std::string(1024 * 1024, 'x'),
                test::Fault::None, 0 },
            { "trickles a byte at a time", std::string(120, ' '), test::Fault::None, 1 },
            { "never ends", "{}", test::Fault::EndlessBody, 0 },
            { "stalls after the head", "{}", test::Fault::StallAfter, 0 },
        };
        FakeSentry sentry;
        auto reporter = SentryIssueReporter::from_env();
        ASSERT_TRUE(reporter);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            test::Route route;
            route.method = "POST";
            route.path = kEnvelopePath;
            route.body = c.body;
            route.fault = c.fault;
            route.drip_bytes = c.drip_bytes;
            route.drip_interval = std::chrono::milliseconds(200);
            sentry.server.add(route);

            QueueFixture f;
            const SupportReportResult result = f.send();
            EXPECT_TRUE(result.sent);
            EXPECT_FALSE(result.queued);
            EXPECT_TRUE(f.queue().empty());
            EXPECT_FALSE(fs::exists(f.bundle_of(result.report_id)));

            auto feedback = reporter->capture_feedback({ "Please look", {}, {}, "e1" }, consenting);
            EXPECT_TRUE(feedback) << (feedback ? "" : feedback.error());
        }
    }

    TEST(SupportReportQueue, NoTransportQueuesWithALine)
    {
        QueueFixture f;
        test::ScopedEnv dsn(std::string(kSentryDsnVariable), "not a dsn");
        testing::internal::CaptureStderr();
        const SupportReportResult result = f.send();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[issue-reporting:support-report] queued " + result.report_id
                + " because Remote issue reporting is not configured: invalid Sentry DSN.\n");
        EXPECT_TRUE(result.queued);
    }

    TEST(SupportReportQueue, RetriesFollowTheLadderAndOnlyWhenDue)
    {
        FakeSentry sentry;
        sentry.status = 500;
        QueueFixture f;
        const std::string first = f.send().report_id;
        std::vector<std::uint64_t> delays;
        std::uint64_t previous = f.clock;
        for (int pass = 0; pass < 6; ++pass) {
            auto entry = f.entry(first);
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->attempts, static_cast<std::uint32_t>(pass + 1));
            delays.push_back(entry->next_attempt_unix_seconds - previous);
            previous = entry->next_attempt_unix_seconds;
            f.clock = entry->next_attempt_unix_seconds;
            if (pass < 5)
                f.send();
        }
        EXPECT_EQ(delays, (std::vector<std::uint64_t> { 120, 300, 600, 1800, 3600, 3600 }));

        // Not yet due: neither sent nor changed, even when the endpoint works again.
        sentry.status = 200;
        const auto before = f.entry(first);
        f.clock = before->next_attempt_unix_seconds - 1;
        sentry.server.clear_requests();
        EXPECT_TRUE(f.send().sent);
        EXPECT_EQ(f.entry(first), before);
        for (const auto& request : sentry.server.requests())
            EXPECT_EQ(request.body.find(first), std::string::npos);
    }

    // The event id in an envelope's first line.
    std::string envelope_event_id(const std::string& body)
    {
        auto header = parse_json(body.substr(0, body.find('\n')));
        EXPECT_TRUE(header);
        return header ? (*header)["event_id"].get<std::string>() : std::string();
    }

    TEST(SupportReportQueue, ARetriedReportKeepsItsEventId)
    {
        FakeSentry sentry;
        sentry.status = 500;
        QueueFixture f;
        const std::string first = f.send().report_id;
        auto requests = sentry.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string first_id = envelope_event_id(requests[0].body);

        // Due again: the next report's pass sends the first one once more, now delivered.
        sentry.status = 200;
        f.clock = f.entry(first)->next_attempt_unix_seconds;
        sentry.server.clear_requests();
        const std::string second = f.send().report_id;
        EXPECT_FALSE(f.entry(first));
        requests = sentry.server.requests();
        ASSERT_EQ(requests.size(), 2u);
        std::map<std::string, std::string> ids;
        for (const auto& request : requests)
            ids[request.body.find(first) != std::string::npos ? first : second]
                = envelope_event_id(request.body);
        EXPECT_EQ(ids[first], first_id);
        EXPECT_NE(ids[second], first_id);
    }

    TEST(SupportReportQueue, OneFailingAndOneDeliveredEntryInOnePass)
    {
        FakeSentry sentry;
        sentry.status = 500;
        QueueFixture f;
        const std::string a = f.send().report_id;
        f.clock = 1120;
        sentry.status = 200;
        sentry.refuse_containing = a;
        const SupportReportResult b = f.send();
        EXPECT_TRUE(b.sent);
        const auto queue = f.queue();
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue[0].payload.report_id, a);
        EXPECT_EQ(queue[0].attempts, 2u);
        EXPECT_EQ(queue[0].next_attempt_unix_seconds, 1420u);
        EXPECT_TRUE(fs::exists(f.bundle_of(a)));
        EXPECT_FALSE(fs::exists(f.bundle_of(b.report_id)));
    }

    // Three reports are due and the endpoint takes its time; while it works on the first, the user
    // withdraws consent (the settings file changes). Nothing more leaves: the other entries wait as
    // they are, and a report that was waiting for the lock with consent in its record is refused.
    TEST(SupportReportQueue, WithdrawnConsentStopsThePassAndTheCallsWaitingForIt)
    {
        FakeSentry sentry;
        sentry.status = 500;
        QueueFixture f;
        const std::string a = f.send().report_id;
        f.clock += 1;
        const std::string b = f.send().report_id;
        const auto waiting = f.queue();
        ASSERT_EQ(waiting.size(), 2u);
        f.clock = 5000;

        std::thread late;
        std::optional<Result<SupportReportResult>> late_answer;
        std::atomic<int> seen { 0 };
        sentry.server.post(kEnvelopePath, [&](const test::RecordedRequest&) {
            if (seen.fetch_add(1) == 0) {
                AppConfig withdrawn = f.config;
                withdrawn.issue_reporting_opt_in = false;
                EXPECT_TRUE(save(withdrawn).has_value());
                // Made with the record of before the withdrawal; it waits for this pass's lock.
                late = std::thread(
                    [&] { late_answer = enqueue_and_try_send(f.config, f.source(), f.options); });
            }
            return test::ServerResponse { 200, {}, "{}" };
        });
        sentry.server.clear_requests();
        const auto c = enqueue_and_try_send(f.config, f.source(), f.options);
        late.join();

        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(sentry.server.request_count(), 1u);
        EXPECT_NE(sentry.server.requests()[0].body.find(a), std::string::npos)
            << "the oldest goes first";
        EXPECT_TRUE(c->queued);
        const auto queue = f.queue();
        ASSERT_EQ(queue.size(), 2u);
        EXPECT_EQ(queue[0], waiting[1]) << "an entry not sent is left as it was";
        EXPECT_EQ(queue[1].payload.report_id, c->report_id);
        EXPECT_EQ(queue[1].attempts, 0u);
        EXPECT_TRUE(fs::exists(f.bundle_of(b)));
        EXPECT_TRUE(fs::exists(f.bundle_of(c->report_id)));

        ASSERT_TRUE(late_answer);
        ASSERT_FALSE(*late_answer);
        EXPECT_EQ(late_answer->error(), kSupportReportConsentText);
        EXPECT_EQ(f.queue(), queue) << "the refused report touched nothing";
    }

    TEST(SupportReportQueue, AFullQueueDropsTheOldestWithItsBundle)
    {
        QueueFixture f;
        test::ScopedEnv dsn(std::string(kSentryDsnVariable), "");
        std::vector<QueuedSupportReport> old;
        for (int i = 0; i < 16; ++i) {
            QueuedSupportReport entry;
            entry.payload.report_id = "rep_00000000000" + std::string(1, "0123456789abcdef"[i]);
            entry.payload.diagnostics.services = { { "analysis", "Stopped" } };
            const fs::path bundle = f.bundle_of(entry.payload.report_id);
            ASSERT_TRUE(create_dir_all(bundle.parent_path()));
            ASSERT_TRUE(write_file(bundle, "zip"));
            entry.bundle_path = path_text(bundle);
            entry.next_attempt_unix_seconds = 99999;
            old.push_back(entry);
        }
        ASSERT_TRUE(save_queue(f.home.path(), old));
        testing::internal::CaptureStderr();
        const SupportReportResult result = f.send();
        testing::internal::GetCapturedStderr();
        const auto queue = f.queue();
        ASSERT_EQ(queue.size(), 16u);
        for (std::size_t i = 0; i < 15; ++i)
            EXPECT_EQ(queue[i], old[i + 1]);
        EXPECT_EQ(queue[15].payload.report_id, result.report_id);
        EXPECT_FALSE(fs::exists(f.bundle_of(old[0].payload.report_id)));
        EXPECT_TRUE(fs::exists(f.bundle_of(old[1].payload.report_id)));
    }

    TEST(SupportReportQueue, DamagedQueueIsKeptAsideAndReplaced)
    {
        QueueFixture f;
        test::ScopedEnv dsn(std::string(kSentryDsnVariable), "");
        const fs::path file = support_report_queue_path(f.home.path());
        const std::vector<std::pair<const char*, std::string>> damages = {
            { "torn", "[{\"payload\":" },
            { "attempts beyond 32 bits",
                R"([{"payload":{"report_id":"rep_1","t_unix_seconds":1,"diagnostics":{"app_version":"a","services":{},"runtime_updates_status":"s","mir_beat_this_status":"m"},"recent_events":[]},"attempts":4294967296,"next_attempt_unix_seconds":1}])" },
        };
        for (const auto& [name, text] : damages) {
            fs::remove_all(f.home.path() / "issue-reporting");
            ASSERT_TRUE(create_dir_all(file.parent_path()));
            ASSERT_TRUE(write_file(file, text));
            testing::internal::CaptureStderr();
            const SupportReportResult result = f.send();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("kept an unreadable queue file"), std::string::npos) << name;
            const auto queue = f.queue();
            ASSERT_EQ(queue.size(), 1u) << name;
            EXPECT_EQ(queue[0].payload.report_id, result.report_id) << name;
            std::vector<fs::path> aside;
            for (const auto& item : fs::directory_iterator(file.parent_path())) {
                if (item.path().filename().string().starts_with("support-report-queue.json.damaged-"))
                    aside.push_back(item.path());
            }
            ASSERT_EQ(aside.size(), 1u) << name;
            EXPECT_EQ(read_file(aside[0]).value(), text) << name;
        }
    }

    // A queue file that cannot be read (over its bound, not a regular file, a link that leads
    // nowhere) is set aside like a damaged one and never saved over: the reports it holds keep
    // their bundles for recovery by hand, and the new report goes into a fresh queue. Only a file
    // that is merely missing is an empty queue as it is.
    TEST(SupportReportQueue, AQueueThatCannotBeReadIsSetAsideNotOverwritten)
    {
        QueueFixture f;
        test::ScopedEnv dsn(std::string(kSentryDsnVariable), "");
        const fs::path file = support_report_queue_path(f.home.path());
        QueuedSupportReport held;
        held.payload.report_id = "rep_held00000000";
        held.next_attempt_unix_seconds = 99999;

        struct Case {
            const char* name;
            std::function<void()> plant;
            // What the name set aside holds.
            std::function<bool(const fs::path&)> kept;
        };
        std::string over_bound;
        const std::vector<Case> cases = {
            { "over its bound",
                [&] {
                    ASSERT_TRUE(save_queue(f.home.path(), { held }));
                    over_bound = read_file(file).value() + std::string(32 << 20, ' ');
                    ASSERT_TRUE(write_file(file, over_bound));
                },
                [&](const fs::path& aside) {
                    return read_file(aside, std::uint64_t { 1 } << 30).value_or("") == over_bound;
                } },
            { "a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                [](const fs::path& aside) { return fs::is_fifo(fs::symlink_status(aside)); } },
            { "a directory", [&] { ASSERT_TRUE(create_dir_all(file / "kept")); },
                [](const fs::path& aside) { return fs::is_directory(aside / "kept"); } },
            { "a link to itself", [&] { fs::create_symlink(file.filename(), file); },
                [](const fs::path& aside) { return fs::is_symlink(aside); } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(f.home.path() / "issue-reporting");
            const fs::path bundle = f.home.write(
                "issue-reporting/bundles/" + held.payload.report_id + ".zip", "held zip");
            held.bundle_path = path_text(bundle);
            c.plant();

            testing::internal::CaptureStderr();
            SupportReportResult result;
            EXPECT_TRUE(test::returns_without_waiting([&] { result = f.send(); },
                [&] {
                    const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
                    if (writer >= 0)
                        ::close(writer);
                }));
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("kept an unreadable queue file"), std::string::npos) << err;

            const auto queue = f.queue();
            ASSERT_EQ(queue.size(), 1u);
            EXPECT_EQ(queue[0].payload.report_id, result.report_id);
            std::vector<fs::path> aside;
            for (const auto& item : fs::directory_iterator(file.parent_path())) {
                if (item.path().filename().string().starts_with(
                        "support-report-queue.json.damaged-"))
                    aside.push_back(item.path());
            }
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(c.kept(aside[0]));
            EXPECT_EQ(read_file(bundle).value_or(""), "held zip")
                << "the held report's bundle stays";
        }

        // A file that can be neither read nor moved aside fails the call and stays as it was
        // (where the file system lets a file be made immovable).
        fs::remove_all(f.home.path() / "issue-reporting");
        ASSERT_TRUE(save_queue(f.home.path(), { held }));
        const std::string stuck_text = read_file(file).value() + std::string(32 << 20, ' ');
        ASSERT_TRUE(write_file(file, stuck_text));
        test::Unremovable stuck(file);
        if (!stuck.active())
            return;
        testing::internal::CaptureStderr();
        auto refused = enqueue_and_try_send(f.config, f.source(), f.options);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with(
            "Could not set aside the unreadable support-report queue " + path_text(file) + ": "))
            << refused.error();
        EXPECT_EQ(read_file(file, std::uint64_t { 1 } << 30).value_or(""), stuck_text);
    }

    // The queue's read bound holds the largest queue the shell can write: 16 reports of 12 events
    // whose every text is at its limit and of characters JSON escapes in six bytes. Such a queue
    // reads back whole instead of being set aside.
    TEST(SupportReportQueue, TheLargestQueueReadsWithinItsBound)
    {
        test::TempDir home;
        const std::string control(kMaxDetailChars + 1, '\x01');
        std::map<std::string, std::string> tags;
        for (const char* key : { "component", "action", "code", "report_id", "service", "source",
                 "step", "thread_name" })
            tags[key] = control;
        const IssueEvent event(123, IssueSeverity::Error,
            IssueEventKind::Crash { control, control }, control, control, tags,
            RuntimeMetadata {
                "0.2.23", std::string("0.9.1"), "linux", "x86_64", { { "beat_this", false } } },
            std::vector<IssueBreadcrumb>(kMaxBreadcrumbs + 1, IssueBreadcrumb { 1, control }),
            std::nullopt);
        const std::string status = scrub_and_truncate_text(control, kMaxMessageChars);
        QueuedSupportReport entry;
        entry.payload.report_id = "rep_000000000000";
        entry.payload.diagnostics
            = { status, { { "analysis", status }, { "control-plane", status }, { "web", status } },
                  status, status };
        entry.payload.recent_events.assign(kSupportReportRecentEvents, event);
        entry.bundle_path = path_text(support_bundles_dir(home.path()) / "rep_000000000000.zip");
        const std::vector<QueuedSupportReport> full(kSupportReportQueueLimit, entry);
        ASSERT_TRUE(save_queue(home.path(), full));
        const auto size = fs::file_size(support_report_queue_path(home.path()));
        EXPECT_GT(size, std::uintmax_t { 16 } << 20) << "the case reaches past 16 MiB";
        const auto loaded = load_queue(home.path());
        EXPECT_EQ(loaded.size(), full.size());
        EXPECT_TRUE(loaded == full);
        EXPECT_EQ(std::distance(
                      fs::directory_iterator(home / "issue-reporting"), fs::directory_iterator()),
            1)
            << "nothing set aside";
    }

    TEST(SupportReportQueue, QueueRecordsReadBothFormsAndWriteOne)
    {
        test::TempDir home;
        const fs::path file = support_report_queue_path(home.path());
        ASSERT_TRUE(create_dir_all(file.parent_path()));
        // Array forms, no bundle_path key in the object form, an extra key.
        ASSERT_TRUE(write_file(file,
            R"([{"payload":["rep_aaaaaaaaaaaa",5,["0.2.23",{"web":"Healthy"},"u","m"],[]],"attempts":2,"next_attempt_unix_seconds":9,"extra":1}])"));
        auto queue = load_queue(home.path());
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue[0].payload.report_id, "rep_aaaaaaaaaaaa");
        EXPECT_EQ(queue[0].payload.diagnostics.services.at("web"), "Healthy");
        EXPECT_FALSE(queue[0].bundle_path);
        ASSERT_TRUE(save_queue(home.path(), queue));
        EXPECT_EQ(read_file(file).value(),
            "[\n  {\n    \"payload\": {\n      \"report_id\": \"rep_aaaaaaaaaaaa\",\n      "
            "\"t_unix_seconds\": 5,\n      \"diagnostics\": {\n        \"app_version\": \"0.2.23\",\n"
            "        \"services\": {\n          \"web\": \"Healthy\"\n        },\n        "
            "\"runtime_updates_status\": \"u\",\n        \"mir_beat_this_status\": \"m\"\n      },\n"
            "      \"recent_events\": []\n    },\n    \"bundle_path\": null,\n    \"attempts\": 2,\n"
            "    \"next_attempt_unix_seconds\": 9\n  }\n]");
        EXPECT_TRUE(load_queue(home / "nowhere").empty());
    }

    TEST(SupportReportQueue, IdsStayApartWithinOneSecondAndAcrossThreads)
    {
        QueueFixture f;
        test::ScopedEnv dsn(std::string(kSentryDsnVariable), "");
        testing::internal::CaptureStderr();
        std::vector<std::string> ids(4);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < ids.size(); ++i)
            threads.emplace_back([&, i] {
                auto result = enqueue_and_try_send(f.config, f.source(), f.options);
                if (result)
                    ids[i] = result->report_id;
            });
        for (auto& thread : threads)
            thread.join();
        testing::internal::GetCapturedStderr();
        std::set<std::string> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), 4u);
        EXPECT_FALSE(distinct.count(""));
        EXPECT_EQ(f.queue().size(), 4u);
        for (const auto& id : ids)
            EXPECT_TRUE(fs::exists(f.bundle_of(id))) << id;
    }

    TEST(SupportReportQueue, NoBundleBytesMeansNoAttachmentAndForeignPathsAreNeverTouched)
    {
        BRX_REQUIRE_SENTRY_SDK();
        FakeSentry sentry;
        QueueFixture f;
        f.bundle.clear();
        const SupportReportResult result = f.send();
        EXPECT_TRUE(result.sent);
        EXPECT_EQ(sdk_items(sentry.server.requests().at(0).body).size(), 1u);

        // A queue entry edited to name a file elsewhere: the file is neither sent nor deleted.
        const fs::path outside = f.home.write("private/secret.zip", "do not send");
        QueuedSupportReport planted;
        planted.payload.report_id = "rep_planted00000";
        planted.bundle_path = path_text(outside);
        ASSERT_TRUE(save_queue(f.home.path(), { planted }));
        sentry.server.clear_requests();
        f.send();
        auto entry = f.entry("rep_planted00000");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->attempts, 1u);
        EXPECT_EQ(read_file(outside).value(), "do not send");
        for (const auto& request : sentry.server.requests())
            EXPECT_EQ(request.body.find("do not send"), std::string::npos);
    }

    // A FIFO that nobody writes put where a queued report's bundle belongs is refused at once:
    // the send pass goes on, and the report stays queued for a later try.
    TEST(SupportReportQueue, ABundleThatIsNotARegularFileIsRefusedWithoutWaiting)
    {
        BRX_REQUIRE_SENTRY_SDK();
        FakeSentry sentry;
        QueueFixture f;
        QueuedSupportReport planted;
        planted.payload.report_id = "rep_fifo00000000";
        const fs::path fifo = f.bundle_of(planted.payload.report_id);
        ASSERT_TRUE(create_dir_all(fifo.parent_path()));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        planted.bundle_path = path_text(fifo);
        ASSERT_TRUE(save_queue(f.home.path(), { planted }));

        EXPECT_TRUE(test::returns_without_waiting([&] { f.send(); },
            [&] {
                // A writer that comes and goes lets a waiting open return.
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0)
                    ::close(writer);
            }));
        auto entry = f.entry(planted.payload.report_id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->attempts, 1u);
    }

} // namespace
} // namespace brx
