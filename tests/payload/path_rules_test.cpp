#include "payload/path_rules.h"

#include <gtest/gtest.h>

namespace brx::payload {
namespace {

    struct PathCase {
        const char* input;
        const char* normalized; // nullptr when refused
        const char* text_error; // error of normalized_relative_path
        const char* path_error; // error of normalized_relative_path_from_path
    };

    TEST(PathRules, NormalisesOrRefusesEachPath)
    {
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
            const auto from_text = normalized_relative_path(c.input);
            const auto from_path = normalized_relative_path_from_path(c.input);
            if (c.normalized) {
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

    TEST(PathRules, NameRuleKeepsOnlySafeCharacters)
    {
        EXPECT_EQ(sanitize_payload_name("1.4.0-beta_2"), "1.4.0-beta_2");
        EXPECT_EQ(sanitize_payload_name("1.4.0+build/../x"), "1.4.0_build_.._x");
        EXPECT_EQ(
            sanitize_payload_name("v\xc3\xa9 1"), "v__1"); // one "_" per character, not per byte
    }

    TEST(PathRules, PayloadNamesAreSingleComponents)
    {
        for (const char* good : { "1.4.0", "bundled-abc", "nightly", ".staging-x-1" }) {
            EXPECT_TRUE(is_payload_name(good)) << good;
        }
        for (const char* bad : { "", ".", "..", "../x", "/abs", "a/b" }) {
            EXPECT_FALSE(is_payload_name(bad)) << bad;
        }
    }

} // namespace
} // namespace brx::payload
