/*
 * Exercises the issue event store, a file with one event per line under the data home, which
 * append_event_best_effort extends and load_recent_events reads back from oldest to newest.
 * Helpers turn a message into a fixed crash event and its compact JSON line, so each expected file
 * is built with the same writer the store uses. The cases pin down trimming to the newest 48 lines
 * and tolerance of blank, damaged, non-UTF-8 and cut-off lines. They also cover taking back an
 * append that the file system cut short, reading a store far over its size bound from its end, and
 * concurrent appends from several threads. Each case works in its own temporary home.
 */
#include "config/app_config.h"
#include "core/fs.h"
#include "core/process.h"
#include "issues/event_store.h"
#include "issues/sentry.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace brx {
namespace {

    AppConfig config_in(const std::filesystem::path& home)
    {
        AppConfig config;
        config.vexmold_home = home;
        return config;
    }

    // Every field except the message and the time is fixed, so two events' lines differ only by
    // message.
    IssueEvent event_named(const std::string& message, std::uint64_t t = 100)
    {
        RuntimeMetadata runtime { "0.2.23", std::nullopt, "linux", "x86_64",
            { { "beat_this", false } } };
        return IssueEvent(t, IssueSeverity::Error, IssueEventKind::Crash { "c", std::nullopt },
            message, std::nullopt, {}, runtime, {}, std::nullopt);
    }

    // One event's compact JSON without a line end; the store adds the line end itself.
    std::string line_of(const std::string& message)
    {
        return issue_event_to_compact_json(event_named(message));
    }

    // Lines of the events <prefix><first> ... <prefix><first + count - 1>.
    std::string lines(std::size_t count, const std::string& prefix, const std::string& end = "\n",
        std::size_t first = 0)
    {
        std::string out;
        // For example, lines(2, "ok") gives the lines of "ok0" and "ok1", and lines(47, "old",
        // "\n", 1) gives those of "old1" through "old47".
        for (std::size_t i = first; i < first + count; ++i)
            out += line_of(prefix + std::to_string(i)) + end;
        return out;
    }

    // Keeps load order, which these tests show runs from oldest to newest.
    std::vector<std::string> messages(const std::vector<IssueEvent>& events)
    {
        std::vector<std::string> out;
        for (const auto& e : events)
            out.push_back(e.message);
        return out;
    }

    TEST(EventStore, AppendCreatesDirectoryAndFile)
    {
        test::TempDir tmp;
        const AppConfig config = config_in(tmp / "data");
        // The store directory does not exist yet, and the append creates it. The newline in the
        // message is escaped, so the file holds exactly one line.
        append_event_best_effort(config, event_named("first\nline"));
        auto text = read_text_file(event_store_path(config));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, line_of("first\nline") + "\n");
        EXPECT_EQ(
            event_store_path(config), tmp / "data" / "issue-reporting" / "recent-events.jsonl");
    }

    struct AppendCase {
        const char* name;
        std::string before;
        // The file after one append of the event "new".
        std::string after;
    };

    TEST(EventStore, AppendAndTrim)
    {
        const std::string fresh = line_of("new") + "\n";
        // 48 old lines plus the new one pass the 48-line bound, so "old0" is dropped, leaving old1
        // to old47 and then the new line.
        const std::string trimmed = lines(47, "old", "\n", 1) + fresh;
        std::string crlf47 = lines(47, "old", "\r\n");
        std::string crlf48 = lines(48, "old", "\r\n");
        // 48 lines whose oldest holds invalid bytes; after the append, that oldest line is the one
        // trimmed away.
        std::string bad = "\xff\xfe broken\n" + lines(47, "old");
        // Appending below the bound leaves earlier bytes untouched, carriage returns and blank
        // lines included. Only a trim rewrites the file, and then with plain line feeds; a blank
        // line takes one of the 48 places.
        const std::vector<AppendCase> cases = {
            { "47 lines: appended, nothing rewritten", lines(47, "old"), lines(47, "old") + fresh },
            { "48 lines: the oldest goes", lines(48, "old"), trimmed },
            { "carriage returns stay until a trim", crlf47, crlf47 + fresh },
            { "a trim writes plain line feeds", crlf48, trimmed },
            { "a cut-off last line gets its own line end", "{\"t_unix_se",
                "{\"t_unix_se\n" + fresh },
            { "an invalid byte does not stop the trim", bad, lines(47, "old") + fresh },
            { "blank lines take places", std::string(48, '\n'), std::string(47, '\n') + fresh },
        };
        for (const auto& c : cases) {
            test::TempDir tmp;
            const AppConfig config = config_in(tmp.path());
            const auto path = event_store_path(config);
            ASSERT_TRUE(create_dir_all(path.parent_path()));
            ASSERT_TRUE(write_file(path, c.before));
            append_event_best_effort(config, event_named("new"));
            auto after = read_file(path);
            ASSERT_TRUE(after) << c.name;
            EXPECT_EQ(*after, c.after) << c.name;
            // Counting directory entries checks that the trim's temporary file was renamed over
            // the store or removed.
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& entry :
                std::filesystem::directory_iterator(path.parent_path()))
                ++entries;
            EXPECT_EQ(entries, 1u) << c.name << ": no temporary file stays behind";
        }
    }

    TEST(EventStore, LoadRecentEvents)
    {
        test::TempDir tmp;
        const AppConfig config = config_in(tmp.path());
        const auto path = event_store_path(config);
        // A missing file reads as no events, not as an error.
        EXPECT_TRUE(load_recent_events(config, 5).empty()) << "missing file";

        ASSERT_TRUE(create_dir_all(path.parent_path()));
        // The file holds "a", a blank line, "b" padded with spaces and ending in CRLF, a broken
        // line, and "c" followed by extra text. Only "a" and "b" read, so surrounding whitespace
        // is tolerated but trailing text rejects a line.
        ASSERT_TRUE(write_file(path,
            line_of("a") + "\n\n  " + line_of("b") + "  \r\n{broken\n" + line_of("c") + " x\n"));
        EXPECT_EQ(messages(load_recent_events(config, 1)), std::vector<std::string> { "b" })
            << "the newest readable event when the newest line is damaged";
        EXPECT_EQ(
            messages(load_recent_events(config, 12)), (std::vector<std::string> { "a", "b" }));
        // A limit of zero returns nothing even though events exist.
        EXPECT_TRUE(load_recent_events(config, 0).empty());

        ASSERT_TRUE(write_file(path, line_of("a") + "\n\xff\n" + line_of("b") + "\n"));
        EXPECT_EQ(messages(load_recent_events(config, 5)), (std::vector<std::string> { "a", "b" }))
            << "a line that is not UTF-8 is skipped on its own";
    }

    // A write cut short (a kill, a full disk) leaves the start of a line, possibly ending inside a
    // character. At every cut, the events around it still read, before and after the next append.
    TEST(EventStore, ATornLineHidesOnlyItself)
    {
        // The message has multi-byte characters, so some cuts end inside a UTF-8 sequence.
        const std::string torn = line_of("Grüße ✓ naïve");
        for (std::size_t cut = 1; cut < torn.size(); ++cut) {
            SCOPED_TRACE("cut after byte " + std::to_string(cut));
            test::TempDir tmp;
            const AppConfig config = config_in(tmp.path());
            const auto path = event_store_path(config);
            ASSERT_TRUE(create_dir_all(path.parent_path()));
            // Two whole lines, then the torn prefix without a line end.
            ASSERT_TRUE(write_file(path, lines(2, "ok") + torn.substr(0, cut)));
            EXPECT_EQ(messages(load_recent_events(config, 12)),
                (std::vector<std::string> { "ok0", "ok1" }));
            // The append must begin a new line after the fragment; joined to the torn text, the
            // new event would not read.
            append_event_best_effort(config, event_named("after"));
            EXPECT_EQ(messages(load_recent_events(config, 12)),
                (std::vector<std::string> { "ok0", "ok1", "after" }));
            EXPECT_EQ(
                messages(load_recent_events(config, 1)), std::vector<std::string> { "after" });
        }
    }

    // An append that the file system cuts short (here a file size limit in a child process, which
    // fails the write the way a full disk does) is taken back whole: the store is as it was, and
    // the next append lands on a clean line.
    TEST(EventStore, AnAppendCutShortIsTakenBack)
    {
        // Bytes of room left under the child's file size limit, from none to enough for part of an
        // event line.
        for (const char* room : { "0", "1", "7", "150" }) {
            SCOPED_TRACE(std::string(room) + " bytes of room");
            test::TempDir tmp;
            const AppConfig config = config_in(tmp.path());
            const auto path = event_store_path(config);
            ASSERT_TRUE(create_dir_all(path.parent_path()));
            const std::string before = lines(3, "ok");
            ASSERT_TRUE(write_file(path, before));

            // The limit is set in a child process so it cannot touch this process. The child runs
            // the append and must still exit successfully.
            auto run = run_and_capture(
                { BRX_STORE_CHILD, "append-past-size-limit", tmp.path().string(), room });
            ASSERT_TRUE(run) << run.error();
            ASSERT_TRUE(run->status.success()) << run->status.text() << run->stderr_text;
            // The partial bytes are gone, and the file is exactly as it was before the failed
            // append.
            EXPECT_EQ(read_file(path).value(), before);

            append_event_best_effort(config, event_named("after"));
            EXPECT_EQ(read_file(path).value(), before + line_of("after") + "\n");
        }
    }

    // A store that grew past the bound its readers keep to (one damaged line of 17 MiB, or trims
    // that failed on a full disk while appends went on) is read from its end: loads answer the
    // newest events and the id of the last one, and the next append trims the store back to its
    // newest lines.
    TEST(EventStore, AStoreOverItsReadBoundIsReadFromItsEndAndTrimmedBack)
    {
        // 17 MiB plus 123 bytes, past the store's read bound.
        const std::size_t over = (17u << 20) + 123;
        std::string many_events;
        // Adds whole event lines until the text reaches that size, so the store holds only valid
        // lines but is oversized.
        for (std::size_t i = 0; many_events.size() < over; ++i)
            many_events += line_of("kept" + std::to_string(i)) + "\n";
        struct Case {
            const char* name;
            std::string before;
            std::size_t appends;
            // Readable events after the appends.
            std::size_t readable;
        };
        // A damaged line between events is pushed out within 60 appends, leaving the full bound of
        // readable events. With a huge unterminated last line, a single append leaves only itself
        // readable.
        const std::vector<Case> cases = {
            { "a damaged line between events", lines(5, "old") + std::string(over, 'x') + "\n", 60,
                kMaxStoredEventLines },
            { "a damaged last line without its end", lines(5, "old") + std::string(over, '{'), 1,
                1 },
            { "events only", many_events, 3, kMaxStoredEventLines },
        };
        // A 32-character id padded on the left with 'a'; id_of(7) is 31 'a's followed by "7".
        auto id_of = [](std::size_t i) {
            std::string id = std::to_string(i);
            return std::string(32 - id.size(), 'a') + id;
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            test::TempDir tmp;
            const AppConfig config = config_in(tmp.path());
            const auto path = event_store_path(config);
            ASSERT_TRUE(create_dir_all(path.parent_path()));
            ASSERT_TRUE(write_file(path, c.before));

            for (std::size_t i = 0; i < c.appends; ++i) {
                const std::string name = "new" + std::to_string(i);
                append_event_best_effort(config, event_named(name), id_of(i));
                // After each append the newest event and its id read back, even while the store is
                // still oversized.
                EXPECT_EQ(
                    messages(load_recent_events(config, 1)), std::vector<std::string> { name });
                EXPECT_EQ(last_event_id_hex(config), id_of(i)) << name;
            }
            // Once trimmed, the store is far below its former size.
            EXPECT_LT(std::filesystem::file_size(path), 64u * 1024u)
                << "trimmed back to its newest lines";
            const auto readable = messages(load_recent_events(config, 100));
            ASSERT_EQ(readable.size(), c.readable);
            EXPECT_EQ(readable.back(), "new" + std::to_string(c.appends - 1));
            // The trim's temporary file, at the store path plus ".tmp", must not remain.
            EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
        }
    }

    TEST(EventStore, ConcurrentAppendsLoseNothing)
    {
        test::TempDir tmp;
        const AppConfig config = config_in(tmp.path());
        std::vector<std::thread> threads;
        // Four threads each append 12 events, 48 in all, which is exactly the line bound, so any
        // lost append shows as a missing name.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 12; ++i)
                    append_event_best_effort(
                        config, event_named("t" + std::to_string(t) + "-" + std::to_string(i)));
            });
        }
        for (auto& thread : threads)
            thread.join();
        const auto events = load_recent_events(config, 100);
        const auto names = messages(events);
        // A set of size 48 shows that every distinct message survived.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 48u);

        // One more round pushes exactly the oldest ones out, again without losing a newer one.
        for (int i = 0; i < 10; ++i)
            append_event_best_effort(config, event_named("late" + std::to_string(i)));
        const auto after = messages(load_recent_events(config, 100));
        // Ten more appends drop the ten oldest, keeping 48 lines with "late9" last.
        ASSERT_EQ(after.size(), 48u);
        EXPECT_EQ(after.back(), "late9");
    }

} // namespace
} // namespace brx
