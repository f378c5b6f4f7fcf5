// Credentials that log lines, settings and reports may carry, beyond what the text scrubber
// already removes (URL user:password parts and query strings): the values of "Authorization"
// headers, "Bearer" tokens, session cookies, and of every name ending in "token", "key",
// "secret", "password", "passwd", "pwd" or "_pass" followed by "=" or "=>", or by ":" as JSON,
// settings files, YAML and Go's printed structs write keys ("password: x", "{Password:x}"). Each
// value becomes "<redacted>"; the names stay so support staff can see what was there. Letter case
// is ignored. Pure and linear in the text.
//
// A value is redacted whole. A quoted one ends at its closing quote (even on a later line; in a
// string quoted inside another, at the quote escaped as deep as its opening one); a plain one at
// the first white space, separator, quote or closing bracket; a credential header's
// ("Authorization", "Proxy-Authorization") at the end of its line, whatever it looks like, or at
// the quote that closes the string it was written in. On its sign's line a value is the value,
// signs in it or after it and all ("password = abc=def"); a token on the line of its "Bearer"
// is one whatever punctuation follows it, unless it reads as a name ("Content-Length: 0"): a
// token made as credentials are ("tacJztVSzL-H34qSs", "fbZLFo=ebAaf5", letters no English word
// holds as "dblatpdoqthhfy", "P@ss99", "HjiFf:UoUIQkS") never does, nor one named as a
// setting's secret ("Bearer my_service_token: invalid"), nor eight letters or more that are spelt
// like English but are no word of it ("meinzetc"), while English words stay ("the bearer token
// expired", "bearer keepalive on"). A YAML block scalar's value ("private_key: |") is the lines
// indented under its key.
// Names, schemes and credentials may be separated by any white space, line breaks and white
// space written as escapes ("\n") included: a credential on the line after its scheme or its
// "Bearer" goes too, when that line reads as a credential and not as a line of its own
// ("password = x", "Content-Length: 0"). An empty value takes nothing from a next line that names
// its own; where the scrubber folds that line break, the empty value is marked "<redacted>", so
// that the folded text reads the same. A header's folded lines (a line break, then a blank) are
// its value where HTTP folds them: in the head of a message (after a scheme alone, whatever
// they read as but a header line), or when they go on with its parameters, or when they hold a
// credential; a Cookie header's folded lines hold more of its cookies. The keys of a settings file
// and the frames of a stack trace stay. The parameters of a challenge ("realm", "error", ...) stay
// too, as do a cookie's attributes ("Path=/") and cookies that only say how a site looks
// ("theme=dark").
//
// Every rule reads the same text, as it came, and the union of what they find is redacted, so a
// secret one rule catches is caught the same with any other form before or after it.
// scrub_and_truncate_text runs it before its own passes, on the text as it came, so every text
// that leaves the machine is redacted and no placeholder or folded line can cut a value short.
#pragma once

#include "core/text.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace brx {

inline constexpr std::string_view kRedactedValue = "<redacted>";
// What the scrubber writes for the scheme and host of a local service's URL, and for the scheme of
// a file URL.
inline constexpr std::string_view kLocalUrlPlaceholder = "<local_url>";
inline constexpr std::string_view kFileUrlPlaceholder = "<file_url>";

// The length of both hosts of a local service's URL, "127.0.0.1" and "localhost".
inline constexpr std::size_t kLocalUrlHostLength = 9;

// The length of the host of a local service's URL at `i` ("127.0.0.1" or "localhost"), which the
// scrubber writes with the URL's "http://" or "https://" as kLocalUrlPlaceholder; 0 for any other.
inline std::size_t local_url_host_length(std::string_view s, std::size_t i)
{
    constexpr std::string_view kAddress = "127.0.0.1";
    constexpr std::string_view kName = "localhost";
    static_assert(kAddress.size() == kLocalUrlHostLength && kName.size() == kLocalUrlHostLength);
    const std::string_view at = s.substr(std::min(i, s.size()));
    return at.starts_with(kAddress) || at.starts_with(kName) ? kLocalUrlHostLength : 0;
}

std::string redact_secrets(std::string_view text);
// Appends the redacted text to `out` and answers true when there was something to redact; answers
// false and leaves `out` alone otherwise.
bool redact_secrets_into(std::string_view text, std::string& out);

// The length of a URL's "://" at the colon at `i`, also with its slashes escaped as JSON writes
// them (":\/\/", or ":\\\/\\\/" in a string in a string); 0 for anything else.
inline std::size_t url_scheme_separator_length(std::string_view s, std::size_t i)
{
    if (i >= s.size() || s[i] != ':')
        return 0;
    std::size_t j = i + 1;
    for (int slashes = 0; slashes < 2; ++slashes) {
        while (j < s.size() && s[j] == '\\')
            ++j;
        if (j >= s.size() || s[j] != '/')
            return 0;
        ++j;
    }
    return j - i;
}

// The length of the prefix of a macOS or a Linux home directory at `i` ("/Users/", "/home/"),
// after which the scrubber replaces the user's name (see home_user_name_end); 0 for anything else.
inline std::size_t home_prefix_length(std::string_view s, std::size_t i)
{
    constexpr std::string_view kMac = "/Users/";
    constexpr std::string_view kLinux = "/home/";
    const std::string_view at = s.substr(std::min(i, s.size()));
    return at.starts_with(kMac) ? kMac.size() : at.starts_with(kLinux) ? kLinux.size() : 0;
}

// Where the user's name that starts at `i`, after a home directory's prefix, ends: at the next
// "/" or white space.
inline std::size_t home_user_name_end(std::string_view s, std::size_t i)
{
    while (i < s.size() && s[i] != '/' && whitespace_length_at(s, i) == 0)
        ++i;
    return i;
}

// The length of white space written as an escape at `i` ("\n", "\t", "\u00a0", after any number
// of backslashes, as strings quoted inside others write them); 0 for anything else.
std::size_t escaped_whitespace_length_at(std::string_view s, std::size_t i);

} // namespace brx
