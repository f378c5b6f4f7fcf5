// Semantic versions (SemVer 2.0.0): strict parsing with no prefix, precedence (which ignores build
// metadata), and a total order that breaks precedence ties by the build metadata, so that two
// different version texts never compare equal.
#pragma once

#include "core/result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brx {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;   // dot-separated pre-release identifiers
    std::vector<std::string> build; // dot-separated build identifiers

    // Canonical text: "1.2.3-beta.1+build.5".
    std::string to_string() const;
};

Result<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor, patch numerically, then pre-release (a version without one ranks
// higher; identifiers compared numerically when numeric, numeric below alphanumeric, ASCII order
// otherwise, a shorter list that the longer one begins with ranks lower). Build metadata ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);
// Precedence, then build metadata: absent below present, then identifier by identifier as above.
std::strong_ordering compare_total(const SemVer& a, const SemVer& b);

} // namespace brx
