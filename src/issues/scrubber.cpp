#include "issues/scrubber.h"

#include "core/text.h"
#include "issues/secret_redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace brx {

namespace {

    // Per first byte: 1 for ASCII white space, 2 for a byte that may start a longer white-space
    // character, 0 otherwise. Most bytes of a log are decided by this table alone.
    constexpr std::array<unsigned char, 256> kWhitespaceLead = [] {
        std::array<unsigned char, 256> table {};
        for (unsigned char c : { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20 })
            table[c] = 1;
        for (unsigned char c : { 0xC2, 0xE1, 0xE2, 0xE3 })
            table[c] = 2;
        return table;
    }();

    // Byte length of the Unicode White_Space character at `i` of valid UTF-8 text, or 0.
    inline std::size_t whitespace_length_at(std::string_view s, std::size_t i)
    {
        const auto b0 = static_cast<unsigned char>(s[i]);
        const unsigned char kind = kWhitespaceLead[b0];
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

    bool ends_with_at(std::string_view s, std::size_t end, std::string_view suffix)
    {
        return end >= suffix.size() && s.substr(end - suffix.size(), suffix.size()) == suffix;
    }

    // Replaces the scheme and host of local service URLs ("http://127.0.0.1", "http://localhost"
    // and their https forms) by "<local_url>" and the scheme of file URLs by "<file_url>". All of
    // them contain "://", so one scan for it finds every candidate; the patterns cannot overlap, so
    // the result is the same as replacing each pattern in turn.
    bool replace_local_and_file_urls(std::string_view s, std::string& out)
    {
        std::size_t hit = s.find("://");
        if (hit == std::string_view::npos)
            return false;
        std::size_t pos = 0;
        while (hit != std::string_view::npos) {
            const std::string_view after = s.substr(hit + 3);
            const bool local_host
                = after.starts_with("127.0.0.1") || after.starts_with("localhost");
            std::size_t scheme_start = std::string_view::npos;
            if (local_host && ends_with_at(s, hit, "https") && hit - 5 >= pos)
                scheme_start = hit - 5;
            else if (local_host && ends_with_at(s, hit, "http") && hit - 4 >= pos)
                scheme_start = hit - 4;
            if (scheme_start != std::string_view::npos) {
                out.append(s.substr(pos, scheme_start - pos));
                out.append("<local_url>");
                pos = hit + 3 + 9; // both host names have nine characters
            } else if (ends_with_at(s, hit, "file") && hit - 4 >= pos) {
                out.append(s.substr(pos, hit - 4 - pos));
                out.append("<file_url>://");
                pos = hit + 3;
            }
            hit = s.find("://", std::max(hit + 3, pos));
        }
        out.append(s.substr(pos));
        return true;
    }

    // Per byte: 1 where a URL ends (ASCII white space, quotes, angle brackets, backticks), 2 for a
    // byte that may start a longer white-space character.
    constexpr std::array<unsigned char, 256> kUrlStop = [] {
        std::array<unsigned char, 256> table = kWhitespaceLead;
        for (unsigned char c : { '"', '\'', '<', '>', '`' })
            table[c] = 1;
        return table;
    }();

    // Where a URL that begins at `from` ends: at white space or at a character that cannot stand in
    // a URL and commonly delimits one in log text (quotes, angle brackets, backticks).
    std::size_t url_end(std::string_view s, std::size_t from)
    {
        for (std::size_t i = from; i < s.size(); ++i) {
            const unsigned char kind = kUrlStop[static_cast<unsigned char>(s[i])];
            if (kind == 1 || (kind == 2 && whitespace_length_at(s, i) != 0))
                return i;
        }
        return s.size();
    }

    // Drops the "user:password@" part of every URL: each "://" is looked at on its own, so a URL
    // nested in another one loses its credentials too.
    bool strip_url_userinfo(std::string_view s, std::string& out)
    {
        std::size_t hit = s.find("://");
        if (hit == std::string_view::npos)
            return false;
        std::size_t pos = 0;
        while (hit != std::string_view::npos) {
            const std::size_t authority = hit + 3;
            const std::size_t end = url_end(s, authority);
            std::size_t authority_end = authority;
            while (authority_end < end && s[authority_end] != '/' && s[authority_end] != '?'
                && s[authority_end] != '#' && s[authority_end] != '\\')
                ++authority_end;
            const std::size_t at = s.substr(authority, authority_end - authority).rfind('@');
            if (at != std::string_view::npos && authority >= pos) {
                out.append(s.substr(pos, authority - pos));
                pos = authority + at + 1;
            }
            hit = s.find("://", authority);
        }
        out.append(s.substr(pos));
        return true;
    }

    // Drops the query string of every URL together with whatever follows it up to the URL's end
    // (its fragment, and any URL nested in it).
    bool strip_url_queries(std::string_view s, std::string& out)
    {
        std::size_t hit = s.find("://");
        if (hit == std::string_view::npos)
            return false;
        std::size_t pos = 0;
        while (hit != std::string_view::npos) {
            const std::size_t authority = hit + 3;
            const std::size_t end = url_end(s, authority);
            const std::size_t query = s.substr(authority, end - authority).find('?');
            if (query == std::string_view::npos) {
                hit = s.find("://", authority);
                continue;
            }
            out.append(s.substr(pos, authority + query - pos));
            pos = end;
            hit = s.find("://", end);
        }
        out.append(s.substr(pos));
        return true;
    }

    bool is_ascii_letter(char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }

    // What a path-like token becomes: the length of the token's own text to keep, followed by the
    // replacement, or nothing when the token stays as it is.
    struct TokenRewrite {
        std::size_t keep = 0;
        std::string_view replacement;
    };

    std::optional<TokenRewrite> token_rewrite(std::string_view token, bool has_colon)
    {
        if (token.size() >= 2 && token[0] == '/')
            return TokenRewrite { 0, "<path>" };
        if (token.size() >= 3 && is_ascii_letter(token[0]) && token[1] == ':'
            && (token[2] == '/' || token[2] == '\\'))
            return TokenRewrite { 0, "<path>" };
        if (has_colon) {
            const std::size_t triple = token.find(":///");
            if (triple != std::string_view::npos && triple + 4 < token.size())
                return TokenRewrite { triple, ":///<path>" };
        }
        return std::nullopt;
    }

    // Splits at runs of white space, rewrites path-like tokens and joins them with single blanks.
    // Stretches that stay as they are (tokens separated by one blank) are copied as a whole.
    bool rewrite_tokens(std::string_view s, std::string& out)
    {
        const std::size_t n = s.size();
        std::size_t copied = 0; // s[0, copied) is accounted for in `out`
        bool seen_token = false;
        std::size_t i = 0;
        while (i < n) {
            std::size_t ws = whitespace_length_at(s, i);
            if (ws != 0) {
                const std::size_t run_start = i;
                while (ws != 0) {
                    i += ws;
                    ws = i < n ? whitespace_length_at(s, i) : 0;
                }
                const bool between_tokens = seen_token && i < n;
                if (between_tokens && i - run_start == 1 && s[run_start] == ' ')
                    continue;
                out.append(s.substr(copied, run_start - copied));
                if (between_tokens)
                    out.push_back(' ');
                copied = i;
                continue;
            }
            std::size_t end = i;
            bool has_colon = false;
            while (end < n) {
                const unsigned char kind = kWhitespaceLead[static_cast<unsigned char>(s[end])];
                if (kind == 1 || (kind == 2 && whitespace_length_at(s, end) != 0))
                    break;
                has_colon |= s[end] == ':';
                ++end;
            }
            seen_token = true;
            if (auto rewrite = token_rewrite(s.substr(i, end - i), has_colon)) {
                out.append(s.substr(copied, i + rewrite->keep - copied));
                out.append(rewrite->replacement);
                copied = end;
            }
            i = end;
        }
        out.append(s.substr(copied));
        return true;
    }

    // Whether the text is valid UTF-8, skipping ASCII eight bytes at a time (log text is mostly
    // ASCII) and checking each other sequence on its own.
    bool is_valid_utf8_fast(std::string_view s)
    {
        const std::size_t n = s.size();
        std::size_t i = 0;
        while (i < n) {
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, s.data() + i, 8);
                if (word & 0x8080808080808080ull)
                    break;
                i += 8;
            }
            if (i >= n)
                break;
            if (static_cast<unsigned char>(s[i]) < 0x80) {
                ++i;
                continue;
            }
            std::size_t len = 1;
            while (
                len < 4 && i + len < n && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80)
                ++len;
            if (!is_valid_utf8(s.substr(i, len)))
                return false;
            i += len;
        }
        return true;
    }

    // Replaces the value of every quoted jam name that follows `marker`. A marker without a closing
    // quote after it leaves the rest of the text as it is.
    bool redact_quoted_values(std::string_view text, std::string_view marker, std::string& out)
    {
        std::size_t hit = text.find(marker);
        if (hit == std::string_view::npos)
            return false;
        const char quote = marker.back();
        std::size_t pos = 0;
        while (hit != std::string_view::npos) {
            const std::size_t value = hit + marker.size();
            const std::size_t close = text.find(quote, value);
            if (close == std::string_view::npos)
                break;
            out.append(text.substr(pos, value - pos));
            out.append("<redacted>");
            pos = close;
            hit = text.find(marker, close + 1);
        }
        out.append(text.substr(pos));
        return true;
    }

    bool redact_user_names(std::string_view text, std::string_view prefix,
        std::string_view separator, UnterminatedUserName unterminated, std::string& out)
    {
        std::size_t hit = prefix.empty() ? std::string_view::npos : text.find(prefix);
        if (hit == std::string_view::npos)
            return false;
        std::size_t pos = 0;
        while (hit != std::string_view::npos) {
            const std::size_t name = hit + prefix.size();
            out.append(text.substr(pos, name - pos));
            out.append("<user>");
            std::size_t name_end = std::string_view::npos;
            if (unterminated == UnterminatedUserName::EndAtWhitespace) {
                // The name ends at the separator or at white space, whichever comes first; the scan
                // stops there, so the pass stays linear.
                std::size_t i = name;
                while (i < text.size() && whitespace_length_at(text, i) == 0
                    && !(!separator.empty() && text.compare(i, separator.size(), separator) == 0))
                    ++i;
                name_end = i;
            } else {
                name_end = separator.empty() ? std::string_view::npos : text.find(separator, name);
                if (name_end == std::string_view::npos)
                    return true;
            }
            // The search for the next prefix starts at the separator itself, which is where a
            // following home path such as "/Users/a/Users/b" begins.
            pos = name_end;
            hit = text.find(prefix, pos);
        }
        out.append(text.substr(pos));
        return true;
    }

    // The user names of macOS and Linux home directories ("/Users/" and "/home/"), in one scan over
    // the slashes of the text. Each name ends at the next "/" or white space and the scan goes on
    // from there, so the result equals running the two prefixes one after the other.
    bool redact_home_user_names(std::string_view text, std::string& out)
    {
        static constexpr std::string_view kPrefixes[] = { "/Users/", "/home/" };
        std::size_t pos = 0;
        std::size_t slash = text.find('/');
        bool changed = false;
        while (slash != std::string_view::npos) {
            std::size_t prefix_size = 0;
            for (std::string_view prefix : kPrefixes) {
                if (text.compare(slash, prefix.size(), prefix) == 0)
                    prefix_size = prefix.size();
            }
            if (prefix_size == 0) {
                slash = text.find('/', slash + 1);
                continue;
            }
            changed = true;
            const std::size_t name = slash + prefix_size;
            out.append(text.substr(pos, name - pos));
            out.append("<user>");
            std::size_t i = name;
            while (i < text.size() && text[i] != '/' && whitespace_length_at(text, i) == 0)
                ++i;
            pos = i;
            slash = text.find('/', i);
        }
        if (!changed)
            return false;
        out.append(text.substr(pos));
        return true;
    }

    // Two buffers that the passes write into in turn, so a long text costs two allocations however
    // many passes change it.
    class PassBuffers {
    public:
        explicit PassBuffers(std::string first)
            : m_current(std::move(first))
        {
            m_next.reserve(m_current.size() + 64);
        }

        // Runs one pass from the current text into the other buffer; a pass that changes nothing
        // answers false and leaves the current text as it is.
        template <class Pass> void run(Pass&& pass)
        {
            m_next.clear();
            if (pass(std::string_view(m_current), m_next))
                std::swap(m_current, m_next);
        }

        std::string take() { return std::move(m_current); }

    private:
        std::string m_current;
        std::string m_next;
    };

} // namespace

std::string redact_between_prefix_and_sep(std::string_view text, std::string_view prefix,
    std::string_view separator, UnterminatedUserName unterminated)
{
    std::string out;
    if (!redact_user_names(text, prefix, separator, unterminated, out))
        return std::string(text);
    return out;
}

std::string scrub_and_truncate_text(std::string_view input, std::size_t max_chars)
{
    if (max_chars == 0)
        return {};
    PassBuffers text(is_valid_utf8_fast(input) ? std::string(input) : utf8_lossy(input));

    // Signed download links and credentialed endpoints carry their secrets in exactly these parts.
    text.run(strip_url_userinfo);
    text.run(strip_url_queries);

    text.run(replace_local_and_file_urls);

    auto user_names = [&](std::string_view prefix, std::string_view separator,
                          UnterminatedUserName unterminated) {
        text.run([&](std::string_view in, std::string& out) {
            return redact_user_names(in, prefix, separator, unterminated, out);
        });
    };
    text.run(redact_home_user_names);
    user_names("\\\\Users\\\\", "\\\\", UnterminatedUserName::DropRest);
    user_names("C:\\Users\\", "\\", UnterminatedUserName::DropRest);

    text.run(rewrite_tokens);

    static constexpr std::array<std::string_view, 6> kJamMarkers = {
        "jam=\"",
        "jam:\"",
        "jam: \"",
        "jam='",
        "jam:'",
        "jam: '",
    };
    for (std::string_view marker : kJamMarkers)
        text.run([&](std::string_view in, std::string& out) {
            return redact_quoted_values(in, marker, out);
        });

    // Credentials, whatever path the text takes out of the machine: header values, bearer tokens
    // and "...token=", "...key=", "...secret=", "...password=" values. Last, so that no value it
    // replaces can swallow a query string or a jam marker before the passes above have seen them.
    text.run(redact_secrets_into);

    std::string result = text.take();
    if (count_scalars(result) <= max_chars)
        return result;
    std::string cut(take_scalars(result, max_chars));
    cut.append(kTruncationMarker);
    return cut;
}

} // namespace brx
