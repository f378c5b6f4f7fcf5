// Text helpers: UTF-8 validation and lossy decoding, Unicode White_Space trimming and counting in
// Unicode scalar values (every length limit of the shell counts scalars, not bytes).
#pragma once

#include <array>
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

// Per first byte: 1 for ASCII white space, 2 for a byte that may start a longer White_Space
// character, 0 otherwise. Most bytes of a log are decided by this table alone.
inline constexpr std::array<unsigned char, 256> kWhitespaceLeadBytes = [] {
    std::array<unsigned char, 256> table {};
    for (unsigned char c : { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20 })
        table[c] = 1;
    for (unsigned char c : { 0xC2, 0xE1, 0xE2, 0xE3 })
        table[c] = 2;
    return table;
}();

// Byte length of the Unicode White_Space character that starts at byte `i` of UTF-8 text, or 0.
// Inline: the scrubber asks it about nearly every byte of a log.
inline std::size_t whitespace_length_at(std::string_view s, std::size_t i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    const unsigned char kind = kWhitespaceLeadBytes[b0];
    if (kind != 2)
        return kind;
    const std::size_t left = s.size() - i;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (b0) {
    case 0xC2: // U+0085, U+00A0
        return left >= 2 && (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    case 0xE1: // U+1680
        return left >= 3 && at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
    case 0xE2:
        if (left < 3)
            return 0;
        if (at(1) == 0x80) { // U+2000..U+200A, U+2028, U+2029, U+202F
            const auto b2 = at(2);
            return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
        }
        return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0; // U+205F
    case 0xE3: // U+3000
        return left >= 3 && at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);
// The first `max_scalars` scalar values (never splits a code point).
std::string_view take_scalars(std::string_view text, std::size_t max_scalars);

// Decodes one scalar at `pos` of valid UTF-8; advances pos. Answers U+FFFD on a bad sequence and
// advances by one byte.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

std::string to_lower_ascii(std::string_view text);

// Defined here so that callers inline it: the redaction asks it at every letter of long texts.
inline bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    }
    return true;
}

} // namespace brx
