/*
 * Parses SemVer text into a SemVer, prints it back and orders two versions. parse_semver splits
 * off build metadata at the first '+', then the pre-release at the first '-' of what is left,
 * parses the three core numbers with parse_numeric and each suffix with parse_identifiers, and
 * returns the first failing step's error unchanged. compare_precedence and compare_total both end
 * in compare_lists, which ranks identifier vectors one pair at a time with compare_identifier.
 */
#include "core/semver.h"

#include <algorithm>

namespace brx {

namespace {

bool is_digits(std::string_view s)
{
    // Empty text does not count as digits, so an empty segment never passes as a number.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t> parse_numeric(std::string_view s, std::string_view what)
{
    if (!is_digits(s))
        return fail("invalid " + std::string(what) + " version number");
    // A lone "0" is allowed; "00" and "01" are not.
    if (s.size() > 1 && s[0] == '0')
        return fail("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t v = 0;
    for (char c : s) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying that v * 10 + d still fits: for "18446744073709551616" the
        // last step has v = 1844674407370955161 and d = 6, (UINT64_MAX - 6) / 10 is
        // 1844674407370955160, so it fails, while a final digit 5 passes and yields exactly
        // UINT64_MAX.
        if (v > (UINT64_MAX - d) / 10)
            return fail("value of " + std::string(what) + " version number exceeds u64::MAX");
        v = v * 10 + d;
    }
    return v;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        // A dot ends each segment, so "a..b", a leading dot and a trailing dot all produce an
        // empty segment and fail.
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (id.empty())
            return fail(pre_release ? "empty identifier segment in pre-release identifier"
                                    : "empty identifier segment in build metadata");
        if (!std::all_of(id.begin(), id.end(), is_identifier_char))
            return fail(pre_release ? "unexpected character in pre-release identifier"
                                    : "unexpected character in build metadata");
        // Only pre-release numerics reject leading zeros: "rc.01" fails, while build metadata
        // "001" is kept as written.
        if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0')
            return fail("invalid leading zero in pre-release identifier");
        out.emplace_back(id);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b)
{
    const bool an = is_digits(a), bn = is_digits(b);
    if (an && bn) {
        // Numeric identifiers without leading zeros (build metadata may have them: compare the
        // value, then the text, so the order stays total).
        const auto strip = [](const std::string& s) {
            // An all-zero string such as "000" strips to "0".
            const auto p = s.find_first_not_of('0');
            return p == std::string::npos ? std::string_view("0") : std::string_view(s).substr(p);
        };
        const auto sa = strip(a), sb = strip(b);
        // With leading zeros gone, the longer digit string is the larger number, so "10" ranks
        // above "9" without any conversion that could overflow.
        if (sa.size() != sb.size())
            return sa.size() <=> sb.size();
        if (auto c = sa.compare(sb); c != 0)
            return c <=> 0;
        // Equal values that differ only in leading zeros, possible in build metadata, fall back to
        // text: "007" ranks below "7".
        return a.compare(b) <=> 0;
    }
    if (an != bn)
        return an ? std::strong_ordering::less : std::strong_ordering::greater;
    // Two non-numeric identifiers compare byte by byte, so "Beta" ranks below "alpha".
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0)
            return c;
    // With all shared positions equal, the shorter list ranks lower: ["alpha"] below ["alpha",
    // "1"].
    return a.size() <=> b.size();
}

} // namespace

std::string SemVer::to_string() const
{
    // For a version parse_semver accepted, this reproduces the input text, since parsing allows no
    // leading zeros in the core and keeps identifiers as written.
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    auto join = [&](const std::vector<std::string>& ids, char lead) {
        if (ids.empty())
            return;
        out += lead;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i)
                out += '.';
            out += ids[i];
        }
    };
    join(pre, '-');
    join(build, '+');
    return out;
}

Result<SemVer> parse_semver(std::string_view text)
{
    if (text.empty())
        return fail("empty string, expected a semver version");
    SemVer v;
    std::string_view rest = text;
    std::string_view build_part, pre_part;
    bool has_build = false, has_pre = false;
    // The '+' split comes first so a '-' inside build metadata, as in "1.0.0+build-7", is not
    // taken for a pre-release.
    if (const auto plus = rest.find('+'); plus != rest.npos) {
        build_part = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        has_build = true;
    }
    // Only the first '-' splits: in "1.0.0-rc-1" the pre-release is the single identifier "rc-1".
    if (const auto dash = rest.find('-'); dash != rest.npos) {
        pre_part = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        // The flag, not an empty pre_part, records the separator, so "1.2.3-" reaches
        // parse_identifiers and fails on an empty segment.
        has_pre = true;
    }
    const auto d1 = rest.find('.');
    if (d1 == rest.npos)
        return fail("unexpected end of input while parsing minor version number");
    const auto d2 = rest.find('.', d1 + 1);
    // Both dots are located before any number is parsed, so "x.1" reports the missing patch rather
    // than a bad major.
    if (d2 == rest.npos)
        return fail("unexpected end of input while parsing patch version number");
    TRY_ASSIGN(v.major, parse_numeric(rest.substr(0, d1), "major"));
    TRY_ASSIGN(v.minor, parse_numeric(rest.substr(d1 + 1, d2 - d1 - 1), "minor"));
    TRY_ASSIGN(v.patch, parse_numeric(rest.substr(d2 + 1), "patch"));
    if (has_pre) {
        TRY_ASSIGN(v.pre, parse_identifiers(pre_part, true));
    }
    if (has_build) {
        TRY_ASSIGN(v.build, parse_identifiers(build_part, false));
    }
    return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b)
{
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A release ranks above its pre-releases: 1.0.0-rc.1 below 1.0.0.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    return compare_lists(a.pre, b.pre);
}

std::strong_ordering compare_total(const SemVer& a, const SemVer& b)
{
    if (auto c = compare_precedence(a, b); c != 0)
        return c;
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_lists(a.build, b.build);
}

} // namespace brx
