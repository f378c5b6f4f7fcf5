// Text helpers: UTF-8 validation and lossy decoding, Unicode White_Space trimming and counting in
// Unicode scalar values (every length limit of the shell counts scalars, not bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brx {

bool is_valid_utf8(std::string_view bytes);
// Replaces every maximal invalid subsequence by U+FFFD (the same rule as WHATWG / Rust's lossy).
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space characters at both ends (ASCII blanks, NEL, NBSP, U+2000..U+200A,
// line/paragraph separators, ideographic space...). Invalid UTF-8 at the ends is kept.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_whitespace_start(std::string_view text);
std::string_view trim_whitespace_end(std::string_view text);
bool is_unicode_whitespace(char32_t c);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);
// The first `max_scalars` scalar values (never splits a code point).
std::string_view take_scalars(std::string_view text, std::size_t max_scalars);

// Decodes one scalar at `pos` of valid UTF-8; advances pos. Answers U+FFFD on a bad sequence and
// advances by one byte.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

std::string to_lower_ascii(std::string_view text);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

} // namespace brx
