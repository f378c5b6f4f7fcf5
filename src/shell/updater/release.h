// The shell update feed and its release document.
//
// The feed URL carries "{{target}}" and "{{arch}}" placeholders that the updater fills ("linux",
// "x86_64" on this build). The release document it answers:
//   {"version": "0.2.24", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign signature>"}}}
// "version" may carry a leading "v"; "notes" and "pub_date" may be absent. A document that does
// not parse, or lacks the version, is not a valid release document.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace brx::shell::updater {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

struct ReleaseDownload {
    std::string url;
    std::string signature;
    bool operator==(const ReleaseDownload&) const = default;
};

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // The download of this platform; none when the document offers none for it.
    std::optional<ReleaseDownload> download;
    Json raw;
};

std::string fill_feed_placeholders(
    std::string_view url, std::string_view target, std::string_view arch);
// "linux-x86_64".
std::string platform_key(std::string_view target, std::string_view arch);

Result<Release> parse_release_document(std::string_view body, std::string_view platform);

// The feed's version is not signed, but the minisign trusted comment is: a release is taken only
// when its signed comment names exactly the version the feed claims and this platform, so an older
// archive, a pre-release or a build of another platform signed with the same key cannot be
// relabelled as the release. The version stands whole: after the comment's start, white space,
// ":" or "-" after a name without digits ("brivantix-"), with or without a leading "v"; and
// followed by the comment's end, white space, or "-<platform>". The platform likewise ends at the
// comment's end, white space, or ".tar.gz" that ends the word. So "brivantix 0.2.24
// linux-x86_64" and minisign's default "file:brivantix-0.2.24-linux-x86_64.tar.gz" name 0.2.24
// and linux-x86_64, while "0.2.24-rc.1", "0.2.24+build.5", "0.2.24.1", "10.2.24" or
// "linux-x86_64-musl" do not.
Status check_release_comment(
    std::string_view comment, std::string_view version, std::string_view platform);

// True when `candidate` is a version strictly newer than `current` (semantic version precedence).
bool is_newer_version(std::string_view candidate, std::string_view current);

} // namespace brx::shell::updater
