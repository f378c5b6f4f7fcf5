// Text helpers: UTF-8 validation and lossy decoding, Unicode White_Space trimming and counting in
// Unicode scalar values (every length limit of the shell counts scalars, not bytes).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Eight characters read at once, for scans over long texts.
constexpr std::uint64_t kByteOnes = 0x0101010101010101ull;

// The eight characters at `p`, read at once.
inline std::uint64_t eight_bytes_at(const char* p)
{
    std::uint64_t x = 0;
    std::memcpy(&x, p, 8);
    return x;
}

// The top bit of each byte of eight characters read at once that is `c`, and no other bit: no
// sum carries into the next byte, so no byte marks another.
inline std::uint64_t bytes_equal_to(std::uint64_t chunk, char c)
{
    constexpr std::uint64_t kLow = kByteOnes * 0x7f;
    const std::uint64_t d = chunk ^ kByteOnes * static_cast<unsigned char>(c);
    return ~(((d & kLow) + kLow) | d | kLow);
}

// How many of eight characters read at once come before the first whose byte has its top bit
// set in `marks` (the other bits clear), 8 when none has.
inline std::size_t first_marked_byte(std::uint64_t marks)
{
    if (marks == 0)
        return 8;
    // The first character in the text is the lowest byte, or the highest on a big-endian
    // machine.
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    else
        return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
}

// The first `c` at or after `from`, or npos. The next sixteen characters are read eight at a
// time before the library's search: where the character crowds the text ("x://x://"), a call
// for each costs more than the reading it saves.
inline std::size_t find_near(std::string_view s, char c, std::size_t from)
{
    if (from >= s.size())
        return std::string_view::npos;
    std::size_t i = from;
    for (int k = 0; k < 2 && s.size() - i >= 8; ++k, i += 8) {
        if (const std::size_t before
            = first_marked_byte(bytes_equal_to(eight_bytes_at(s.data() + i), c));
            before < 8)
            return i + before;
    }
    return i >= s.size() ? std::string_view::npos : s.find(c, i);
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
