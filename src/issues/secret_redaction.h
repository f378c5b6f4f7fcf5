// Credentials that log lines, settings and reports may carry, beyond what the text scrubber
// already removes (URL user:password parts and query strings): the values of "Authorization"
// headers, "Bearer" tokens, and of every name ending in "token", "key", "secret" or "password"
// followed by "=" (or, quoted as in JSON, by ":"). Each value becomes "<redacted>"; the names stay so
// support staff can see what was there. Letter case is ignored. Pure and linear in the text.
#pragma once

#include <string>
#include <string_view>

namespace brx {

inline constexpr std::string_view kRedactedValue = "<redacted>";

std::string redact_secrets(std::string_view text);

} // namespace brx
