// Credentials in free text: what is redacted and what stays, and that nothing of a secret leaves
// by any path out of the machine (local event store, Sentry envelope, feedback, support bundle,
// support-report queue and the report it sends to a fake endpoint on the loopback interface).
#include "config/app_config.h"
#include "core/fs.h"
#include "diagnostics/bundle.h"
#include "issues/event_store.h"
#include "issues/issue_event.h"
#include "issues/scrubber.h"
#include "issues/secret_redaction.h"
#include "issues/sentry.h"
#include "issues/sentry_sdk.h"
#include "issues/support_report_queue.h"
#include "issues/user_feedback.h"
#include "secret_forms.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "support/zip_entries.h"

#include <gtest/gtest.h>
#include <memory>

namespace brx {
namespace {

    namespace fs = std::filesystem;

    TEST(SecretRedactionTest, ValuesGoNamesStay)
    {
        const std::vector<std::pair<std::string, std::string>> cases = {
            { "Authorization: Bearer abc.def", "Authorization: <redacted>" },
            { "authorization=Basic dXNlcjpwdw==\nnext line",
                "authorization=<redacted>\nnext line" },
            { "{\"Authorization\": \"Bearer x y\"}", "{\"Authorization\": \"<redacted>\"}" },
            { "sent with bearer tok_123-4/5= ok", "sent with bearer <redacted> ok" },
            { "token=t1&key=k2;secret=s3, password=p4",
                "token=<redacted>&key=<redacted>;secret=<redacted>, password=<redacted>" },
            { "API_KEY = 'quoted value' x", "API_KEY = '<redacted>' x" },
            { "access_token=abc client_secret=def",
                "access_token=<redacted> client_secret=<redacted>" },
            { "{\"password\": \"hunter2\", \"user\": \"bob\"}",
                "{\"password\": \"<redacted>\", \"user\": \"bob\"}" },
            // A key of a settings file, as "name: value".
            { "password: later", "password: <redacted>" },
            // Without a blank, only a value made as credentials are ("password:str" is a type).
            { "password:later", "password:later" },
            { "password:hunter2", "password:<redacted>" },
            { "{User:bob Password:x}", "{User:bob Password:x}" },
            { "{User:bob Token:gcWHIZGTO%6I78M Timeout:30s}",
                "{User:bob Token:<redacted> Timeout:30s}" },
            { "login password:WaOfOvMyM-zq!Zdw: ok", "login password:<redacted> ok" },
            // Nothing to redact: no assignment, or an empty value.
            { "the key of the song is E", "the key of the song is E" },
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
        // A credential header's value is the rest of its line: what follows it goes on the next.
        bool takes_rest_of_line = false;
    };

    const std::vector<Rule>& rules()
    {
        static const std::vector<Rule> table = {
            { "authorization header", "Authorization: Bearer abc123", "Authorization: <redacted>",
                true },
            { "authorization without scheme", "authorization=abc123", "authorization=<redacted>",
                true },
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
        auto after = [](const Rule& rule) { return rule.takes_rest_of_line ? "\n" : " "; };
        for (const Rule& first : rules()) {
            EXPECT_EQ(scrub_and_truncate_text(first.input, kMaxDetailChars), first.output)
                << first.name;
            for (const Rule& second : rules()) {
                const std::string line = "at 12:00 " + first.input + after(first) + second.input
                    + after(second) + "done";
                EXPECT_EQ(scrub_and_truncate_text(line, kMaxDetailChars),
                    "at 12:00 " + first.output + " " + second.output + " done")
                    << first.name << " then " << second.name;
            }
        }
        // The log line of the support bundle that lost its jam name: the header takes it along
        // with the rest of its line, and a line later both are redacted on their own.
        EXPECT_EQ(scrub_and_truncate_text(
                      "load failed Authorization: Bearer abc token=\u2026 jam=\"Night Bus\" done",
                      kMaxDetailChars),
            "load failed Authorization: <redacted>");
        EXPECT_EQ(scrub_and_truncate_text(
                      "load failed Authorization: Bearer abc\ntoken=\u2026 jam=\"Night Bus\" done",
                      kMaxDetailChars),
            "load failed Authorization: <redacted> token=<redacted> jam=\"<redacted>\" done");
    }

    // A text of many values is redacted as each of its lines is alone: the values of every rule,
    // empty ones before a line break, values that touch and placeholders an earlier pass left, a
    // token after lines read as their own after a scheme word, repeated until they are far more
    // than a log usually holds, each form alone and all mixed.
    TEST(SecretRedactionTest, ManyValuesRedactAsEachLineAlone)
    {
        const std::vector<std::string> lines = {
            "password=hunter2 token=abc Authorization: Bearer eyJhbGciOi.x.y\n",
            "Cookie:\nsession=abc\n",
            "Set-Cookie: sessionid=abc; Path=/; HttpOnly\n",
            "api_key: \"<redacted>\" secret=<redacted>x bearer <redacted>\n",
            "x password=a password=b\"c\" key='d' SMTP_PASS=e\n",
            "Authorization: Basic\n  dXNlcjpwYXNz\n",
            "{\"token\":\"abc\",\"Authorization\":\"Bearer t\"}\n",
            "Authorization: Bearer\r\nContent-Length: 0\r\nsent with bearer abc.def.ghi\r\n",
        };
        auto repeated = [](const std::string& text, int times) {
            std::string out;
            for (int i = 0; i < times; ++i)
                out += text;
            return out;
        };
        std::string all;
        std::string all_redacted;
        for (const std::string& line : lines) {
            const std::string redacted = redact_secrets(line);
            EXPECT_NE(redacted, line) << line;
            EXPECT_EQ(redact_secrets(repeated(line, 3000)), repeated(redacted, 3000)) << line;
            all += line;
            all_redacted += redacted;
        }
        EXPECT_EQ(redact_secrets(repeated(all, 500)), repeated(all_redacted, 500));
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

    // Forms that once let a secret, or a part of one, out. Every secret part holds "SEKRIT"; the
    // output is what the scrubber makes of the form on its own.
    struct LeakForm {
        const char* name;
        std::string input;
        std::string output;
    };

    const std::vector<LeakForm>& leak_forms()
    {
        static const std::vector<LeakForm> table = {
            // A credential header's value is the rest of its line, whatever the scheme.
            { "signature scheme with parameters",
                "Authorization: AWS4-HMAC-SHA256 Credential=AKIASEKRIT/20240101/us-east-1/s3/"
                "aws4_request, SignedHeaders=host;x-amz-date, Signature=fe5fSEKRIT",
                "Authorization: <redacted>" },
            { "quoted token parameter", "Authorization: Token token=\"SEKRIT\"",
                "Authorization: <redacted>" },
            { "proxy digest parameters",
                "Proxy-Authorization: Digest username=\"bob\", realm=\"api\", nonce=\"SEKRIT1\", "
                "response=\"SEKRIT2\"",
                "Proxy-Authorization: <redacted>" },
            { "digest response before a colon",
                "Authorization: Digest username=\"bob\", response=\"SEKRIT1\": ok",
                "Authorization: <redacted>" },
            { "unknown scheme, blank separated", "authorization: Custom a=SEKRIT b = SEKRIT",
                "authorization: <redacted>" },
            { "quoted parameter with a blank, then more",
                "Authorization: Digest response=\"x SEKRIT\" nc=SEKRIT",
                "Authorization: <redacted>" },
            { "header line, then the next", "Authorization: Bearer SEKRIT\r\nHost: example.com",
                "Authorization: <redacted> Host: example.com" },
            { "header inside a JSON string",
                "{\"msg\":\"sent Authorization: Bearer SEKRIT, realm=SEKRIT\",\"next\":\"kept\"}",
                "{\"msg\":\"sent Authorization: <redacted>\",\"next\":\"kept\"}" },
            { "header as a JSON member, escaped quotes",
                "{\"Authorization\": \"Token token=\\\"SEKRIT\\\"\", \"n\": 1}",
                "{\"Authorization\": \"<redacted>\", \"n\": 1}" },
            { "header in a shell command",
                "curl -H 'Authorization: Token token=\"SEKRIT\"' https://api.example.com/v1",
                "curl -H 'Authorization: <redacted>' https://api.example.com/v1" },
            { "header in a Python dict", "{'Proxy-Authorization': 'Digest nonce=\"SEKRIT\"'}",
                "{'Proxy-Authorization': '<redacted>'}" },
            { "escaped JSON inside a string",
                "body=\"{\\\"password\\\":\\\"SEKRIT x\\\",\\\"user\\\":\\\"bob\\\"}\" ok",
                "body=\"{\\\"password\\\":\\\"<redacted>\\\",\\\"user\\\":\\\"bob\\\"}\" ok" },
            { "escaped header member",
                "{\\\"Authorization\\\": \\\"Bearer SEKRIT\\\", \\\"n\\\": 1}",
                "{\\\"Authorization\\\": \\\"<redacted>\\\", \\\"n\\\": 1}" },
            { "quoted value left open", "api_key='SEKRIT SEKRIT\nnext",
                "api_key='<redacted> next" },
            { "quoted header value left open", "\"Authorization\": \"Basic SEKRIT SEKRIT\nnext",
                "\"Authorization\": \"<redacted> next" },
            // A value is redacted whole, whatever the later passes make of its text.
            { "value running into a home path", "password=hunter2/home/bob/SEKRIT",
                "password=<redacted>" },
            { "value running into a local URL", "token=abchttp://127.0.0.1:8781/SEKRIT ok",
                "token=<redacted> ok" },
            { "value running into a Windows home", "secret=abcC:\\Users\\bob\\SEKRIT",
                "secret=<redacted>" },
            { "value running into a file URL", "api_key=abcfile:///SEKRIT", "api_key=<redacted>" },
            { "value holding angle brackets", "password=a<b>SEKRIT", "password=<redacted>" },
            { "value after other white space", "password\u00a0=\u3000SEKRIT tail",
                "password = <redacted> tail" },
            { "value after a tab", "token =\tSEKRIT", "token = <redacted>" },
            { "quoted value over several lines",
                "private_key=\"-----BEGIN KEY-----\nSEKRIT\n-----END KEY-----\" next",
                "private_key=\"<redacted>\" next" },
            { "value running into a jam marker", "token=abcjam=\"SEKRIT song\"",
                "token=<redacted>\"<redacted>\"" },
            { "jam marker inside a path", "/x/jam=\"SEKRIT song\" ok", "<path> ok" },
            { "jam marker, tab after the colon", "jam:\t'SEKRIT song'", "jam: '<redacted>'" },
            { "secret inside a query", "https://h.example/p?token=abc&sig=SEKRIT x",
                "https://h.example/p x" },
            // The placeholder in a text as it came is no sign of an earlier pass.
            { "value that starts like the placeholder", "password=<redacted>SEKRIT x",
                "password=<redacted> x" },
            { "placeholder running into a home path", "password=<REDACTED>/home/bob/SEKRIT",
                "password=<redacted>" },
            { "quoted value that starts like the placeholder", "token=\"<redacted> SEKRIT\" ok",
                "token=\"<redacted>\" ok" },
            { "header value that starts like the placeholder", "Authorization: <redacted>SEKRIT",
                "Authorization: <redacted>" },
        };
        return table;
    }

    TEST(SecretRedactionTest, LeakFormsAreRedactedWhole)
    {
        for (const LeakForm& form : leak_forms()) {
            const std::string once = scrub_and_truncate_text(form.input, kMaxDetailChars);
            EXPECT_EQ(once, form.output) << form.name;
            // Texts are scrubbed again on their way out, their lines folded by then.
            EXPECT_EQ(scrub_and_truncate_text(once, kMaxDetailChars), once) << form.name;
        }
    }

    // The texts of issue 41 as they are scrubbed: a rule that crossed a line break or read an
    // empty value no longer takes the next line's name or an ordinary line, and each secret is
    // still caught by its own rule.
    TEST(SecretRedactionTest, RulesComposeAcrossLinesAndLeaveOrdinaryLinesWhole)
    {
        const std::vector<LeakForm> cases = {
            // A scheme word at a line's end, then an assignment on the next line.
            { "scheme in INI, then a password", "[api]\nscheme = Bearer\npassword = SEKRIT1",
                "[api] scheme = Bearer password = <redacted>" },
            { "scheme in a JSON log line, then a password",
                "{\"msg\":\"auth scheme Bearer\\npassword = SEKRIT1\"}",
                "{\"msg\":\"auth scheme Bearer\\npassword = <redacted>\"}" },
            { "scheme in .env, then an API key", "AUTH_SCHEME=Bearer\nAPI_KEY = sk_live_SEKRIT1",
                "AUTH_SCHEME=Bearer API_KEY = <redacted>" },
            { "token type, then a password", "token_type: Bearer\npassword = SEKRIT1",
                "token_type: Bearer password = <redacted>" },
            { "challenge, then a key in PEM form",
                "WWW-Authenticate: Bearer\nPRIVATE_KEY=\"-----BEGIN KEY-----\nSEKRIT1\n-----END "
                "KEY-----\"",
                "WWW-Authenticate: Bearer PRIVATE_KEY=\"<redacted>\"" },
            // An empty value at the end of an escaped line.
            { "empty header, then a quoted key",
                "{\"msg\":\"Authorization:\\n\\\"x-api-key\\\": \\\"sk_live_SEKRIT1\\\"\"}",
                "{\"msg\":\"Authorization:\\n\\\"x-api-key\\\": \\\"<redacted>\\\"\"}" },
            { "empty password, then a quoted key",
                "{\"msg\":\"password=\\n\\\"api_key\\\": \\\"SEKRIT1\\\"\"}",
                "{\"msg\":\"password=\\n\\\"api_key\\\": \\\"<redacted>\\\"\"}" },
            // A mixed-case credential run into the lower-case name of the next form.
            { "credential run into a key's name",
                "db_password = SEKRIT1x4Tprivate_key=\"-----BEGIN KEY-----\nSEKRIT2\n-----END "
                "KEY-----\"",
                "db_password = <redacted>private_key=\"<redacted>\"" },
            { "credential run into a camel-case name", "password= SEKRIT1x4TapiKey=SEKRIT2",
                "password= <redacted>apiKey=<redacted>" },
            // ... also when the next name's sign has escaped blanks around it in a JSON string.
            { "credential run into a name, escaped no-break spaces around its sign",
                "{\"msg\":\"DB_PASSWORD=sk_live_SEKRIT1x4Tclient_secret\\u00a0=\\u00a0SEKRIT2\"}",
                "{\"msg\":\"DB_PASSWORD=<redacted>client_secret\\u00a0=\\u00a0<redacted>\"}" },
            { "credential run into a name, escaped tabs around its sign",
                "{\"msg\":\"DB_PASSWORD=sk_live_SEKRIT1x4Tclient_secret\\t=\\tSEKRIT2\"}",
                "{\"msg\":\"DB_PASSWORD=<redacted>client_secret\\t=\\t<redacted>\"}" },
            { "credential run into a name, escaped line breaks around its sign",
                "{\"msg\":\"DB_PASSWORD= sk_live_SEKRIT1x4Tclient_secret\\n=\\nSEKRIT2\"}",
                "{\"msg\":\"DB_PASSWORD= <redacted>client_secret\\n=\\n<redacted>\"}" },
            { "credential run into a name spaced from its sign",
                "DB_PASSWORD=sk_live_SEKRIT1x4Tclient_secret = SEKRIT2",
                "DB_PASSWORD=<redacted>client_secret = <redacted>" },
            // A bearer token before ":" or a spaced "=" is still a token, and a value like one.
            { "bearer token before a colon", "invalid bearer Qv7KHB2V9TJ6SEKRIT: expired",
                "invalid bearer <redacted>: expired" },
            { "bearer token before a spaced sign", "bearer Qv7KHB2V9TJ6SEKRIT = x",
                "bearer <redacted> = x" },
            { "value before a colon", "password= Qv7KHB2V9TJ6SEKRIT: x", "password= <redacted> x" },
            // A token on the next line reads the same before and after the scrubber wrote its
            // blanks as spaces: a non-ASCII blank, then an escaped line break.
            { "ideographic space after a next-line token", "Bearer\nsekritabcdef\u3000\\nnext",
                "Bearer <redacted> \\nnext" },
            // A second scrub reads the quotes the first one left: a value keeps the backslashes
            // that escape a quote after it, and a line break at the end is no text.
            { "unclosed quote, then a value before an escaped quote", "password:\"7\nKEY=U\\\"",
                "password:\"<redacted> KEY=<redacted>\\\"" },
            { "bearer, then an open quote and a final line break", "Bearer\\na=\"\n",
                "Bearer\\n<redacted>\"" },
            // Ordinary text.
            { "trace header after a challenge",
                "WWW-Authenticate: Bearer\r\nX-B3-TraceId: 80f198ee",
                "WWW-Authenticate: Bearer X-B3-TraceId: 80f198ee" },
            // A value on its sign's line is the value, whatever follows it: a scheme word too.
            { "a sign after a scheme, at the end",
                "api_key = Bearer = ", "api_key = <redacted> =" },
            { "stack frame cut after its \"at\"", "WWW-Authenticate: Bearer\n  at ",
                "WWW-Authenticate: Bearer at" },
            { "challenge, then the next header", "WWW-Authenticate: Bearer\r\nContent-Length: 0",
                "WWW-Authenticate: Bearer Content-Length: 0" },
            { "settings key after a header name", "authorization: none\n  timeout: 30",
                "authorization: <redacted> timeout: 30" },
            { "stack frames after a header",
                "Authorization: Bearer SEKRIT1\n    at send (client.js:4:2)\n    at run "
                "(main.js:9:1)",
                "Authorization: <redacted> at send (client.js:4:2) at run (main.js:9:1)" },
            { "stack frames after a scheme alone",
                "Authorization: Bearer\n    at send (client.js:4:2)",
                "Authorization: <redacted> at send (client.js:4:2)" },
            { "challenge parameters",
                "WWW-Authenticate: Bearer realm=\"api\", error=\"invalid_token\", "
                "error_description=\"The access token expired\"",
                "WWW-Authenticate: Bearer realm=\"api\", error=\"invalid_token\", "
                "error_description=\"The access token expired\"" },
            { "proxy challenge scope", "Proxy-Authenticate: Bearer scope=\"read write\"",
                "Proxy-Authenticate: Bearer scope=\"read write\"" },
            { "an upper-case escape is no tab", "copied to share\\Bearer\\Tools\\x and more",
                "copied to share\\Bearer\\Tools\\x and more" },
            // What still goes: a credential on the line after its scheme, and folded lines in
            // the head of an HTTP message or going on with parameters.
            { "scheme, then its token", "Authorization: Bearer\nSEKRIT1abc\nnext",
                "Authorization: <redacted> next" },
            { "bearer, then its token in a JSON string", "{\"m\":\"Bearer\\nSEKRIT1abc\"}",
                "{\"m\":\"Bearer\\n<redacted>\"}" },
            { "digest parameters on the next line",
                "Authorization: Digest\nusername=\"bob\", nonce=\"SEKRIT1\"",
                "Authorization: <redacted>" },
            { "folded parameters", "Authorization: Digest username=\"bob\",\n nonce=\"SEKRIT1\"",
                "Authorization: <redacted>" },
            { "folded line in an HTTP head",
                "GET /x HTTP/1.1\nAuthorization: Bearer SEKRIT1\n SEKRIT2\nHost: h",
                "GET <path> HTTP/1.1 Authorization: <redacted> Host: h" },
            // A token on the same line right after "bearer" is its credential, whatever
            // punctuation follows it.
            { "bearer JWT before a colon",
                "verify failed for bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJTRUtSSVQxIn0."
                "Sfl3KxwRJSMeKKF2QT4fwSEKRIT1: signature mismatch",
                "verify failed for bearer <redacted>: signature mismatch" },
            { "bearer hex token before a colon",
                "auth failed for Bearer 9f8a7b6c5d4e3f2aSEKRIT1: 401",
                "auth failed for Bearer <redacted>: 401" },
            { "bearer prefixed token before a colon", "bearer ghp_SEKRIT1x9Qa7Lm2Zp4Vn8Rt3Wc: 401",
                "bearer <redacted>: 401" },
            { "bearer token before a comma", "bearer ghp_SEKRIT1x9Qa7Lm2Zp4Vn8Rt3Wc, retry",
                "bearer <redacted>, retry" },
            { "bearer token before a full stop", "bearer sk_live_SEKRIT1x9Qa7Lm2Zp4Vn8. Retry",
                "bearer <redacted> Retry" },
            { "bearer token before a semicolon", "got 'Bearer ghp_SEKRIT1x9Qa7Lm2Zp4Vn8Rt3'; retry",
                "got 'Bearer <redacted>'; retry" },
            { "bearer token before brackets",
                "sent (Bearer ghp_SEKRIT1x9Qa7L) [bearer ghp_SEKRIT2y8]",
                "sent (Bearer <redacted>) [bearer <redacted>]" },
            // ... also when the token holds "-", "_", "." or "=", or ends in padding before
            // punctuation, here or on the line after its scheme.
            { "bearer token with a hyphen before a colon",
                "verify failed for bearer tacJztVSzL-H34qSs: signature mismatch",
                "verify failed for bearer <redacted>: signature mismatch" },
            { "bearer token of one-case parts before a colon",
                "bearer glpat-xxxxxxxxxxxxxxxxxxxx: 401", "bearer <redacted>: 401" },
            { "bearer token with dots before a colon", "Bearer ya29.c.b0AXv0zT: 401",
                "Bearer <redacted>: 401" },
            { "bearer token holding a sign", "using bearer fbZLFo=ebAaf5 for upstream",
                "using bearer <redacted> for upstream" },
            { "bearer token holding a sign, letters only", "auth failed for Bearer KFODXl=VYCYWm",
                "auth failed for Bearer <redacted>" },
            { "bearer token, padding, then a full stop", "bearer dGhpc2lzYXRva2Vu=. retrying",
                "bearer <redacted> retrying" },
            // A token of an id and its secret goes whole, whichever sign joins them; a time or a
            // port stays.
            { "bearer token of an id, a bar and its secret",
                "using bearer 12|aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789SEKRIT1 for /api",
                "using bearer <redacted> for <path>" },
            { "id, a bar and its secret after a key and its scheme",
                "token: Bearer 7|Xk3jQ9pLmN2vB8cR5tY1wZ4hG6fD0sA7SEKRIT1",
                "token: <redacted> <redacted>" },
            { "bearer token of a numeric id, a colon and its secret",
                "bearer 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PSEKRIT1 rejected",
                "bearer <redacted> rejected" },
            { "bearer before a time", "meeting at bearer 10:30 today, 12:00:00 bearer 12:00:00",
                "meeting at bearer 10:30 today, 12:00:00 bearer 12:00:00" },
            { "bearer before two words a bar joins", "supported: bearer token|cookie",
                "supported: bearer token|cookie" },
            { "bearer before a list, a port mapping and a digest's name",
                "status for bearer 200|401|403, bearer 8080:80/tcp, bearer 1:sha256",
                "status for bearer 200|401|403, bearer 8080:80/tcp, bearer 1:sha256" },
            { "bearer before an OAuth token's parameters",
                "token_type=bearer expires_in=3600 scope=read",
                "token_type=bearer expires_in=3600 scope=read" },
            { "scheme, then a padded token and a full stop",
                "Authorization: Bearer\nzFUcZOVsk1O7ryrhq9ah1Q=.", "Authorization: <redacted>" },
            { "scheme, then a token of one-case parts before a colon",
                "Authorization: Bearer\nglpat-xxxxxxxxxxxxxxxxxxxx: 401",
                "Authorization: <redacted>" },
            { "bearer, then a token holding a sign before a colon", "Bearer\nn9chZE=Jd8YW0: 401",
                "Bearer <redacted>: 401" },
            { "empty quoted key, then a credential before a colon",
                "\"password\":\nXk9mN2pQ7rT: 401", "\"password\": <redacted> 401" },
            { "value with a hyphen before lower case", "password = QWERTZUI-qwertyuiop: 401",
                "password = <redacted> 401" },
            { "padded value before a plain key's colon", "password = 73910482=QWERTZUI: 401",
                "password = <redacted> 401" },
            { "folded line holding a credential outside an HTTP head",
                "Authorization: Bearer EapWxR=Zm3G7b: 401\n  \tApiKey AKIA2KC5Y2N2V1YJOROS.",
                "Authorization: <redacted>" },
            { "hex credential run into a key's name",
                "\"token\": c1c6b406c655e589c297adadfcprivate_key=\"k\"",
                "\"token\": <redacted>private_key=\"<redacted>\"" },
            { "quoted bearer token before a colon",
                "bearer \"eyJhbGciOiJIUzI1NiJ9.SEKRIT1x9Qa7Lm2Zp4Vn8Rt3Wc\": rejected",
                "bearer \"<redacted>\": rejected" },
            // A quoted token goes whole to its closing quote, whatever signs it holds.
            { "quoted bearer tokens holding signs",
                "bearer \"7|Xk3mPq9RtY2wZs8LnB4vSEKRIT1\" sent; bearer 'P@ss99SEKRIT2'; bearer "
                "\"123456789:AAHdqTcvCH1vGWJxSEKRIT3\": rejected",
                "bearer \"<redacted>\" sent; bearer '<redacted>'; bearer \"<redacted>\": rejected" },
            { "escaped quoted bearer token holding a sign",
                "{\"msg\": \"sent bearer \\\"aQMNNm!=SEKRIT1\\\" upstream\"}",
                "{\"msg\": \"sent bearer \\\"<redacted>\\\" upstream\"}" },
            { "quoted bearer token up to the end of the string around it",
                "{\"msg\": \"sent bearer \\\"7|Xk3mPq9RtY2wZs8LnB4vSEKRIT1\"}",
                "{\"msg\": \"sent bearer \\\"<redacted>\"}" },
            { "quoted bearer token whose quote does not close it",
                "bearer \"abc:def ghi\"", "bearer \"<redacted>:def ghi\"" },
            { "quoted schemes and signs after bearer",
                "set bearer \"Bearer|Basic\" or bearer \"=|x\"",
                "set bearer \"Bearer|Basic\" or bearer \"=|x\"" },
            // Markdown writes code in backticks: a token made as credentials are goes, the names
            // and words that code spans hold stay.
            { "bearer tokens in backticks",
                "send bearer `ghp_SEKRIT1abcdefghijklmnop` or bearer "
                "`eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SEKRIT2x9Qa7Lm2Zp4Vn8Rt3Wc`, or "
                "Bearer\n`dXNlcjpTRUtSSVQzcGFzcw==`.",
                "send bearer `<redacted>` or bearer `<redacted>`, or Bearer `<redacted>`." },
            { "words and paths in backticks after bearer",
                "the bearer `token` expired; bearer `access_token`, bearer `HS256`, bearer "
                "`sha256`, bearer `v1.2.3`, bearer `keepalive`, bearer `md5sum`, bearer "
                "`utf8mb4`, bearer `WebKitWebView`, bearer `msvc9compiler.py`, bearer "
                "`compactdecimalformat.h`, bearer `WebKitDOMHTMLOListElement.h`, bearer "
                "`/usr/include/gtk-3.0/gtk/gtkrecentchoosermenu.h` and bearer `/home/bob/x`",
                "the bearer `token` expired; bearer `access_token`, bearer `HS256`, bearer "
                "`sha256`, bearer `v1.2.3`, bearer `keepalive`, bearer `md5sum`, bearer "
                "`utf8mb4`, bearer `WebKitWebView`, bearer `msvc9compiler.py`, bearer "
                "`compactdecimalformat.h`, bearer `WebKitDOMHTMLOListElement.h`, bearer "
                "`/usr/include/gtk-3.0/gtk/gtkrecentchoosermenu.h` and bearer `/home/<user>/x`" },
            // The whole value of a credential header is the credential, whatever it looks like.
            { "header value like a key", "Authorization: password: HibKZDVws5SEKRIT1",
                "Authorization: <redacted>" },
            { "proxy header value like a key", "Proxy-Authorization: token: SEKRIT1",
                "Proxy-Authorization: <redacted>" },
            { "header value like an assignment", "Authorization: user = SEKRIT1",
                "Authorization: <redacted>" },
            { "header value like a quoted key",
                "Authorization: Basic: 'SEKRIT1' =", "Authorization: <redacted>" },
            // An empty one keeps the next line's own header, and says where it ended.
            { "empty header, then the next header", "Authorization:\r\nHost: example.com",
                "Authorization:<redacted> Host: example.com" },
            // A credential run into what follows keeps no tail.
            { "mixed-case credential run into a header",
                "api_key=CTS7CF7DNH8JlSEKRIT1RWGuM3GCookie: theme=dark",
                "api_key=<redacted>Cookie: theme=dark" },
            // ... but only a name spelt as one is split off: what reads as none, or a capitalised
            // word that leaves too short a credential before it, is the credential's own.
            { "mixed-case credential before a colon", "key=SEKRIT0JvwowJCNb:", "key=<redacted>" },
            { "credential with parts of three letters before a colon", "key=SEKRIT15uftCaeNh:",
                "key=<redacted>" },
            { "credential with a capitalised word before a colon", "password=HUNTER2Secret:",
                "password=<redacted>" },
            { "credential run into a key's name before a colon", "api_key=SEKRIT7NQ8timeout: 30",
                "api_key=<redacted>timeout: 30" },
            // A bearer token run into a name that is given the scheme again, and that one's token.
            { "bearer token run into a name given the scheme",
                "Bearer SEKRIT0msrA4D5ltoken=bearer SEKRIT1MgGANy",
                "Bearer <redacted> <redacted>" },
            // A credential header written twice: the credential on the next line is its.
            { "header written twice", "Authorization: Authorization:\nSEKRIT1FVfT3A",
                "Authorization: <redacted>" },
            { "header written twice with its scheme",
                "authorization: Authorization: token\n1df110bae0ccf780d61bf6139d",
                "authorization: <redacted>" },
            { "header written twice, then a key of the header with its value on the next line",
                "Authorization: Authorization:\nHTTP_AUTHORIZATION=\nSEKRIT1abcdef123",
                "Authorization: <redacted> <redacted>" },
            { "header written twice, then the header in a command line",
                "Authorization: Authorization:\n-H Authorization:\n \nSEKRIT1abcdef123",
                "Authorization: <redacted> <redacted>" },
            { "folded digest parameters that name the header in their values",
                "Authorization: Digest\r\n  uri=\"/oauth/authorization\",\r\n  "
                "response=\"SEKRIT1digestResp9\", realm=\"authorization\"\r\n",
                "Authorization: <redacted>" },
            { "header written twice, then a line of its own",
                "Authorization: Authorization: token\ntimeout: 30",
                "Authorization: <redacted> timeout: 30" },
            // A name on a later line that reads as random is a credential given a sign.
            { "folded credential before a colon", "Authorization: Bot\r\n\tSEKRIT0MbKDk7:",
                "Authorization: <redacted>" },
            { "folded name of capitals and a word, then a credential",
                "Authorization: Negotiate\r\n XTRCVAETimeout: SEKRIT1q7w8e9r0\r\n",
                "Authorization: <redacted>" },
            { "folded credential before an escaped line break and a header",
                "Authorization: x\n\tQv7et:\\rAUTHORIZATION:\"SEKRIT1162tcVizx7V\"",
                "Authorization: <redacted>\"<redacted>\"" },
            { "empty value, then a credential given a value", "access_token=\nSEKRIT4E9tEkUM5G=api",
                "access_token= <redacted>" },
            { "empty value, then a setting", "password=\nAWS_REGION=us-east-1",
                "password=<redacted> AWS_REGION=us-east-1" },
            // On its sign's line a value is the value, signs in it or after it and all.
            { "value holding a sign", "password = SEKRIT1x=def", "password = <redacted>" },
            { "value after a sign in it", "client_secret = aB3=SEKRIT1xY9z next",
                "client_secret = <redacted> next" },
            { "value before a sign and a full stop", "password = hunter2SEKRIT1=.",
                "password = <redacted>" },
            { "quoted value before a colon", "\"token\": \"L7zra0EPoJ7h3RSEKRIT1\": x",
                "\"token\": \"<redacted>\": x" },
            { "quoted value before a sign",
                "\"token\": \"L7zra0EPoJ7h3RSEKRIT1\"=", "\"token\": \"<redacted>\"=" },
            { "empty value, then a line of its own", "password=\nuser = bob",
                "password=<redacted> user = bob" },
            // A value that holds the next name is read for it, so every value goes.
            { "quoted values, each holding the next name",
                "token=\"SEKRIT1'token=\"SEKRIT2'token=\"SEKRIT3'",
                "token=\"<redacted>\"<redacted>\"<redacted>" },
            // A padded credential is split off before a name with its sign only, so a second
            // scrub reads the same; a line after a scheme that reads as one still goes whole.
            { "padded credential before a word", "passwd=\tSEKRIT12345=eyJhbGci.eyJz.Sfl3\tx",
                "passwd= <redacted> x" },
            { "padded credential before a scheme",
                "Authorization: Basic\nSEKRIT12345=Basic\nHost: x",
                "Authorization: <redacted> Host: x" },
            // A new name's value never hides the name run into it ("api_key") or held in it.
            { "a value run into a name spaced from its sign", "DB_PASS=x9+Mapi_key = SEKRIT1",
                "DB_PASS=<redacted> = <redacted>" },
            { "a quoted value holding an assignment", "pwd: 'password=\"SEKRIT1' x",
                "pwd: '<redacted>'<redacted>" },
            // Keys as settings files, environment dumps and YAML write them.
            { "colon form", "password: SEKRIT1", "password: <redacted>" },
            { "colon form before a comma", "api_key: sk_live_SEKRIT1, next",
                "api_key: <redacted>, next" },
            { "colon form, quoted", "token: 'ghp_SEKRIT1'", "token: '<redacted>'" },
            { "colon form nested in YAML",
                "db:\n  host: db.local\n  password: SEKRIT1\n  port: 5432",
                "db: host: db.local password: <redacted> port: 5432" },
            { "prose keeps all but the word after a key", "the token: expired now",
                "the token: <redacted> now" },
            { "colon form without a blank", "password:SEKRIT1", "password:<redacted>" },
            { "a struct as Go prints it", "{User:bob Password:SEKRIT1}",
                "{User:bob Password:<redacted>}" },
            { "YAML block scalar",
                "db:\n  private_key: |\n    -----BEGIN KEY-----\n    SEKRIT1\n\n    SEKRIT2\n"
                "  port: 5432",
                "db: private_key: <redacted> port: 5432" },
            // A YAML sequence of scalars under a key goes whole; what follows it as deep as the
            // key, or an entry less deep than the key, is no part of it. Entries that are
            // mappings are read for their names, as before.
            { "YAML sequence",
                "db:\n  password:\n    - SEKRIT1\n\n    # rotated\n    - 'SEKRIT2'  # old\n"
                "  port: 5432",
                "db: password: <redacted> port: 5432" },
            { "YAML sequence of mappings",
                "password:\n- user: bob\n  token: \"SEKRIT1\nSEKRIT2\"\nport: 5432",
                "password: <redacted> user: bob token: \"<redacted>\" port: 5432" },
            { "YAML sequence holding a key", "token:\n- password:\nSEKRIT1",
                "token: <redacted> password: <redacted>" },
            // The names in a sequence are read too, as their values may go on past its end.
            { "YAML sequence holding an assignment", "password:\n- token=\nSEKRIT1",
                "password: <redacted> <redacted>" },
            { "YAML sequence holding a key in a comment",
                "password:\n- x # api_key: \"SEKRIT1\nSEKRIT2\"", "password: <redacted>\"" },
            { "YAML sequence as deep as its key", "api_key:\r\n- SEKRIT1\r\n-\r\nport: 5432",
                "api_key: <redacted> port: 5432" },
            { "YAML sequence, then a line as deep as its entries",
                "password:\n  - SEKRIT1\n  note: x", "password: <redacted> note: x" },
            { "arrow sign", "$cfg = ['password' => 'SEKRIT1'];",
                "$cfg = ['password' => '<redacted>'];" },
            // The quoted word of a challenge's parameter is a key, unless a name of its own
            // follows it.
            { "quoted challenge parameter before a colon",
                "error=\"invalid_token\": monkey: banana",
                "error=\"invalid_token\": monkey: <redacted>" },
            { "quoted challenge parameter before a spaced name",
                "error=\"invalid_token\": x-api-key = SEKRIT1",
                "error=\"invalid_token\": x-api-key = <redacted>" },
            { "quoted challenge parameter before a token",
                "error=\"invalid_token\":ghp_16C7e42F292c6912E7710c8383 retry",
                "error=\"invalid_token\":<redacted> retry" },
            { "quoted challenge parameter before a sign",
                "WWW-Authenticate: Bearer error=\"invalid_token\" = SEKRIT1",
                "WWW-Authenticate: Bearer error=\"invalid_token\" = <redacted>" },
            { "quoted challenge parameter that ends as a header's name",
                "error=\"x_authorization\": SEKRIT1 retry later",
                "error=\"x_authorization\": <redacted>" },
            { "quoted challenge parameter that ends as a header's name, then a key's line",
                "error=\"invalid_authorization\":\ntoken: SEKRIT1",
                "error=\"invalid_authorization\":<redacted> token: <redacted>" },
            // A value that ends in a name and the quote that closes it, as a key that lost its
            // opening quote, is read on from the name.
            { "a key that lost its opening quote, in a value",
                "\"token\": access_token\"=>\"SEKRIT1\"",
                "\"token\": <redacted>\"=>\"<redacted>\"" },
            { "a key that lost its opening quote, on the line after a key",
                "password:\r\n\tapi_key': 'SEKRIT1'", "password: <redacted>': '<redacted>'" },
            { "a name and an arrow in a value, as Ruby writes a hash",
                "error=\"invalid_token\": access_token=>\"ghp_16C7e42F292c6912E7710c8383\"",
                "error=\"invalid_token\": <redacted>\"<redacted>\"" },
            // On the line after a key's escaped line break, a name given a local URL names a value
            // of its own, as it does once the URL is a placeholder; a scheme word before a token
            // that starts with a sign names none there, though after a line break as it came it
            // stays a word of its own line.
            { "an escaped line break before a name given a local URL",
                "\"secret\":\\nAPI_URL=http://localhost:8080",
                "\"secret\":\\nAPI_URL=<local_url>:8080" },
            { "a line break before a scheme word and a sign", "password:\nBearer =SEKRIT1",
                "password:<redacted> Bearer <redacted>" },
            { "an escaped line break before a scheme word and a sign",
                "\"token\":\\nBearer =SEKRIT1", "\"token\":\\n<redacted> <redacted>" },
            { "quoted challenge parameter before a scheme word and a sign",
                "error=\"invalid_token\": Bearer =SEKRIT1; )",
                "error=\"invalid_token\": <redacted> <redacted>; )" },
            // Session cookies go, harmless cookies and attributes stay.
            { "session cookie", "Cookie: sessionid=SEKRIT1; theme=dark",
                "Cookie: sessionid=<redacted>; theme=dark" },
            // A backslash in a cookie's value is the value's own unless it escapes a quote or
            // white space in a string.
            { "cookie whose value is a Windows path",
                "Cookie: last_dir=C:\\Users\\bob\\Documents; theme=dark",
                "Cookie: last_dir=<redacted>; theme=dark" },
            { "cookie whose value is a backslash", "Cookie: a=\\; sid=SEKRIT1",
                "Cookie: a=<redacted>; sid=<redacted>" },
            { "cookie whose value is a file URL after a backslash",
                "Cookie: sid=\\file:///tmp/a; theme=dark", "Cookie: sid=<redacted>; theme=dark" },
            { "cookie whose value holds the placeholder of a file URL after a backslash",
                "Cookie: a=\\<file_url>://x; sid=SEKRIT1", "Cookie: a=<redacted>; sid=<redacted>" },
            { "session cookie after an empty pair", "Cookie: a=1;; sid=SEKRIT1",
                "Cookie: a=<redacted>;; sid=<redacted>" },
            { "session cookie after a folded date and a flag",
                "Set-Cookie: a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n\tSecure,; sid=SEKRIT1",
                "Set-Cookie: a=<redacted>; Expires=Thu, 01 Jan 1970 00:00:00 GMT Secure,; "
                "sid=<redacted>" },
            { "session cookie set", "Set-Cookie: session=SEKRIT1; Path=/; HttpOnly",
                "Set-Cookie: session=<redacted>; Path=/; HttpOnly" },
            { "folded cookie line in an HTTP head",
                "GET / HTTP/1.1\r\nCookie: theme=dark\r\n sessionid=SEKRIT1\r\nHost: x",
                "GET / HTTP/1.1 Cookie: theme=dark sessionid=<redacted> Host: x" },
            { "empty cookie header, then a folded line",
                "GET / HTTP/1.1\r\nCookie:\r\n\tsessionid=SEKRIT1\r\nHost: x",
                "GET / HTTP/1.1 Cookie: sessionid=<redacted> Host: x" },
            // A cookie's date holds blanks, so it ends at ";", not at its line's end: the pairs a
            // second scrub finds after it, once the first has folded the lines, are the pairs
            // the first takes. A folded line still goes on with the header's cookies.
            { "cookie date at a line's end, then a header with a parameter",
                "Set-Cookie: sid=SEKRIT1; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n"
                "Content-Type: text/html; charset=utf-8",
                "Set-Cookie: sid=<redacted>; Expires=Thu, 01 Jan 1970 00:00:00 GMT "
                "Content-Type: text/html; charset=<redacted>" },
            { "cookie date in another form, then a header with a parameter",
                "Set-Cookie: sid=SEKRIT1; expires=Thu Jan  1 00:00:00 1970\r\n"
                "Link: </a.css>; rel=preload",
                "Set-Cookie: sid=<redacted>; expires=Thu Jan 1 00:00:00 1970 "
                "Link: </a.css>; rel=<redacted>" },
            { "empty cookie date at a line's end, then a header with a parameter",
                "Set-Cookie: sid=; Expires=\r\nContent-Type: text/html; charset=utf-8",
                "Set-Cookie: sid=; Expires= Content-Type: text/html; charset=<redacted>" },
            { "cookie date, then a folded line with a cookie",
                "Set-Cookie: a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n sid=SEKRIT1; Path=/",
                "Set-Cookie: a=<redacted>; Expires=Thu, 01 Jan 1970 00:00:00 GMT sid=<redacted>; "
                "Path=/" },
            { "cookie date, then a line that starts with a separator",
                "Set-Cookie: a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT\n, sid=SEKRIT1",
                "Set-Cookie: a=<redacted>; Expires=Thu, 01 Jan 1970 00:00:00 GMT , "
                "sid=<redacted>" },
            { "cookie date, then a line that starts with a cookie",
                "Set-Cookie: a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT\nuser: bob; sid=SEKRIT1",
                "Set-Cookie: a=<redacted>; Expires=Thu, 01 Jan 1970 00:00:00 GMT user: bob; "
                "sid=<redacted>" },
            { "cookie after a date with its zone inside",
                "Set-Cookie: a=b; Expires=Thu Jan  1 00:00:00 UTC 1970; sid=SEKRIT1",
                "Set-Cookie: a=<redacted>; Expires=Thu Jan 1 00:00:00 UTC 1970; sid=<redacted>" },
            { "cookie date, then a folded header line with a cookie",
                "Set-Cookie: a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n Connection: "
                "keep-alive; sid=SEKRIT1",
                "Set-Cookie: a=<redacted>; Expires=Thu, 01 Jan 1970 00:00:00 GMT Connection: "
                "keep-alive; sid=<redacted>" },
            { "cookie date, then a folded line with an attribute and a cookie",
                "Set-Cookie: a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n\tSecure; sid=SEKRIT1",
                "Set-Cookie: a=<redacted>; Expires=Thu, 01 Jan 1970 00:00:00 GMT Secure; "
                "sid=<redacted>" },
            { "session cookie after a header on a date's line",
                "Set-Cookie: a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT Vary: Accept; "
                "sid=correcthorse",
                "Set-Cookie: a=<redacted>; Expires=Thu, 01 Jan 1970 00:00:00 GMT Vary: Accept; "
                "sid=<redacted>" },
            { "session cookie in JSON", "{\"Cookie\": \"PHPSESSID=SEKRIT1; lang=en\"}",
                "{\"Cookie\": \"PHPSESSID=<redacted>; lang=en\"}" },
            // The other names of passwords.
            { "passwd", "passwd=SEKRIT1 user=bob", "passwd=<redacted> user=bob" },
            { "pwd in a connection string", "Server=db;Uid=sa;Pwd=SEKRIT1;",
                "Server=db;Uid=sa;Pwd=<redacted>;" },
            { "a name ending in _PASS", "SMTP_PASS=SEKRIT1", "SMTP_PASS=<redacted>" },
            { "a quoted name ending in _PASS", "export DB_PASS='SEKRIT1'",
                "export DB_PASS='<redacted>'" },
            { "the working directory stays",
                "PWD=/srv/app\nOLDPWD=/srv\nrun --pwd=/srv/app -e HOST_PWD=/srv/app\nPWD=/srv/x=1",
                "PWD=/srv/app OLDPWD=/srv run --pwd=/srv/app -e HOST_PWD=/srv/app PWD=/srv/x=1" },
            { "a password in base64 named as PWD ends that starts with a slash",
                "MYSQL_PWD=/h2gwJJJ7mRSEKRIT1=\nredis-pwd: /Atn0tFxTMX/9Jqe+SEKRIT2",
                "MYSQL_PWD=<redacted> redis-pwd: <redacted>" },
            // A terse value that is a challenge's parameter takes nothing, so a second pass reads
            // the quote after it the same: the key its quoted word is.
            { "terse value that is a challenge's parameter", "token:error='key\": x",
                "token:error='key\": <redacted>" },
            // What an earlier pass left between a value's quotes stays as it is.
            { "a quoted value that a name inside it ran past", "_PASS=\"passwd:'\"\n\"",
                "_PASS=\"<redacted>\" \"" },
            // A quoted value keeps the quote that closes it when the value of a name inside it
            // runs on past that quote: a second scrub reads the same value between the same
            // quotes.
            { "a quoted value that holds a name and its quote", "key='token=\"'\"'",
                "key='<redacted>'\"'" },
            { "a quoted value that holds a header's name", "password='Authorization:='\nnext'",
                "password='<redacted>' next'" },
            { "an escaped quoted value that holds a name and its quote",
                "{\"msg\":\"key=\\\"token='\\\"'\\\" x\"}",
                "{\"msg\":\"key=\\\"<redacted>\\\"'\\\" x\"}" },
            // A URL after a terse key is its value, as after a spaced one, and "bearer" right
            // after a local URL's host starts a word: a second scrub reads the placeholders the
            // scrubber wrote for them the same, and one in the text as it came hides nothing.
            { "a terse key before a local URL", "passwd:http://127.0.0.1:8080/SEKRIT1",
                "passwd:<redacted>" },
            { "a terse key before a word run into a local URL", "key:ahttp://localhost/SEKRIT1",
                "key:<redacted>" },
            { "a terse key before a URL with its slashes escaped",
                "{\"msg\":\"passwd:https:\\/\\/example.com\\/SEKRIT1 next\"}",
                "{\"msg\":\"passwd:<redacted> next\"}" },
            { "a terse key before a placeholder", "passwd:<local_url>SEKRIT1",
                "passwd:<redacted>" },
            { "bearer run into a local host's name", "http://localhostbearer SEKRIT1x",
                "<local_url>bearer <redacted>" },
            { "bearer after a placeholder", "<local_url>Bearer SEKRIT1x",
                "<local_url>Bearer <redacted>" },
            // Placeholders in the text as it came: a run of them is one, and one before what a
            // second scrub cannot tell from more of its value ("bearer" and a sign, a name given
            // a URL) is a value like any other.
            { "placeholders run together before a line break",
                "Authorization:<redacted><redacted>\nnext", "Authorization:<redacted> next" },
            { "a quoted placeholder run at a line's end", "password=\"<redacted><redacted>\n=",
                "password=\"<redacted> =" },
            { "bearer and a sign after a placeholder", "key=<redacted>bearer =SEKRIT1",
                "key=<redacted> <redacted>" },
            { "a name's value run into bearer and a colon", "key=SMTP_PASSbearer:",
                "key=<redacted>bearer:" },
            { "bearer, an escaped line break and a sign after a placeholder",
                "key=<redacted>bearer\\n=SEKRIT1", "key=<redacted>\\n<redacted>" },
            { "bearer and a placeholder after a placeholder",
                "Authorization:<redacted>bearer <redacted>>SEKRIT1", "Authorization:<redacted>" },
            { "a name and a local URL after a placeholder", "token=<redacted>x=http://127.0.0.1/p",
                "token=<redacted>" },
            { "a name and a local URL's placeholder after a placeholder",
                "password=<redacted>SEKRIT1x=<local_url>", "password=<redacted>" },
            // What one scrub leaves, a second reads the same. A challenge's parameter at a value's
            // end stays with its quoted word, which keeps the key it is; a
            // quoted key after bearer that holds a home directory goes as the token, up to where
            // the scrubber ends the user's name; the scrubber's placeholders (a file URL's scheme
            // after the backslash of an escaped form feed, a URL's scheme after bearer) read as
            // what they stand for.
            { "a name given a challenge's parameter", "PWD=error=\"invalid_token\": 127.0.0.1&",
                "PWD=error=\"invalid_token\": <redacted>&" },
            { "a name given a challenge's parameter in a JSON string",
                "{\"msg\":\"PWD=error=\\\"invalid_token\\\": 127.0.0.1&\"}",
                "{\"msg\":\"PWD=error=\\\"invalid_token\\\": <redacted>&\"}" },
            { "a credential run into a name given a URL", "token: SEKRITB8RT68abc=defhttp://WG x",
                "token: <redacted> x" },
            { "a credential run into a name given a URL that holds a name",
                "password = SEKRITAB12x=file:///tmp/api_key = SEKRIT3",
                "password = <redacted> = <redacted>" },
            { "a credential on the next line run into a name given a URL",
                "{\"msg\":\"SMTP_PASS=\\nSEKRITB90G0Q06fi=le://}\"}",
                "{\"msg\":\"SMTP_PASS=\\n<redacted>}\"}" },
            { "a credential run into a challenge's parameter",
                "client_secret=SEKRIT1:error=\"invalid_token\": monkey: SEKRIT2",
                "client_secret=<redacted>error=\"invalid_token\": monkey: <redacted>" },
            { "a key given a challenge's parameter on the line after a scheme",
                "BEARER\r\naccess_token: realm=\"a\"", "BEARER access_token: realm=\"a\"" },
            { "a home directory in a key on the line after a scheme",
                "tokentype: Bearer\n  'pr/home/bobvate_key': 'SEKRIT1'",
                "tokentype: Bearer '<redacted> '<redacted>'" },
            { "a home directory and a sign after bearer", "bearer '/home/bob'=SEKRIT1",
                "bearer '<redacted>" },
            { "a constant given a local URL on the line after a scheme",
                "AUTH_SCHEME=Bearer\nAPI_URL=http://localhost:8080/x",
                "AUTH_SCHEME=Bearer API_URL=<local_url>:8080/x" },
            { "a value before an escaped form feed and file://", "password = SEKRIT1\\file:// next",
                "password = <redacted>\\<file_url>:// next" },
            { "a name given a file URL on the line after bearer", "bearer\n  hostname=file://\"+x",
                "bearer hostname=<file_url>://\"+x" },
            { "a value of backslashes", "token=\\\\\\ next", "token=<redacted> next" },
            { "a name given a URL after a placeholder",
                "password=<redacted>SEKRIT1x=https://h.example/p", "password=<redacted>" },
            // A quoted token that ends in a sign is no key of its own, whatever follows it.
            { "bearer before a quoted name with its sign", "bearer \"key=\"=SEKRIT1",
                "bearer \"<redacted>\"<redacted>" },
            { "bearer before an escaped quoted name with its sign",
                "{\"auth\":\"bearer \\\"key=\\\"=SEKRIT1\"}",
                "{\"auth\":\"bearer \\\"<redacted>\\\"<redacted>\"}" },
            { "bearer before a quoted padded token and a colon", "bearer \"dXNlcg==\": x",
                "bearer \"<redacted>\": x" },
            // A cookie without a name is its value alone, a session's when it is made as
            // credentials are; words, paths and URLs stay, and so do the cookies after them.
            { "cookie without a name", "Cookie: 4LZSxRQGSwa/vytERaG9x8IKOIO0NIBzBMA=; theme=dark; "
                "sid=SEKRIT1", "Cookie: <redacted>; theme=dark; sid=<redacted>" },
            { "cookie without a name after an empty credential header",
                "Authorization:\nCookie: Qv7KHB2V9TJ6aX3d",
                "Authorization:<redacted> Cookie: <redacted>" },
            { "cookie without a name after its sign", "Cookie: =Qv7KHB2V9TJ6aX3d",
                "Cookie: =<redacted>" },
            { "cookie of base64 and its padding", "Cookie: knnipv+zMYa5RyOBelvfKA==",
                "Cookie: <redacted>" },
            { "cookie without a name on the next line", "Cookie:\nQv7KHB2V9TJ6aX3d",
                "Cookie: <redacted>" },
            { "cookies without names, then a pair",
                "Cookie: Qv7KHB2V9TJ6aX3d Rz8LJC3W0UK7bY4e sid=SEKRIT1",
                "Cookie: <redacted> <redacted> sid=<redacted>" },
            { "cookie without a name before a colon", "Cookie: Qv7KHB2V9TJ6aX3d: expired",
                "Cookie: <redacted>: expired" },
            { "cookie without a name before a challenge's parameter",
                "Cookie: Qv7KHB2V9TJ6aX3d/error=\"invalid_token\"",
                "Cookie: <redacted>error=\"invalid_token\"" },
            // So is the first word of a cookie that is neither a pair nor such a token, signs
            // around it aside; nothing after it is read.
            { "cookie's first word after a colon", "Authorization:\nCookie: :Qv7KHB2V9TJ6aX3d",
                "Authorization:<redacted> Cookie: :<redacted>" },
            { "cookie's first word after empty quotes", "Cookie =\"\"Qv7KHB2V9TJ6aX3d",
                "Cookie =\"\"<redacted>" },
            { "cookie's first word after a sign", "Cookie: @Qv7KHB2V9TJ6aX3d",
                "Cookie: @<redacted>" },
            { "a word after an empty Cookie, then fields of a log line",
                "Cookie:\nok; elapsed=12ms; cache=hit", "Cookie: ok; elapsed=12ms; cache=hit" },
            { "a call given to a cookie in code", "var cookie = newSessionId2();",
                "var cookie = newSessionId2();" },
            { "a session's token after an empty Cookie, then fields of a log line",
                "Cookie:\nreqId7f3a9c2e; status=200; took=12ms",
                "Cookie: <redacted>; status=200; took=12ms" },
            { "a path given to a cookie", "Cookie: \"/srv/SessionV2Dump\"",
                "Cookie: \"/srv/SessionV2Dump\"" },
            { "a relative path given to a cookie in code", "cookie = ../srv/Session2Store",
                "cookie = ../srv/Session2Store" },
            // Keys under an empty credential header stay.
            { "YAML keys under an empty credential header",
                "authorization:\n  apiVersion: v1beta1\n  kind: Policy",
                "authorization:<redacted> apiVersion: v1beta1 kind: Policy" },
            { "cookie's first word before a brace", "Cookie: Qv7KHB2V9TJ6aX3d{",
                "Cookie: <redacted>{" },
            { "cookie's first word on the next line", "Cookie:\n:Qv7KHB2V9TJ6aX3d",
                "Cookie: :<redacted>" },
            { "a URL after Cookie", "Cookie: https://h.example/a/Qv7KHB2V9TJ6aX3d",
                "Cookie: https://h.example/a/Qv7KHB2V9TJ6aX3d" },
            { "a word in parentheses after Cookie", "Cookie: (none)", "Cookie: (none)" },
            { "a word after Cookie", "Cookie: none", "Cookie: none" },
            { "a short word with digits after Cookie", "Cookie:\n3rdParty cookies are blocked",
                "Cookie: 3rdParty cookies are blocked" },
            { "a path after Cookie", "Cookie: missing/tmp/brx-2r6pvT/cache.db",
                "Cookie: missing/tmp/brx-2r6pvT/cache.db" },
            { "a word after Cookie, then a pair", "Cookie: header\n  sessionid=abc",
                "Cookie: header sessionid=abc" },
            { "a name ending in passphrase", "ssh_passphrase: hunter2",
                "ssh_passphrase: <redacted>" },
            { "passphrase on the line after an empty credential header",
                "Authorization:\n  passphrase: SEKRIT1",
                "Authorization:<redacted> passphrase: <redacted>" },
            // Inside a quote that never closes, a quote of the other kind is the value's own.
            { "credential header's open quote before the other quote", "Authorization:\"'SEKRIT1",
                "Authorization:\"<redacted>" },
            { "credential header's open quote holding the other quote",
                "Authorization: \"abc'SEKRIT1", "Authorization: \"<redacted>" },
            { "credential header's open quote before the other quote and a blank",
                "Authorization: \"abc' SEKRIT1", "Authorization: \"<redacted>" },
            { "credential header's open quote before the end of a string in code",
                "{\"msg\": \"print('Authorization: ' + scheme)\"}",
                "{\"msg\": \"print('Authorization: '<redacted>\"}" },
            // The header written again in its value is read as its own too.
            { "credential header written again after an open quote",
                "authorization::'Authorization: token\nSEKRIT1", "authorization:<redacted>" },
            { "credential header written again before a quote",
                "Authorization: Authorization: status 'SEKRIT1", "Authorization: <redacted>" },
            { "credential header written again as a quoted value",
                "AUTHORIZATION:\"AUTHORIZATION:\"Authorization\":SEKRIT1",
                "AUTHORIZATION:\"<redacted>\"<redacted>\":<redacted>" },
            // A sign and a quote right after bearer hold its token.
            { "bearer, a sign and a quoted token", "bearer =\"SEKRIT1\" next",
                "bearer <redacted> next" },
            { "bearer, a sign and empty quotes", "BEARER =\"\"SEKRIT1", "BEARER <redacted>" },
            { "bearer, a sign and a quoted word run into a token", "bearer =\"api\"SEKRIT1",
                "bearer <redacted>" },
            { "a sign alone after bearer", "scheme = Bearer = x", "scheme = Bearer = x" },
            { "bearer, a sign and a quoted word run into bearer again",
                "bearer =\"x\"Bearer SEKRITabc123xyz", "bearer <redacted>Bearer <redacted>" },
            { "bearer, a sign and the scheme quoted", "bearer =\"Bearer \"SEKRITabc123xyz",
                "bearer =\"Bearer \"<redacted>" },
            // A challenge's parameter whose quotes run on into a credential is none.
            { "bearer, a challenge's empty parameter run into a token",
                "bearer realm=\"\"Qv7KHB2V9TJ6aX3d", "bearer <redacted>" },
            { "bearer alone on its line, a challenge's empty parameter run into a token",
                "Bearer\nerror=\"\"Qv7KHB2V9TJ6aX3d", "Bearer <redacted>" },
            { "bearer token run into a challenge's empty parameter and a token",
                "bearer 81548c45ad3beca964380276error=\"\"Qv7KHB2V9TJ6aX3d", "bearer <redacted>" },
            { "bearer, a challenge's empty parameter, a token and a drive's path",
                "Bearer realm=\"\"Qv7KHB2V9TJ6aX3dC:\\Users\\alice\\x",
                "Bearer <redacted>C:\\Users\\<user>\\x" },
            { "a challenge's parameter run into a word", "Bearer realm=\"api\"OAuth2Provider",
                "Bearer realm=\"api\"OAuth2Provider" },
            { "a challenge's parameter quoting a line break", "bearer realm=\"\n\"Qv7KHB2V9TJ6aX3d",
                "bearer realm=\" \"Qv7KHB2V9TJ6aX3d" },
            { "a challenge's parameter run into a URL", "Bearer realm=\"api\"https://h.example/x",
                "Bearer realm=\"api\"https://h.example/x" },
            { "a challenge's parameter run into bearer again",
                "Bearer error=\"invalid_token\"Bearer Qv7KHB2V9TJ6aX3d",
                "Bearer error=\"invalid_token\"Bearer <redacted>" },
            // After "=>", a symbol is a name unless it is made as a credential is.
            { "arrow before a symbol made as a credential",
                "invalid_token=>:ghp_X0rB7kMUdyF38algO7c6mT2fIlYGcATqqFbm",
                "invalid_token=>:<redacted>" },
            { "arrow before a symbol", ":password => :required", ":password => :required" },
        };
        for (const LeakForm& form : cases) {
            const std::string once = scrub_and_truncate_text(form.input, kMaxDetailChars);
            EXPECT_EQ(once, form.output) << form.name;
            EXPECT_EQ(scrub_and_truncate_text(once, kMaxDetailChars), once) << form.name;
        }
    }

    // A token right after "bearer" that ":" or a dash follows is still its credential when it is
    // made as one: a known service's prefix, letters mixed with digits, dotted parts, a long hex
    // or vowel-less run. It goes whole, and the word after the ":" stays.
    TEST(SecretRedactionTest, BearerTokenBeforeColonGoesWhole)
    {
        const std::vector<std::pair<std::string, std::string>> cases = {
            { "upstream rejected Bearer sk_test_abc: expired",
                "upstream rejected Bearer <redacted>: expired" },
            { "Bearer ghp_abcdefghijkl: expired", "Bearer <redacted>: expired" },
            { "Bearer app_token_v2: expired", "Bearer <redacted>: expired" },
            { "Bearer svc-account-7: expired", "Bearer <redacted>: expired" },
            { "Bearer my.jwt.here: expired", "Bearer <redacted>: expired" },
            { "bearer dragon_42: 401", "bearer <redacted>: 401" },
            { "Bearer abc123: expired", "Bearer <redacted>: expired" },
            { "Bearer deadbeefcafe: expired", "Bearer <redacted>: expired" },
            { "Bearer 0123456789ab: expired", "Bearer <redacted>: expired" },
            { "bearer hunter2:", "bearer <redacted>:" },
            { "rejected bearer hunter628989: expired", "rejected bearer <redacted>: expired" },
            { "rejected bearer fqxbhpjhlddfxd - retrying",
                "rejected bearer <redacted> - retrying" },
            // Letters drawn at random, vowels and all, read as no word does.
            { "rejected bearer dblatpdoqthhfy: expired", "rejected bearer <redacted>: expired" },
            { "bearer vzghvcwiqlcwxt - retrying", "bearer <redacted> - retrying" },
            { "Bearer Oltilydvhqeiyx, retrying", "Bearer <redacted>, retrying" },
            { "rejected bearer retaideozyiop: 401", "rejected bearer <redacted>: 401" },
            { "sending with bearer pswunrba (expired)",
                "sending with bearer <redacted> (expired)" },
            // Or only by their quadgrams, where no two words meet; compounds of words stay.
            { "sending with bearer lgehmyepn (expired)",
                "sending with bearer <redacted> (expired)" },
            { "I pasted Bearer mnepajakf into the client",
                "I pasted Bearer <redacted> into the client" },
            { "use bearer filesystem checks, bearer keepalive on, Bearer reauthenticate now",
                "use bearer filesystem checks, bearer keepalive on, Bearer reauthenticate now" },
            // Or as no English word is, though spelt like one, on the line or on the next; words
            // made of words, with a prefix or an ending, stay.
            { "sending with bearer meinzetc (expired)",
                "sending with bearer <redacted> (expired)" },
            { "Bearer\nMeinzetc next", "Bearer <redacted> next" },
            { "bearer misconfigured here, bearer tokenizer runs, the bearer sessionid stays",
                "bearer misconfigured here, bearer tokenizer runs, the bearer sessionid stays" },
            { "bearer sanitization failed, bearer validators ran, bearer keepalive: on",
                "bearer sanitization failed, bearer validators ran, bearer keepalive: on" },
            // A token that ends a string inside a string ends as one that ends a string does.
            { R"({"body":"{\"auth\":\"Bearer fwaaheda\"}"}))",
                R"({"body":"{\"auth\":\"Bearer <redacted>\"}"}))" },
            { R"(x \"Bearer Summer!isa\" y)", R"(x \"Bearer <redacted>\" y)" },
            { "sending with bearer Summer!eipi\" next", "sending with bearer <redacted>\" next" },
            // A token named as a setting's secret is, on the line of its "bearer"; its value goes
            // by the name's rule. On the next line it is a key, as it is once its value went.
            { "Bearer my_service_token: invalid", "Bearer <redacted>: <redacted>" },
            { "Bearer\nmy_service_token: invalid", "Bearer my_service_token: <redacted>" },
            { "Bearer log_level: debug", "Bearer log_level: debug" },
            { "Bearer my_service_token:\n,", "Bearer my_service_token: ," },
            { "auth failed for bearer nQwabopkGypmPmyuOydHrw: 401",
                "auth failed for bearer <redacted>: 401" },
            { "bearer HttpServletRequest: null", "bearer HttpServletRequest: null" },
            { "password:dblatpdoqthhfy", "password:<redacted>" },
            { "password:Xzzxneakgg.", "password:<redacted>" },
            // The signs passwords hold go with the token.
            { "token expired (bearer P@ss99) status=401",
                "token expired (bearer <redacted>) status=401" },
            { "using bearer aQMNNm!=cptT] ok", "using bearer <redacted>] ok" },
            { "retry with bearer Winter$Qp later", "retry with bearer <redacted> later" },
            // Words of prose that a sign joins stay, as does an address.
            { "bearer done!next step", "bearer done!next step" },
            { "bearer correct!horse!battery ok", "bearer <redacted> ok" },
            { "sending with bearer Summer!isa (expired), bearer Summer!eipi now",
                "sending with bearer <redacted> (expired), bearer <redacted> now" },
            // A second scheme word joined to a token brings a token of its own.
            { "bearer kubernetes:bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.dBjftJeZ4CVPmB92K27u",
                "bearer <redacted>:bearer <redacted>" },
            { "Bearer kubernetes=bearer hunter2", "Bearer <redacted>=bearer <redacted>" },
            { "bearer done!bearer\nhunter22", "bearer done!bearer <redacted>" },
            { "bearer =!bearer\nXk29fjQmpL0aZ7", "bearer =!bearer <redacted>" },
            { "bearer kubernetes.bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.dBjftJeZ4CVPmB92K27u",
                "bearer <redacted>.bearer <redacted>" },
            { R"(bearer <redacted>.bearer \"Xk29fjQmpL0aZ7\")",
                R"(bearer <redacted>.bearer \"<redacted>\")" },
            // But for a name's last word, and not where the second word takes no token.
            { "bearer xyz_bearer next", "bearer <redacted> next" },
            { "bearer note!bearer", "bearer note!bearer" },
            { "bearer aQMNNm.bearer", "bearer <redacted>.bearer" },
            { "bearer notevaluepassword=:bearer x", "bearer <redacted> <redacted>" },
            { "see bearer alice@example.com \"docs\"", "see bearer alice@example.com \"docs\"" },
            { "bearer NNm=bearer#e", "bearer <redacted>#e" },
            { "bearer dblatpdoqthhfy:bearer ghp_abcdefghijklmnopqrstuvwxyz0123456789",
                "bearer <redacted>:bearer <redacted>" },
            { "issued to bearer alice@example.com yesterday",
                "issued to bearer alice@example.com yesterday" },
            { "hdr = \"Bearer P@Ec\")", "hdr = \"Bearer <redacted>\")" },
            { "upload: Bearer\n9#CLThWuM#7~o: retrying", "upload: Bearer <redacted>: retrying" },
            // An id and a secret joined by ":", and made as credentials are, are one token.
            { "auth bearer HjiFf:UoUIQkS] retrying", "auth bearer <redacted>] retrying" },
            { "bearer app:9f8a7b6c5d4e3f2a1b0c ok", "bearer <redacted> ok" },
            // The same token on the line after the scheme word, folded or not.
            { "Authorization: Bearer\r\n hunter974246: ok", "Authorization: <redacted>" },
            { "Authorization: Basic\r\n\tdragon_42: ok", "Authorization: <redacted>" },
            { "auth scheme Bearer\nabc123: expired", "auth scheme Bearer <redacted>: expired" },
            { "Bearer\nvzghvcwiqlcwxt next", "Bearer <redacted> next" },
            // In the head of an HTTP message a folded line is the header's value, whatever it
            // reads as, unless it is a header line of its own.
            { "GET / HTTP/1.1\r\nAuthorization: Bearer\r\n correcthorse: ok\r\nHost: h\r\n",
                "GET / HTTP/1.1 Authorization: <redacted> Host: h" },
            { "Proxy-Authorization: Basic\r\n\tuser: pw\r\n", "Proxy-Authorization: <redacted>" },
            { "Authorization: Bearer\r\n Content-Length: 0\r\n",
                "Authorization: <redacted> Content-Length: 0" },
            // A line indented deeper than its header's goes on with its value, as folded lines do.
            { "Authorization: Bearer\n fjeleepeog:\nHost: h", "Authorization: <redacted> Host: h" },
            { "headers:\n  Authorization: Bearer\n  timeout: 30",
                "headers: Authorization: <redacted> timeout: 30" },
            { "Authorization: Bearer\n    at f (x.js:1:2)",
                "Authorization: <redacted> at f (x.js:1:2)" },
            { "GET / HTTP/2\r\nauthorization: bearer\r\n accept: */*\r\n",
                "GET / HTTP/2 authorization: <redacted> accept: */*" },
            { "Authorization: Bearer\ndblatpdoqthhfy:\nuser=bob",
                "Authorization: <redacted> user=bob" },
            { "Authorization: Bearer\r\n x-request-id: 4f\r\n",
                "Authorization: <redacted> x-request-id: 4f" },
            { "  Authorization: Bearer\n    note: run with RUST_BACKTRACE=1",
                "Authorization: <redacted> note: run with RUST_BACKTRACE=1" },
            // Names and prose stay.
            { "AUTH_SCHEME=Bearer\nLOG_LEVEL=debug", "AUTH_SCHEME=Bearer LOG_LEVEL=debug" },
            { "Bearer\nContent-Length: 0", "Bearer Content-Length: 0" },
            { "Bearer\nX-B3-TraceId: 5", "Bearer X-B3-TraceId: 5" },
            { "scheme Bearer\nlog.level.root=debug", "scheme Bearer log.level.root=debug" },
            { "the bearer token expired", "the bearer token expired" },
            { "bearer authentication failed: retrying", "bearer authentication failed: retrying" },
            { "refresh with bearer credentials: retrying",
                "refresh with bearer credentials: retrying" },
            { "bearer 12:00 retry, bearer timeout:30", "bearer 12:00 retry, bearer timeout:30" },
            { "scheme bearer\ntimeout:30", "scheme bearer timeout:30" },
            { "Bearer realm=\"x\"", "Bearer realm=\"x\"" },
        };
        for (const auto& [input, expected] : cases) {
            const std::string once = scrub_and_truncate_text(input, kMaxDetailChars);
            EXPECT_EQ(once, expected) << input;
            EXPECT_EQ(scrub_and_truncate_text(once, kMaxDetailChars), once) << input;
        }
    }

    // The generated table (secret_forms.h): every secret form, with every separator between its
    // parts, in every surrounding. No canary is left once scrubbed, and scrubbing again, as texts
    // are on their way out with their lines folded by then, changes nothing.
    TEST(SecretRedactionTest, GeneratedFormsLeaveNoCanaryAndScrubOnce)
    {
        const auto& table = test::generated_secret_texts();
        ASSERT_GT(table.size(), 3000u);
        for (const test::SecretText& text : table) {
            const std::string once = scrub_and_truncate_text(text.text, kMaxDetailChars);
            EXPECT_FALSE(test::leaks_canary(text, once)) << text.name << ": " << once;
            EXPECT_EQ(scrub_and_truncate_text(once, kMaxDetailChars), once) << text.name;
        }
    }

    // A text is read up to its end and not a byte past it, wherever it ends: every leak form and a
    // sample of the generated table cut at every length, and texts that end where a rule looks on
    // (a key at the end, a list's first dash, an open quote or block). Each cut is handed over as a
    // view of a buffer that holds exactly its bytes, which the address sanitizer guards, and as a
    // view of a buffer that goes on with a YAML list and a quote, which would change what a read
    // past the end decides.
    TEST(SecretRedactionTest, ReadsNothingPastTheTextsEnd)
    {
        std::vector<std::string> texts = { "password:\n", "password:\n  ", "password:\n  -",
            "db:\n  password:\r\n", "token: |\n", "api_key:\n- x\n", "Authorization:",
            "Authorization: Bearer\n", "bearer \"", "token=\"abc\\\\", "secret = '",
            "\\\"token\\\":\\\"a\\\\", "Cookie: session=", "pwd=/home/bob" };
        for (const LeakForm& form : leak_forms())
            texts.push_back(form.input);
        const auto& table = test::generated_secret_texts();
        for (std::size_t i = 0; i < table.size(); i += 53)
            texts.push_back(table[i].text);
        constexpr std::string_view kTail = "- x\n  - y\n\"'\\\"=:#";
        for (const std::string& text : texts) {
            for (std::size_t cut = 0; cut <= text.size(); ++cut) {
                const std::string_view part = std::string_view(text).substr(0, cut);
                const std::string expected = redact_secrets(std::string(part));
                const auto exact = std::make_unique<char[]>(std::max<std::size_t>(cut, 1));
                std::copy(part.begin(), part.end(), exact.get());
                EXPECT_EQ(redact_secrets(std::string_view(exact.get(), cut)), expected) << part;
                const std::string followed = std::string(part) + std::string(kTail);
                EXPECT_EQ(redact_secrets(std::string_view(followed).substr(0, cut)), expected)
                    << part;
            }
        }
    }

    // Texts without a secret keep their lines: no scheme word, empty value or header name takes
    // the next line, a challenge keeps its parameters, and scrubbing again changes nothing.
    TEST(SecretRedactionTest, OrdinaryTextsKeepTheirWords)
    {
        for (const test::OrdinaryText& text : test::ordinary_texts()) {
            const std::string once = scrub_and_truncate_text(text.text, kMaxDetailChars);
            for (const std::string& word : text.words)
                EXPECT_NE(once.find(" " + word), std::string::npos)
                    << text.name << ": " << word << " in " << once;
            EXPECT_EQ(scrub_and_truncate_text(once, kMaxDetailChars), once) << text.name;
        }
    }

    bool holds_secret(std::string_view text)
    {
        return text.find("SEKRIT") != std::string::npos;
    }

    // What LeakFormsStayHomeOnEveryPathOut sends: every leak form and a sample of the generated
    // table, its canaries all starting with "SEKRIT" as the leak forms' secrets do.
    std::vector<std::pair<std::string, std::string>> texts_for_every_path_out()
    {
        std::vector<std::pair<std::string, std::string>> texts;
        for (const LeakForm& form : leak_forms())
            texts.emplace_back(form.name, form.input);
        const auto& table = test::generated_secret_texts();
        // A prime stride, so the sample goes through forms, separators and surroundings alike.
        for (std::size_t i = 0; i < table.size(); i += 53)
            texts.emplace_back(table[i].name, table[i].text);
        return texts;
    }

    // Each form, and a sample of the generated table, goes out by every path: the event
    // constructor into the local store, an envelope built from a record an older shell stored
    // unscrubbed, feedback, the support bundle (report strings and log tails), and a support
    // report, kept in the queue by an endpoint that answers 500 while the request it refused is
    // read here.
    TEST(SecretRedactionTest, LeakFormsStayHomeOnEveryPathOut)
    {
        BRX_REQUIRE_SENTRY_SDK();
        test::LoopbackServer sentry;
        sentry.post(test::kEnvelopePath, [](const test::RecordedRequest&) {
            return test::ServerResponse { 500, {}, "{}" };
        });
        test::ScopedEnv dsn(std::string(kSentryDsnVariable), test::server_dsn(sentry));
        test::ScopedEnv environment(std::string(kSentryEnvironmentVariable), std::nullopt);
        auto reporter = SentryIssueReporter::from_env();
        ASSERT_TRUE(reporter);

        for (const auto& [form_name, text] : texts_for_every_path_out()) {
            SCOPED_TRACE(form_name);
            test::TempDir home("brx-leak");
            AppConfig config;
            config.vexmold_home = home.path();
            config.issue_reporting_opt_in = true;
            // Sending reads the consent from the settings file, as the shell keeps it.
            ASSERT_TRUE(save(config));

            append_event_best_effort(config,
                IssueEvent(100, IssueSeverity::Error, IssueEventKind::Crash { text, text }, text,
                    text, { { "tag", text } }, default_runtime_metadata(config),
                    { IssueBreadcrumb { 99, text } }, std::nullopt));
            const auto stored = read_file(event_store_path(config));
            ASSERT_TRUE(stored);
            EXPECT_FALSE(holds_secret(*stored)) << *stored;

            IssueEvent raw;
            raw.t_unix_seconds = 100;
            raw.message = text;
            raw.detail = text;
            raw.breadcrumbs = { IssueBreadcrumb { 99, text } };
            auto envelope = reporter->build_event_envelope_with_optional_attachment(raw);
            ASSERT_TRUE(envelope);
            EXPECT_FALSE(holds_secret(envelope->second)) << envelope->second;

            auto feedback = validate_feedback_for_send(true, UserFeedback { text, {}, {}, text });
            ASSERT_TRUE(feedback);
            auto feedback_envelope = build_feedback_envelope(*feedback);
            ASSERT_TRUE(feedback_envelope);
            EXPECT_FALSE(holds_secret(feedback_envelope->second)) << feedback_envelope->second;

            const fs::path logs = home.path() / "logs";
            ASSERT_TRUE(create_dir_all(logs));
            for (std::string_view name : diagnostics::kSupportBundleLogNames)
                ASSERT_TRUE(write_file(logs / name, "started\n" + text + "\nstopped\n"));
            const Json report = { { "detail", text }, { "list", Json::array({ text, "ok" }) } };
            auto bundle = diagnostics::build_scrubbed_support_bundle_bytes(report, logs);
            ASSERT_TRUE(bundle) << bundle.error();
            const auto entries = test::read_zip_entries(*bundle);
            EXPECT_EQ(entries.size(), diagnostics::kSupportBundleLogNames.size() + 1);
            for (const auto& entry : entries)
                EXPECT_FALSE(holds_secret(entry.content)) << entry.name << ": " << entry.content;

            SupportReportSource source;
            source.summary.app_version = "0.2.23";
            source.summary.services = { { "web", text } };
            source.summary.runtime_updates_status = text;
            source.summary.mir_beat_this_status = text;
            source.build_bundle = [&](const fs::path&) -> Result<std::string> { return *bundle; };
            SupportReportOptions options;
            options.now = [] { return std::uint64_t { 1000 }; };
            sentry.clear_requests();
            auto result = enqueue_and_try_send(config, source, options);
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(result->queued);
            const auto queue = read_file(support_report_queue_path(home.path()));
            ASSERT_TRUE(queue);
            EXPECT_FALSE(holds_secret(*queue)) << *queue;
            const auto requests = sentry.requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_FALSE(holds_secret(requests[0].body));
        }
    }

} // namespace
} // namespace brx
