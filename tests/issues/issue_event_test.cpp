/*
 * Checks IssueEvent end to end. The constructor scrubs paths and cuts texts and breadcrumbs to
 * fixed limits, issue_event_to_compact_json writes one line with keys in a fixed order, and
 * parse_issue_event reads an event back from either an object or an array form. Writing, reading
 * and writing again must give the same bytes for a varied set of events. The reader cases list
 * which unusual inputs are accepted and what each rejected one reports, and reading keeps texts as
 * written.
 */
#include "core/text.h"
#include "issues/issue_event.h"
#include "issues/scrubber.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace brx {
namespace {

    // Runtime metadata with no payload version and one unavailable backend, shared by most events
    // here.
    RuntimeMetadata sample_runtime()
    {
        RuntimeMetadata r;
        r.shell_version = "0.2.23";
        r.payload_version = std::nullopt;
        r.platform = "linux";
        r.arch = "x86_64";
        r.backend_available = { { "beat_this", false } };
        return r;
    }

    // A crash event at time 1000 whose tags, breadcrumbs and message the caller may vary.
    IssueEvent crash_event(std::map<std::string, std::string> tags = {},
        std::vector<IssueBreadcrumb> crumbs = {},
        std::string message = "Desktop command 'play' failed.")
    {
        return IssueEvent(1000, IssueSeverity::Error,
            IssueEventKind::Crash { "audio_engine", std::nullopt }, std::move(message),
            std::nullopt, std::move(tags), sample_runtime(), std::move(crumbs), std::nullopt);
    }

    std::string letters(std::size_t n)
    {
        return std::string(n, 'x');
    }

    // Tags are given as component then action but written action first, and the backend entries
    // also come out sorted. Absent values are written as null, and no kpis key appears when the
    // event has none.
    TEST(IssueEvent, WritesKeysInDeclaredOrderWithNullsAndSortedMaps)
    {
        RuntimeMetadata runtime = sample_runtime();
        runtime.backend_available["allin1"] = true;
        const IssueEvent event = IssueEvent(1000, IssueSeverity::Error,
            IssueEventKind::Crash { "audio_engine", std::nullopt },
            "Desktop command 'play' failed.", std::nullopt,
            { { "component", "audio_engine" }, { "action", "play" } }, runtime, {}, std::nullopt);
        EXPECT_EQ(issue_event_to_compact_json(event),
            R"({"t_unix_seconds":1000,"severity":"error","kind":{"type":"crash","component":"audio_engine","code":null},)"
            R"("message":"Desktop command 'play' failed.","detail":null,"tags":{"action":"play","component":"audio_engine"},)"
            R"("runtime":{"shell_version":"0.2.23","payload_version":null,"platform":"linux","arch":"x86_64",)"
            R"("backend_available":{"allin1":true,"beat_this":false}},"breadcrumbs":[]})");
    }

    TEST(IssueEvent, ConstructorScrubsAndCutsEveryText)
    {
        // Breadcrumbs: more than 24 keep the last 24, in order.
        std::vector<IssueBreadcrumb> crumbs;
        // 25 crumbs timed 0 to 24. The first is dropped, so the front is timed 1, and the path in
        // each message becomes "<path>".
        for (std::uint64_t i = 0; i < 25; ++i)
            crumbs.push_back({ i, "crumb " + std::to_string(i) + " /Users/alice/x" });
        const IssueEvent many = crash_event({}, crumbs);
        ASSERT_EQ(many.breadcrumbs.size(), 24u);
        EXPECT_EQ(many.breadcrumbs.front().t_unix_seconds, 1u);
        EXPECT_EQ(many.breadcrumbs.back().message, "crumb 24 <path>");
        // With exactly 24 crumbs, nothing is dropped.
        crumbs.pop_back();
        EXPECT_EQ(crash_event({}, crumbs).breadcrumbs.size(), 24u);

        // Tag keys stay whole; tag values are cut at 120.
        const IssueEvent tagged = crash_event({ { letters(121), letters(121) } });
        ASSERT_EQ(tagged.tags.size(), 1u);
        EXPECT_EQ(tagged.tags.begin()->first, letters(121));
        // The cut keeps 120 characters and appends the truncation marker.
        EXPECT_EQ(tagged.tags.begin()->second, letters(120) + std::string(kTruncationMarker));

        // The message limit is 2000.
        EXPECT_EQ(crash_event({}, {}, letters(2000)).message, letters(2000));
        EXPECT_EQ(crash_event({}, {}, letters(2001)).message,
            letters(2000) + std::string(kTruncationMarker));

        // Detail (8000) and the kind's texts (120) are scrubbed too; numbers stay.
        const IssueEvent service(5, IssueSeverity::Warning,
            IssueEventKind::ServiceFailure { "web " + letters(130), -9, true }, "m",
            "at /home/bob/app " + letters(8001), {}, sample_runtime(), {}, std::nullopt);
        const auto& kind = std::get<IssueEventKind::ServiceFailure>(service.kind.value);
        // Lengths are counted with count_scalars, so the marker adds kTruncationMarkerScalars to
        // the limit.
        EXPECT_EQ(count_scalars(kind.service), 120u + kTruncationMarkerScalars);
        EXPECT_EQ(kind.exit_code, -9);
        EXPECT_TRUE(kind.was_busy);
        ASSERT_TRUE(service.detail);
        EXPECT_TRUE(service.detail->starts_with("at <path> xxx"));
        EXPECT_EQ(count_scalars(*service.detail), 8000u + kTruncationMarkerScalars);
    }

    // Covers every kind and severity, escaped newlines and quotes, non-ASCII text, the extreme
    // time UINT64_MAX and exit code INT32_MIN, and kpis both filled and default.
    std::vector<IssueEvent> varied_events()
    {
        DesktopKpis kpis;
        kpis.startup_attempts = 3;
        kpis.last_startup_failed_stage = "start_all";
        kpis.last_health_wait_ms = 1234;
        kpis.last_updated_unix_seconds = 1700000000;
        RuntimeMetadata with_payload = sample_runtime();
        with_payload.payload_version = "1.4.0";
        return {
            crash_event({ { "component", "audio_engine" }, { "action", "play" } }),
            IssueEvent(1, IssueSeverity::Debug,
                IssueEventKind::StartupFailure { "prepare_runtime", "E1" }, "line\nbreak \"q\"",
                "d\u00e9tail \U0001F600", {}, with_payload, { { 7, "earlier" }, { 8, "later" } },
                kpis),
            IssueEvent(2, IssueSeverity::Info,
                IssueEventKind::ServiceFailure { "web", std::nullopt, false }, "m", std::nullopt,
                {}, sample_runtime(), {}, std::nullopt),
            IssueEvent(3, IssueSeverity::Warning,
                IssueEventKind::UpdateFailure { "runtime_updater", std::nullopt }, "m",
                std::nullopt, { { "k", "v" } }, sample_runtime(), {}, DesktopKpis {}),
            IssueEvent(UINT64_MAX, IssueSeverity::Fatal,
                IssueEventKind::ManualSupportReport { "r-1" }, "m", "x", {}, sample_runtime(), {},
                std::nullopt),
            IssueEvent(4, IssueSeverity::Error,
                IssueEventKind::ServiceFailure { "analysis", INT32_MIN, true }, "m", std::nullopt,
                {}, sample_runtime(), {}, std::nullopt),
        };
    }

    // The parsed event must equal the original, and writing it again must repeat the first bytes
    // exactly.
    TEST(IssueEvent, WriteReadWriteIsByteIdentical)
    {
        for (const IssueEvent& event : varied_events()) {
            const std::string first = issue_event_to_compact_json(event);
            auto read = parse_issue_event(first);
            ASSERT_TRUE(read) << read.error() << "\n" << first;
            EXPECT_EQ(*read, event);
            EXPECT_EQ(issue_event_to_compact_json(*read), first);
            // The newline inside one message is escaped, so each event stays on one line.
            EXPECT_EQ(first.find('\n'), std::string::npos) << "one event, one line";
        }
    }

    struct ReadCase {
        const char* name;
        std::string json;
        // Empty: the text reads; otherwise a part of the expected error.
        std::string error;
    };

    // A runtime object with every required key and no backends.
    const std::string kRuntime
        = R"({"shell_version":"0.2.23","payload_version":null,"platform":"linux","arch":"x86_64","backend_available":{}})";

    // Builds a full event object around the given kind and severity. The extra text goes before
    // the closing brace, so it can add or repeat keys.
    std::string event_with(
        std::string kind, std::string severity = "\"error\"", std::string extra = "")
    {
        return R"({"t_unix_seconds":1,"severity":)" + severity + R"(,"kind":)" + kind
            + R"(,"message":"m","detail":null,"tags":{},"runtime":)" + kRuntime
            + R"(,"breadcrumbs":[])" + extra + "}";
    }

    const std::string kCrash = R"({"type":"crash","component":"c","code":null})";

    // Replaces only the first match; a missing pattern fails the calling test, so an unchanged
    // text cannot pass unnoticed.
    std::string replaced(std::string text, std::string_view from, std::string_view to)
    {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        return text;
    }

    TEST(IssueEvent, ReaderCases)
    {
        // The accepted rows show that the reader ignores unknown keys, takes the type anywhere in
        // the kind, and allows a missing code, detail or kpis. They also show it reads the kind
        // and the whole event as arrays. A repeated tag key is accepted, but a repeated event or
        // kind key is an error, and the array form needs exactly nine values.
        const std::vector<ReadCase> cases = {
            { "plain event", event_with(kCrash), "" },
            { "type anywhere, extra kind key dropped",
                event_with(R"({"component":"c","extra":1,"type":"crash"})"), "" },
            { "optional code missing", event_with(R"({"type":"update_failure","component":"u"})"),
                "" },
            { "kind as array", event_with(R"(["service_failure","web",-3,true])"), "" },
            { "kpis null", event_with(kCrash, "\"error\"", R"(,"kpis":null)"), "" },
            { "unknown event key ignored", event_with(kCrash, "\"error\"", R"(,"note":"x")"), "" },
            { "repeated tag key keeps the last",
                R"({"t_unix_seconds":1,"severity":"error","kind":)" + kCrash
                    + R"(,"message":"m","tags":{"a":"1","a":"2"},"runtime":)" + kRuntime
                    + R"(,"breadcrumbs":[]})",
                "" },
            { "event as array of nine values",
                R"([1,"info",)" + kCrash + R"(,"m",null,{},)" + kRuntime
                    + R"(,[[5,"crumb"]],null])",
                "" },
            { "crash without component", event_with(R"({"type":"crash","code":null})"),
                "missing field `component`" },
            { "kind without type", event_with(R"({"component":"c"})"), "missing field `type`" },
            { "unknown kind", event_with(R"({"type":"explosion"})"),
                "unknown variant `explosion`" },
            { "capitalised severity", event_with(kCrash, "\"Error\""), "unknown variant `Error`" },
            { "severity not a text", event_with(kCrash, "3"), "invalid type" },
            { "negative time", R"({"t_unix_seconds":-1})", "out of range" },
            { "time beyond 64 bits", R"({"t_unix_seconds":18446744073709551616})", "invalid type" },
            { "exit code beyond 32 bits",
                event_with(
                    R"({"type":"service_failure","service":"w","exit_code":2147483648,"was_busy":false})"),
                "out of range" },
            { "service failure without was_busy",
                event_with(R"({"type":"service_failure","service":"w"})"),
                "missing field `was_busy`" },
            { "message missing",
                R"({"t_unix_seconds":1,"severity":"error","kind":)" + kCrash
                    + R"(,"tags":{},"runtime":)" + kRuntime + R"(,"breadcrumbs":[]})",
                "missing field `message`" },
            { "runtime without arch", replaced(event_with(kCrash), R"(,"arch":"x86_64")", ""),
                "missing field `arch`" },
            { "tag value not a text",
                replaced(event_with(kCrash), R"("tags":{})", R"("tags":{"a":1})"),
                "expected a string" },
            { "breadcrumb without message",
                replaced(event_with(kCrash), R"("breadcrumbs":[])",
                    R"("breadcrumbs":[{"t_unix_seconds":1}])"),
                "missing field `message`" },
            { "key twice in the event", event_with(kCrash, "\"error\"", R"(,"message":"again")"),
                "duplicate key `message`" },
            { "key twice in the kind",
                event_with(R"({"type":"crash","component":"a","component":"b"})"),
                "duplicate key `component`" },
            { "array of eight values",
                R"([1,"info",)" + kCrash + R"(,"m",null,{},)" + kRuntime + R"(,[]])",
                "invalid length 8" },
            { "text after the object", event_with(kCrash) + " x", "trailing characters" },
            { "broken JSON", R"({"t_unix_seconds":)", "EOF" },
        };
        // An empty expected error means the text must parse; otherwise parsing must fail with that
        // fragment somewhere in its error.
        for (const auto& c : cases) {
            auto result = parse_issue_event(c.json);
            if (c.error.empty()) {
                EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
            } else {
                ASSERT_FALSE(result) << c.name;
                EXPECT_NE(result.error().find(c.error), std::string::npos)
                    << c.name << ": " << result.error();
            }
        }

        // These lookups use positions in the table, so reordering its rows changes what is checked
        // here.
        auto repeated = parse_issue_event(cases[6].json);
        ASSERT_TRUE(repeated);
        // The later of the two "a" values wins.
        EXPECT_EQ(repeated->tags.at("a"), "2");
        auto array_form = parse_issue_event(cases[7].json);
        ASSERT_TRUE(array_form);
        ASSERT_EQ(array_form->breadcrumbs.size(), 1u);
        // In the array form a breadcrumb is itself an array of time and message.
        EXPECT_EQ(array_form->breadcrumbs[0].message, "crumb");
        EXPECT_EQ(array_form->severity, IssueSeverity::Info);
        auto from_array_kind = parse_issue_event(cases[3].json);
        ASSERT_TRUE(from_array_kind);
        EXPECT_EQ(from_array_kind->kind,
            IssueEventKind(IssueEventKind::ServiceFailure { "web", -3, true }));
    }

    // A path that the constructor would scrub comes back word for word, so reading does not apply
    // the constructor's scrubbing.
    TEST(IssueEvent, ReadingNeverScrubs)
    {
        auto read = parse_issue_event(
            replaced(event_with(kCrash), R"("message":"m")", R"("message":"/Users/alice/secret")"));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->message, "/Users/alice/secret");
    }

} // namespace
} // namespace brx
