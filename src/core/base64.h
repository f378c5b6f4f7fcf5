// Standard Base64 (RFC 4648 alphabet with padding). Decoding is strict: canonical padding only,
// no white space, and the spare bits of the last symbol must be zero, so every byte string has
// exactly one accepted text.
#pragma once

#include "core/result.h"

#include <string>
#include <string_view>

namespace brx {

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode_strict(std::string_view text);

} // namespace brx
