// The text scrubber. Every text that is stored in an issue event or leaves the machine passes
// through scrub_and_truncate_text first: it strips credentials and query strings from URLs (also
// where JSON escapes their slashes, "https:\/\/..."), replaces local service URLs, file URLs,
// home-directory user names, absolute paths and quoted jam names by fixed placeholders, collapses
// white space, redacts secrets (secret_redaction.h) and cuts the result to a number of Unicode
// scalar values with a visible marker. Both functions are pure and cannot fail; text that is not
// valid UTF-8 is decoded lossily first, so the output is always valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brx {

inline constexpr std::string_view kTruncationMarker = "\u2026(truncated)";
inline constexpr std::size_t kTruncationMarkerScalars = 12;

std::string scrub_and_truncate_text(std::string_view text, std::size_t max_chars);

// The first passes of scrub_and_truncate_text, which take each value whole: quoted jam names, URL
// credentials and query strings, and secrets (secret_redaction.h). A caller whose own passes put
// placeholders into a text runs this before them, so none can cut a value short.
std::string redact_values_whole(std::string_view text);

// What happens to a user name that no separator follows.
enum class UnterminatedUserName {
    // Everything after the prefix is dropped: right for Windows names, which may hold blanks.
    DropRest,
    // The name also ends at white space, and the rest of the text stays: user names of macOS and
    // Linux home directories never hold blanks, so a sentence that merely mentions a home folder
    // keeps its words, and a second home path later in the same word is still found.
    EndAtWhitespace,
};

// Replaces the text between every occurrence of `prefix` and the next `separator` by "<user>".
std::string redact_between_prefix_and_sep(std::string_view text, std::string_view prefix,
    std::string_view separator, UnterminatedUserName unterminated = UnterminatedUserName::DropRest);

} // namespace brx
