/*
 * Checks the rules for payload paths and names. For each path, the rule that takes text and the
 * rule that takes a filesystem path must give the same normalised result, or both must refuse it.
 * When they refuse, the text rule quotes the input after ": " and the path rule gives only the
 * bare message. Control characters refuse a path under both rules and under tree_path, and the
 * error spells them out escaped. sanitize_payload_name and is_payload_name are checked on
 * single-component names.
 */
#include "payload/path_rules.h"
#include "payload/tree_writer.h"

#include <gtest/gtest.h>

namespace brx::payload {
namespace {

    // The two error columns differ only by the ": input" suffix that the text rule adds, as the
    // "/etc/passwd" and ".." rows show.
    struct PathCase {
        const char* input;
        const char* normalized; // nullptr when refused
        const char* text_error; // error of normalized_relative_path
        const char* path_error; // error of normalized_relative_path_from_path
    };

    TEST(PathRules, NormalisesOrRefusesEachPath)
    {
        // Trace of "./a//b/": the "." and empty components drop out, leaving "a/b". "." and "./."
        // reduce to nothing and so count as empty. "python3.12" shows that a dot inside a
        // component is not read as "." or "..".
        const PathCase cases[] = {
            { "a/./b", "a/b", nullptr, nullptr },
            { "./a//b/", "a/b", nullptr, nullptr },
            { "bin/python3.12", "bin/python3.12", nullptr, nullptr },
            { ".", nullptr, "Payload path may not be empty", "Payload path may not be empty" },
            { "./.", nullptr, "Payload path may not be empty", "Payload path may not be empty" },
            { "", nullptr, "Payload path may not be empty", "Payload path may not be empty" },
            { "/etc/passwd", nullptr, "Payload path must be relative: /etc/passwd",
                "Payload path must be relative" },
            { "../x", nullptr, "Payload path may not contain '..': ../x",
                "Payload path may not contain '..'" },
            { "a/../b", nullptr, "Payload path may not contain '..': a/../b",
                "Payload path may not contain '..'" },
            { "a/..", nullptr, "Payload path may not contain '..': a/..",
                "Payload path may not contain '..'" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.input);
            // Both rules run on every row, so any disagreement between them fails the same case.
            const auto from_text = normalized_relative_path(c.input);
            const auto from_path = normalized_relative_path_from_path(c.input);
            if (c.normalized) {
                // ASSERT leaves the test on the first failure, so the dereference below never
                // touches an error value.
                ASSERT_TRUE(from_text) << from_text.error();
                EXPECT_EQ(from_text->generic_string(), c.normalized);
                ASSERT_TRUE(from_path);
                EXPECT_EQ(from_path->generic_string(), c.normalized);
            } else {
                ASSERT_FALSE(from_text);
                EXPECT_EQ(from_text.error(), c.text_error);
                ASSERT_FALSE(from_path);
                EXPECT_EQ(from_path.error(), c.path_error);
            }
        }
    }

    // A control character in any component refuses the path wherever it comes from; the error shows
    // every byte. A NUL after ".." would otherwise act as ".." once the system cuts the name.
    TEST(PathRules, ControlCharactersAreRefusedByEveryRule)
    {
        struct Case {
            std::string input;
            std::string shown;
        };
        const Case cases[] = {
            { std::string("..\0", 3), "..\\u0000" },
            { std::string("a/..\0/b", 7), "a/..\\u0000/b" },
            { "a/\x01" "b", "a/\\u0001b" },
            { "\x7f", "\\u007f" },
            { "dir/x\x1f", "dir/x\\u001f" },
            { "line\nbreak/f", "line\\u000abreak/f" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.shown);
            const std::string error = "Payload path may not contain control characters: " + c.shown;
            const auto from_text = normalized_relative_path(c.input);
            ASSERT_FALSE(from_text);
            EXPECT_EQ(from_text.error(), error);
            // The path is built from the whole std::string, so an embedded NUL stays part of the
            // name.
            const auto from_path = normalized_relative_path_from_path(std::filesystem::path(c.input));
            ASSERT_FALSE(from_path);
            EXPECT_EQ(from_path.error(), error);
            // tree_path answers no value at all for these inputs rather than an error text.
            EXPECT_EQ(tree_path(std::filesystem::path(c.input)), std::nullopt);
        }
        // The same control-character rule holds for single payload names.
        EXPECT_FALSE(is_payload_name(std::string("..\0", 3)));
        EXPECT_FALSE(is_payload_name("1.0.0\x7f"));
        EXPECT_FALSE(is_payload_name("1.0.0\n"));
        EXPECT_TRUE(is_payload_name("1.0.0"));
    }

    TEST(PathRules, NameRuleKeepsOnlySafeCharacters)
    {
        EXPECT_EQ(sanitize_payload_name("1.4.0-beta_2"), "1.4.0-beta_2");
        // '+' and each '/' become '_' while the dots stay, so "../x" ends up inside one component
        // as "_.._x" with no separator left.
        EXPECT_EQ(sanitize_payload_name("1.4.0+build/../x"), "1.4.0_build_.._x");
        EXPECT_EQ(
            sanitize_payload_name("v\xc3\xa9 1"), "v__1"); // one "_" per character, not per byte
    }

    TEST(PathRules, PayloadNamesAreSingleComponents)
    {
        // A leading dot is allowed as long as the whole name is not "." or "..".
        for (const char* good : { "1.4.0", "bundled-abc", "nightly", ".staging-x-1" }) {
            EXPECT_TRUE(is_payload_name(good)) << good;
        }
        // Empty names, the dot names and anything holding a '/' are refused.
        for (const char* bad : { "", ".", "..", "../x", "/abs", "a/b" }) {
            EXPECT_FALSE(is_payload_name(bad)) << bad;
        }
    }

} // namespace
} // namespace brx::payload
