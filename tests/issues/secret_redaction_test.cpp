// Credentials in free text: what is redacted and what stays.
#include "issues/secret_redaction.h"

#include "issues/issue_event.h"
#include "issues/scrubber.h"
#include "issues/sentry.h"
#include "issues/user_feedback.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

    TEST(SecretRedactionTest, ValuesGoNamesStay)
    {
        const std::vector<std::pair<std::string, std::string>> cases = {
            { "Authorization: Bearer abc.def", "Authorization: <redacted>" },
            { "authorization=Basic dXNlcjpwdw==\nnext line", "authorization=<redacted>\nnext line" },
            { "{\"Authorization\": \"Bearer x y\"}", "{\"Authorization\": \"<redacted>\"}" },
            { "sent with bearer tok_123-4/5= ok", "sent with bearer <redacted> ok" },
            { "token=t1&key=k2;secret=s3, password=p4", "token=<redacted>&key=<redacted>;secret=<redacted>, password=<redacted>" },
            { "API_KEY = 'quoted value' x", "API_KEY = '<redacted>' x" },
            { "access_token=abc client_secret=def", "access_token=<redacted> client_secret=<redacted>" },
            { "{\"password\": \"hunter2\", \"user\": \"bob\"}", "{\"password\": \"<redacted>\", \"user\": \"bob\"}" },
            // Nothing to redact: no assignment, or an empty value.
            { "the key of the song is E", "the key of the song is E" },
            { "password: later", "password: later" },
            { "token= spaced", "token= <redacted>" },
            { "token=", "token=" },
            { "keyboard=1 bearer", "keyboard=1 bearer" },
            { "", "" },
        };
        for (const auto& [input, expected] : cases)
            EXPECT_EQ(redact_secrets(input), expected) << input;
    }

    // One rule of the redaction or of the scrubber: a sample it applies to, and what the sample
    // becomes on its own.
    struct Rule {
        const char* name;
        std::string input;
        std::string output;
    };

    const std::vector<Rule>& rules()
    {
        static const std::vector<Rule> table = {
            { "authorization header", "Authorization: Bearer abc123", "Authorization: <redacted>" },
            { "authorization without scheme", "authorization=abc123", "authorization=<redacted>" },
            { "authorization in JSON", "\"authorization\":\"Basic dXNlcg==\"",
                "\"authorization\":\"<redacted>\"" },
            { "bearer token", "Bearer eyJhbGciOi.x-y", "Bearer <redacted>" },
            { "token", "token=s3cr3t", "token=<redacted>" },
            { "api key", "api_key=AKIA123", "api_key=<redacted>" },
            { "client secret", "client_secret=shh", "client_secret=<redacted>" },
            { "quoted password", "password=\"hunter 2\"", "password=\"<redacted>\"" },
            { "JSON token", "\"access_token\": \"abc\"", "\"access_token\": \"<redacted>\"" },
            { "local url", "http://127.0.0.1:8123/health", "<local_url>:8123/health" },
            { "file url", "file:///home/bob/a.wav", "<file_url>:///<path>" },
            { "url credentials and query", "https://user:pw@cdn.example.com/a.tar?sig=abc",
                "https://cdn.example.com/a.tar" },
            { "home path", "/home/bob/jams/a.wav", "<path>" },
            { "windows path", "C:\\Users\\bob\\Music", "<path>" },
            { "jam name", "jam=\"Night Bus\"", "jam=\"<redacted>\"" },
            { "jam name, single quotes", "jam: 'Late Set'", "jam: '<redacted>'" },
        };
        return table;
    }

    // Every text that leaves the machine goes through the scrubber, which redacts first. Each rule
    // must end where its value ends, so two rules side by side both apply and the words around
    // them stay.
    TEST(SecretRedactionTest, EveryRuleNextToEveryOtherInOneLine)
    {
        for (const Rule& first : rules()) {
            EXPECT_EQ(scrub_and_truncate_text(first.input, kMaxDetailChars), first.output)
                << first.name;
            for (const Rule& second : rules()) {
                const std::string line = "at 12:00 " + first.input + " " + second.input + " done";
                EXPECT_EQ(scrub_and_truncate_text(line, kMaxDetailChars),
                    "at 12:00 " + first.output + " " + second.output + " done")
                    << first.name << " then " << second.name;
            }
        }
        // The log line of the support bundle that lost its jam name.
        EXPECT_EQ(scrub_and_truncate_text(
                      "load failed Authorization: Bearer abc token=\u2026 jam=\"Night Bus\" done",
                      kMaxDetailChars),
            "load failed Authorization: <redacted> token=<redacted> jam=\"<redacted>\" done");
    }

    // Each way a text leaves the machine: the event constructor (message, detail, tags,
    // breadcrumbs, the kind's texts), an envelope built from a stored record, and feedback.
    TEST(SecretRedactionTest, EveryPathOutRedacts)
    {
        const std::string secrets = "Bearer sk_SECRET1 password=SECRET2 api_key=SECRET3 "
                                    "client_secret=SECRET4 Authorization: Basic SECRET5";
        IssueEvent made(100, IssueSeverity::Error,
            IssueEventKind::Crash { "c " + secrets, "code " + secrets }, "failed: " + secrets,
            "detail: " + secrets, { { "tag", secrets } }, RuntimeMetadata {},
            { IssueBreadcrumb { 99, secrets } }, std::nullopt);
        const std::string stored = issue_event_to_compact_json(made);
        EXPECT_EQ(stored.find("SECRET"), std::string::npos) << stored;
        EXPECT_NE(stored.find("<redacted>"), std::string::npos);

        // A record as an older shell may have stored it, never scrubbed.
        IssueEvent raw;
        raw.t_unix_seconds = 100;
        raw.message = secrets;
        raw.detail = secrets;
        raw.breadcrumbs = { IssueBreadcrumb { 99, secrets } };
        SentryIssueReporter reporter("http://127.0.0.1:9/api/1/envelope/", std::nullopt, {});
        auto envelope = reporter.build_event_envelope_with_optional_attachment(raw);
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->second.find("SECRET"), std::string::npos) << envelope->second;

        UserFeedback feedback;
        feedback.message = secrets;
        EXPECT_EQ(feedback.scrubbed().message.find("SECRET"), std::string::npos);
    }

} // namespace
} // namespace brx
