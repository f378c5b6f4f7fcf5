/*
 * Validates, repairs and decodes UTF-8, and trims, counts and cuts text by Unicode scalar values.
 * valid_sequence_length underlies the rest: it accepts only shortest forms, without surrogates or
 * values above U+10FFFF. utf8_lossy pairs it with invalid_prefix_length to decide how many bad
 * bytes one U+FFFD replaces. The trim functions decode through decode_utf8_at and stop at the
 * first byte that does not start a valid white-space character.
 */
#include "core/text.h"

namespace brx {

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when the bytes there are not one.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos)
{
    const auto b0 = static_cast<unsigned char>(s[pos]);
    const std::size_t left = s.size() - pos;
    // Checks `left` first, so a sequence cut short by the end of the text answers 0 instead of
    // reading past it; the caller must keep pos < s.size().
    auto cont = [&](std::size_t i) {
        return i < left && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80)
        return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 2)
            return 0;
        const auto b1 = static_cast<unsigned char>(s[pos + 1]);
        // The narrowed second-byte ranges for E0, ED, F0 and F4 reject overlong forms, surrogates
        // (ED A0..BF) and code points above U+10FFFF.
        if (b0 == 0xE0 && (b1 < 0xA0 || b1 > 0xBF))
            return 0;
        if (b0 == 0xED && (b1 < 0x80 || b1 > 0x9F))
            return 0;
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 2)
            return 0;
        const auto b1 = static_cast<unsigned char>(s[pos + 1]);
        if (b0 == 0xF0 && (b1 < 0x90 || b1 > 0xBF))
            return 0;
        if (b0 == 0xF4 && (b1 < 0x80 || b1 > 0x8F))
            return 0;
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Length of the maximal prefix of an invalid sequence at `pos` (at least 1), per the
// "substitution of maximal subparts" practice.
std::size_t invalid_prefix_length(std::string_view s, std::size_t pos)
{
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else
        return 1;
    // Counts the lead byte plus each following byte that fits its position's range, stopping at
    // the first misfit or the end: for E0 A0 41 it answers 2, so one U+FFFD covers E0 A0 and the
    // 41 is kept.
    std::size_t i = 1;
    for (; i <= need && pos + i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h)
            break;
    }
    return i;
}

} // namespace

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Fast path over ASCII runs.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t n = valid_sequence_length(bytes, pos);
        if (n == 0)
            return false;
        pos += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    // Only a starting size: an invalid one-byte run grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t n = valid_sequence_length(bytes, pos);
        if (n) {
            out.append(bytes.substr(pos, n));
            pos += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // Skips the whole maximal invalid subpart, so E2 82 then 'x' yields one U+FFFD
            // followed by 'x'.
            pos += invalid_prefix_length(bytes, pos);
        }
    }
    return out;
}

char32_t decode_utf8_at(std::string_view s, std::size_t& pos)
{
    // Needs pos < s.size(). A valid U+FFFD in the text also answers 0xFFFD, so the trims stop on
    // it as they do on a bad byte.
    const std::size_t n = valid_sequence_length(s, pos);
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
    char32_t c = 0xFFFD;
    switch (n) {
    case 1:
        c = b(0);
        break;
    case 2:
        // For C3 A9: (3 << 6) | 0x29 = 0xE9.
        c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        break;
    case 3:
        c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        break;
    case 4:
        c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        break;
    default:
        // Consumes just one bad byte, unlike utf8_lossy, which skips a maximal subpart.
        pos += 1;
        return 0xFFFD;
    }
    pos += n;
    return c;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_unicode_whitespace(char32_t c)
{
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_whitespace_start(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const char32_t c = decode_utf8_at(text, next);
        if (c == 0xFFFD || !is_unicode_whitespace(c))
            break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_whitespace_end(std::string_view text)
{
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last code point (at most 4 bytes).
        std::size_t start = end - 1;
        // Trace for 'a' then E3 80 80 (U+3000): start steps from 3 back to 1, the sequence decoded
        // there ends at 4, equal to end, so end becomes 1; then 'a' stops the loop and "a" is
        // answered.
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        const char32_t c = decode_utf8_at(text, pos);
        // pos != end means the bytes from start are not one sequence ending exactly at end (a
        // stray continuation byte, a cut sequence), so that tail is kept.
        if (pos != end || c == 0xFFFD || !is_unicode_whitespace(c))
            break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_whitespace(std::string_view text)
{
    return trim_whitespace_end(trim_whitespace_start(text));
}

std::size_t count_scalars(std::string_view text)
{
    std::size_t n = 0;
    // Counts bytes that are not continuations (10xxxxxx): "é" (C3 A9) counts 1. On invalid text
    // the count follows lead bytes, not decoded scalars.
    for (char ch : text)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string_view take_scalars(std::string_view text, std::size_t max_scalars)
{
    std::size_t seen = 0;
    // Cuts only before the lead byte of scalar max_scalars + 1, so the last kept scalar stays
    // whole: "aéb" with 2 gives "aé", three bytes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == max_scalars)
                return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string to_lower_ascii(std::string_view text)
{
    std::string out(text);
    // Bytes at or above 0x80 are untouched, so UTF-8 stays intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace brx
