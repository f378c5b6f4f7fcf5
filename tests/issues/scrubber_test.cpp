#include "core/text.h"
#include "issues/scrubber.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace brx {
namespace {

    struct ScrubCase {
        const char* name;
        std::string input;
        std::size_t limit;
        std::string expected;
    };

    std::string repeat(std::string_view part, std::size_t times)
    {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out.append(part);
        return out;
    }

    const std::string kMarker(kTruncationMarker);

    TEST(Scrubber, EdgeCases)
    {
        const std::vector<ScrubCase> cases = {
            { "limit zero", "anything at all", 0, "" },
            { "empty input", "", 10, "" },
            { "only white space", " \t\n\u00a0\u3000 ", 10, "" },
            { "white space collapses", "  a \t\n b\u2003c\u202f\u205fd  ", 100, "a b c d" },
            { "lone slash", "/", 10, "/" },
            { "absolute path", "/a", 10, "<path>" },
            { "drive letter alone", "C:", 10, "C:" },
            { "drive with backslash", "C:\\", 10, "<path>" },
            { "drive with slash", "d:/music/x.wav", 100, "<path>" },
            { "local url with port", "http://127.0.0.1:8781/health", 100,
                "<local_url>:8781/health" },
            { "local url inside a word", "xhttp://localhost:3001/a", 100, "x<local_url>:3001/a" },
            { "every local url", "https://localhost/a https://127.0.0.1/b http://localhost", 100,
                "<local_url>/a <local_url>/b <local_url>" },
            { "file url below home", "file:///Users/alice/Music/a.wav", 100,
                "<file_url>:///<path>" },
            { "path with a blank", "/Users/alice/My Documents/x.wav", 100,
                "<path> Documents/x.wav" },
            { "home name without later slash keeps the sentence",
                "open /Users/alice failed: disk full", 100, "open <path> failed: disk full" },
            { "linux home name at the end", "cwd is /home/bob", 100, "cwd is <path>" },
            { "home inside a word", "home=/home/bob/x", 100, "home=/home/<user>/x" },
            { "second home path in one word", "a=/Users/al/Users/zed/x", 100,
                "a=/Users/<user>/Users/<user>/x" },
            { "two home paths in a sentence", "f=/Users/alice and=/home/bob/x", 100,
                "f=/Users/<user> and=/home/<user>/x" },
            { "empty user name", "p=/Users//x", 100, "p=/Users/<user>/x" },
            { "windows home", "C:\\Users\\Bob Smith\\Music", 100, "<path>" },
            { "windows home without separator drops the rest", "at C:\\Users\\bob now", 100,
                "at <path>" },
            { "escaped windows home", "p=\\\\Users\\\\bob\\\\file", 100,
                "p=\\\\Users\\\\<user>\\\\file" },
            { "jam value", "loading jam=\"My Song\" now", 100, "loading jam=\"<redacted>\" now" },
            { "every jam value", "jam=\"A\" and jam=\"B\" then jam='C' jam:'D'", 100,
                "jam=\"<redacted>\" and jam=\"<redacted>\" then jam='<redacted>' "
                "jam:'<redacted>'" },
            { "jam markers with a blank", "jam: \"x y\" jam: 'z'", 100,
                "jam: \"<redacted>\" jam: '<redacted>'" },
            { "jam without closing quote", "jam=\"abc", 100, "jam=\"abc" },
            { "jam with empty value", "jam=\"\"", 100, "jam=\"<redacted>\"" },
            { "credentials and signature of a url",
                "GET https://user:secret@cdn.example.com/a.tar?X-Amz-Signature=abc&x=1 failed", 100,
                "GET https://cdn.example.com/a.tar failed" },
            { "credentials of a local url", "http://admin:pw@127.0.0.1:8781/api?token=1", 100,
                "<local_url>:8781/api" },
            { "quoted url", "url=\"https://h.example/p?sig=1\"", 100,
                "url=\"https://h.example/p\"" },
            { "query with fragment", "https://h.example/p?a=1#frag", 100, "https://h.example/p" },
            { "url nested in a url", "file://https://u:pw@h/x?t=1", 100,
                "<file_url>://https://h/x" },
            { "fragment without query stays", "https://example.com/a#b", 100,
                "https://example.com/a#b" },
            { "credentials of urls nested before a query", "ab://u:p@cd://v:q@h/x?t=1 ok", 100,
                "ab://cd://h/x ok" },
            { "query of a url, then another url", "https://h/x?t=1 https://u:p@g/y?s=2#f", 100,
                "https://h/x https://g/y" },
            { "jam marker, line break after the colon", "jam:\n\"x y\" jam:\u3000'z'", 100,
                "jam: \"<redacted>\" jam: '<redacted>'" },
            { "jam value holding a path", "jam=\"/home/bob/My Song\" ok", 100,
                "jam=\"<redacted>\" ok" },
            { "limit reached exactly", repeat("a", 120), 120, repeat("a", 120) },
            { "limit exceeded by one", repeat("a", 121), 120, repeat("a", 120) + kMarker },
            { "replacements count", "/x /y", 8, "<path> <" + kMarker },
            { "astral characters count once", repeat("\U0001F600", 5), 3,
                repeat("\U0001F600", 3) + kMarker },
            { "invalid bytes become replacement characters",
                "a\xff"
                "b",
                10,
                "a\uFFFD"
                "b" },
        };
        for (const auto& c : cases) {
            EXPECT_EQ(scrub_and_truncate_text(c.input, c.limit), c.expected) << c.name;
        }
    }

    TEST(Scrubber, RedactBetweenPrefixAndSeparatorDropsRestWithoutSeparator)
    {
        EXPECT_EQ(redact_between_prefix_and_sep("a /Users/x and more", "/Users/", "/"),
            "a /Users/<user>");
        EXPECT_EQ(redact_between_prefix_and_sep(
                      "a /Users/x and more", "/Users/", "/", UnterminatedUserName::EndAtWhitespace),
            "a /Users/<user> and more");
        EXPECT_EQ(
            redact_between_prefix_and_sep("no prefix here", "/Users/", "/"), "no prefix here");
    }

    // Random text built from the fragments the scrubber reacts to. Whatever the mix, the output is
    // valid UTF-8, never longer than the limit plus the marker, and carries none of the planted
    // secrets.
    TEST(Scrubber, PropertiesOnRandomText)
    {
        const std::vector<std::string> fragments = {
            "a",
            "b",
            "Z",
            "=",
            ":",
            "/",
            "\\",
            "?",
            "@",
            "#",
            "\"",
            "'",
            " ",
            "  ",
            "\t",
            "\n",
            "\u00a0",
            "\u3000",
            "\u00e9",
            "\u4e2d",
            "\U0001F600",
            "/Users/",
            "/home/",
            "C:\\",
            "C:\\Users\\",
            "\\\\Users\\\\",
            "file://",
            "http://127.0.0.1",
            "http://localhost:8781/x",
            "https://",
            ":///",
            "\xff",
            "\xe2\x80",
            "\xf0\x9f",
            "/Users/zedsecret",
            "/home/zedsecret/d",
            "https://u:passsecret@h.example/x?sig=toksecret#f",
            " jam=\"jamsecret\"",
            " jam: 'jamsecret'",
        };
        std::mt19937 rng(20261213);
        std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
        std::uniform_int_distribution<std::size_t> length(0, 60);
        const std::vector<std::size_t> limits = { 0, 1, 2, 7, 12, 40, 120, 100000 };
        for (int round = 0; round < 4000; ++round) {
            std::string input;
            const std::size_t count = length(rng);
            for (std::size_t i = 0; i < count; ++i)
                input += fragments[pick(rng)];
            for (std::size_t limit : limits) {
                const std::string out = scrub_and_truncate_text(input, limit);
                ASSERT_TRUE(is_valid_utf8(out)) << input;
                const std::size_t chars = count_scalars(out);
                ASSERT_LE(chars, limit + kTruncationMarkerScalars) << input;
                if (chars > limit) {
                    ASSERT_EQ(chars, limit + kTruncationMarkerScalars) << input;
                    ASSERT_TRUE(out.ends_with(kTruncationMarker)) << input;
                }
                if (limit == 100000) {
                    ASSERT_EQ(out.find("secret"), std::string::npos) << input << "\n -> " << out;
                    ASSERT_EQ(out.find("http://127.0.0.1"), std::string::npos) << input;
                    ASSERT_EQ(out.find("file://"), std::string::npos) << input;
                    ASSERT_EQ(out.find_first_of("\t\n"), std::string::npos) << input;
                }
            }
        }
    }

} // namespace
} // namespace brx
