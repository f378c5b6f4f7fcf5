// Credentials that log lines, settings and reports may carry, beyond what the text scrubber
// already removes (URL user:password parts and query strings): the values of "Authorization"
// headers, "Bearer" tokens, and of every name ending in "token", "key", "secret" or "password"
// followed by "=" (or, quoted as in JSON, by ":"). Each value becomes "<redacted>"; the names stay
// so support staff can see what was there. Letter case is ignored. Pure and linear in the text.
//
// Each rule ends its redaction where its value ends (a plain value at the first blank, separator,
// quote or bracket; a quoted one at its closing quote; an Authorization header after its scheme
// and credential), so the rest of the line still meets every other rule, the scrubber's included.
// scrub_and_truncate_text runs it too, so every text that leaves the machine is redacted.
#pragma once

#include <string>
#include <string_view>

namespace brx {

inline constexpr std::string_view kRedactedValue = "<redacted>";

std::string redact_secrets(std::string_view text);
// Appends the redacted text to `out` and answers true when there was something to redact; answers
// false and leaves `out` alone otherwise.
bool redact_secrets_into(std::string_view text, std::string& out);

} // namespace brx
