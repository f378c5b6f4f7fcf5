/*
 * Encodes bytes to Base64 and decodes it strictly, sharing one alphabet string. The decoder uses a
 * table built at compile time from that alphabet. Each group of three bytes maps to four symbols,
 * and a short tail is padded with "=".
 */
#include "core/base64.h"

#include <array>

namespace brx {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_decode_table()
{
    // Every byte not in the alphabet, including '=', maps to -1. The decoder handles '=' before it
    // looks up the table.
    std::array<int, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kDecode = make_decode_table();

} // namespace

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Packs three bytes into 24 bits and emits four 6-bit symbols, so "Man" becomes "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A leftover byte gives two symbols and "==", and two leftover bytes give three symbols and
    // "=". For example, "M" becomes "TQ==". Empty input gives empty text.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode_strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return fail("Invalid Base64: length is not a multiple of 4");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        // '=' is accepted only in the final quad, at position 2 or 3. Once padding starts, no
        // symbol may follow it, so "TQ=A" is refused.
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                if (!last || k < 2)
                    return fail("Invalid Base64: misplaced padding");
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0)
                return fail("Invalid Base64: misplaced padding");
            v[k] = kDecode[static_cast<unsigned char>(c)];
            if (v[k] < 0)
                return fail("Invalid Base64: invalid symbol");
        }
        const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12)
            | (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out += static_cast<char>((bits >> 16) & 0xFF);
        if (pad < 2)
            out += static_cast<char>((bits >> 8) & 0xFF);
        if (pad < 1)
            out += static_cast<char>(bits & 0xFF);
        // The bits that padding drops must be zero. "TQ==" decodes to "M", while "TR==" sets a low
        // bit of R and is refused, so each byte string has one accepted text.
        if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0))
            return fail("Invalid Base64: non-zero trailing bits");
    }
    return out;
}

} // namespace brx
