/*
 * Checks that semantic versions parse only in their strict form and turn back into the same text.
 * compare_total orders versions by precedence first and by build metadata after, while
 * compare_precedence ignores build metadata.
 */
#include "core/semver.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

TEST(SemVer, ParsesStrictly)
{
    // Refused texts include a leading v, too few or too many parts, leading zeros in numbers or
    // numeric prerelease identifiers, empty identifiers, underscores, a leading space and a major
    // number past the unsigned 64-bit range; leading zeros remain allowed in build metadata and in
    // identifiers such as 0a.
    const std::pair<const char*, bool> cases[] = {
        {"1.2.3", true}, {"0.0.0", true}, {"1.2.3-beta.1", true}, {"1.2.3+build.007", true},
        {"1.2.3-rc.1+sha.abc", true}, {"1.2.3-0a", true},
        {"v1.2.3", false}, {"1.2", false}, {"1.2.3.4", false}, {"01.2.3", false}, {"1.2.3-01", false},
        {"1.2.3-", false}, {"1.2.3+", false}, {"1.2.3-a..b", false}, {"1.2.3-a_b", false}, {" 1.2.3", false},
        {"", false}, {"18446744073709551616.0.0", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(parse_semver(text).has_value(), ok) << text;
    EXPECT_EQ(parse_semver("1.2.3-rc.1+sha.abc")->to_string(), "1.2.3-rc.1+sha.abc");
}

TEST(SemVer, OrdersByPrecedenceThenBuild)
{
    // Each row: a < b.
    const std::pair<const char*, const char*> ascending[] = {
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.9.9", "1.10.0"},
        {"1.0.0", "1.0.0+build"},
        {"1.0.0+build.2", "1.0.0+build.10"},
        {"1.0.0+a", "1.0.0+b"},
    };
    // Both directions are checked, so a comparison that gives the same sign both ways fails.
    for (const auto& [a, b] : ascending) {
        const auto va = *parse_semver(a), vb = *parse_semver(b);
        EXPECT_TRUE(compare_total(va, vb) < 0) << a << " < " << b;
        EXPECT_TRUE(compare_total(vb, va) > 0) << b << " > " << a;
    }
    EXPECT_TRUE(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")) == 0);
}

} // namespace
} // namespace brx
