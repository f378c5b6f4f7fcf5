#include "issues/scrubber.h"

#include "core/text.h"
#include "issues/secret_redaction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

namespace brx {

namespace {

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
        const auto find_separator = [&](std::size_t from) {
            for (std::size_t colon = find_near(s, ':', from); colon != std::string_view::npos;
                 colon = find_near(s, ':', colon + 1)) {
                if (s.substr(colon).starts_with("://"))
                    return colon;
            }
            return std::string_view::npos;
        };
        std::size_t hit = find_separator(0);
        if (hit == std::string_view::npos)
            return false;
        std::size_t pos = 0;
        while (hit != std::string_view::npos) {
            const std::size_t host = local_url_host_length(s, hit + 3);
            std::size_t scheme_start = std::string_view::npos;
            if (host != 0 && ends_with_at(s, hit, "https") && hit - 5 >= pos)
                scheme_start = hit - 5;
            else if (host != 0 && ends_with_at(s, hit, "http") && hit - 4 >= pos)
                scheme_start = hit - 4;
            if (scheme_start != std::string_view::npos) {
                out.append(s.substr(pos, scheme_start - pos));
                out.append(kLocalUrlPlaceholder);
                pos = hit + 3 + host;
            } else if (ends_with_at(s, hit, "file") && hit - 4 >= pos) {
                out.append(s.substr(pos, hit - 4 - pos));
                out.append(kFileUrlPlaceholder);
                out.append("://");
                pos = hit + 3;
            }
            hit = find_separator(std::max(hit + 3, pos));
        }
        if (pos == 0)
            return false;
        out.append(s.substr(pos));
        return true;
    }

    // Per byte: 1 where a URL ends (ASCII white space, quotes, angle brackets, backticks), 2 for a
    // byte that may start a longer white-space character.
    constexpr std::array<unsigned char, 256> kUrlStop = [] {
        std::array<unsigned char, 256> table = kWhitespaceLeadBytes;
        for (unsigned char c : { '"', '\'', '<', '>', '`' })
            table[c] = 1;
        return table;
    }();

    bool is_url_stop_at(std::string_view s, std::size_t i)
    {
        const unsigned char kind = kUrlStop[static_cast<unsigned char>(s[i])];
        return kind == 1 || (kind == 2 && whitespace_length_at(s, i) != 0);
    }

    // Where URLs end, for a pass that asks about ever later positions: at white space, also
    // written as an escape, or at a character that cannot stand in a URL and commonly delimits one
    // in log text (quotes, angle brackets, backticks). Every position up to a stop has that same
    // stop as its end, so the answer is remembered and each byte is looked at once, however many
    // "://" one URL holds ("x://x://x://..." would otherwise be rescanned to its end for each of
    // them).
    class UrlEnds {
    public:
        explicit UrlEnds(std::string_view s)
            : m_s(s)
        {
        }

        std::size_t from(std::size_t pos)
        {
            if (m_scanned && pos <= m_end)
                return m_end;
            std::size_t i = pos;
            while (i < m_s.size() && !is_url_stop_at(m_s, i)) {
                if (m_s[i] != '\\') {
                    ++i;
                    continue;
                }
                // White space written as an escape ends a URL too: a JSON log writes the line
                // break after a request line as "\n", and a query taken up to the next real
                // white space would take the header name on the next line and leave its value.
                if (escaped_whitespace_length_at(m_s, i) != 0)
                    break;
                while (i < m_s.size() && m_s[i] == '\\')
                    ++i;
            }
            m_scanned = true;
            m_end = i;
            return i;
        }

    private:
        std::string_view m_s;
        bool m_scanned = false;
        std::size_t m_end = 0;
    };

    // Where a URL's scheme ends: "://", or with its slashes escaped as JSON writes them
    // (":\/\/", or ":\\\/\\\/" in a string in a string).
    struct SchemeEnd {
        std::size_t at = std::string_view::npos;
        std::size_t length = 0;
    };

    // The first scheme end at or after `from`. Each colon is looked at once, with the
    // backslashes after it.
    SchemeEnd find_scheme_end(std::string_view s, std::size_t from)
    {
        for (std::size_t colon = find_near(s, ':', from); colon != std::string_view::npos;
             colon = find_near(s, ':', colon + 1)) {
            if (const std::size_t length = url_scheme_separator_length(s, colon); length != 0)
                return { colon, length };
        }
        return {};
    }

    // Drops the "user:password@" part and the query string of every URL, the query together with
    // whatever follows it up to the URL's end (its fragment, and any URL nested in it). Each
    // scheme end is looked at on its own, so a URL nested in another one loses its credentials
    // too.
    //
    // Linear however the scheme ends crowd: an authority ends at the first "/", "?", "#" or
    // backslash, and every scheme end holds one, so no byte belongs to two authorities; the URL's
    // end and the next "?" are found from positions that only grow, so each is searched for once
    // per stretch.
    bool strip_url_credentials_and_queries(std::string_view s, std::string& out)
    {
        constexpr auto npos = std::string_view::npos;
        SchemeEnd scheme_end = find_scheme_end(s, 0);
        std::size_t hit = scheme_end.at;
        if (hit == npos)
            return false;
        UrlEnds url_ends(s);
        std::size_t question = 0; // the first "?" at or after the last position asked about
        bool question_known = false;
        std::size_t cut_from = npos; // a query to drop, [cut_from, cut_end)
        std::size_t cut_end = npos;
        std::size_t pos = 0;
        while (hit != npos) {
            const std::size_t authority = hit + scheme_end.length;
            std::size_t authority_end = authority;
            std::size_t at = npos;
            while (authority_end < s.size() && s[authority_end] != '/' && s[authority_end] != '?'
                && s[authority_end] != '#' && s[authority_end] != '\\'
                && !is_url_stop_at(s, authority_end)) {
                if (s[authority_end] == '@')
                    at = authority_end;
                ++authority_end;
            }
            if (at != npos && authority >= pos) {
                out.append(s.substr(pos, authority - pos));
                pos = at + 1;
            }
            // The query's "?" can only follow the authority, which holds none. A URL nested
            // before the query still loses its credentials: the cut waits until the scan has
            // passed them.
            if (cut_end == npos) {
                if (!question_known || (question != npos && question < authority_end)) {
                    question = s.find('?', authority_end);
                    question_known = true;
                }
                const std::size_t end = question == npos ? npos : url_ends.from(authority_end);
                if (question != npos && question < end) {
                    cut_from = question;
                    cut_end = end;
                }
            }
            scheme_end = find_scheme_end(s, authority);
            hit = scheme_end.at;
            if (cut_end != npos && (hit == npos || hit >= cut_from)) {
                out.append(s.substr(pos, cut_from - pos));
                pos = cut_end;
                cut_end = npos;
                // URLs nested in the query went with it.
                scheme_end = find_scheme_end(s, pos);
                hit = scheme_end.at;
            }
        }
        if (pos == 0)
            return false;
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

    // Per byte, for the scan over a token's characters: 1 for ASCII white space, 2 for a byte
    // that may start a longer white-space character or the placeholder of a redacted value ("<"),
    // 0 otherwise.
    constexpr std::array<unsigned char, 256> kTokenStop = [] {
        std::array<unsigned char, 256> table = kWhitespaceLeadBytes;
        table[static_cast<unsigned char>(kRedactedValue[0])] = 2;
        return table;
    }();

    // Whether the placeholder of a redacted value starts at `i`, where a "<" stands. Its second
    // letter tells the other placeholders ("<user>", "<local_url>") at once.
    inline bool redacted_value_at(std::string_view s, std::size_t i)
    {
        return i + 1 < s.size() && s[i + 1] == kRedactedValue[1]
            && s.substr(i).starts_with(kRedactedValue);
    }

    // Splits at runs of white space, rewrites path-like tokens and joins them with single blanks.
    // Stretches that stay as they are (tokens separated by one blank) are copied as a whole. The
    // placeholders of redacted values are passed over whole.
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
                const unsigned char kind = kTokenStop[static_cast<unsigned char>(s[end])];
                if (kind == 2 && s[end] == kRedactedValue[0]) {
                    // A placeholder holds no white space and no ":": a text that held many
                    // secrets holds as many, each passed over whole.
                    if (redacted_value_at(s, end)) {
                        end += kRedactedValue.size();
                        continue;
                    }
                } else if (kind == 1 || (kind == 2 && whitespace_length_at(s, end) != 0)) {
                    break;
                }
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
        if (copied == 0)
            return false;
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
                if (eight_bytes_at(s.data() + i) & kByteOnes * 0x80)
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

    // Replaces the value of every quoted jam name: "jam=" and a quote, or "jam:", white space (or
    // none) and a quote, up to the next quote of the same kind. A marker without a closing quote
    // after it leaves the rest of the text as it is. One scan from left to right: a value taken is
    // skipped whole, and once a quote has no partner after some point, none is looked for again.
    bool redact_jam_names(std::string_view text, std::string& out)
    {
        constexpr auto npos = std::string_view::npos;
        std::size_t hit = text.find("jam");
        if (hit == npos)
            return false;
        const std::size_t n = text.size();
        std::size_t unclosed_double = npos;
        std::size_t unclosed_single = npos;
        std::size_t pos = 0;
        bool changed = false;
        while (hit != npos) {
            std::size_t next = hit + 3;
            std::size_t i = hit + 3;
            if (i < n && (text[i] == '=' || text[i] == ':')) {
                const bool colon = text[i] == ':';
                ++i;
                while (colon && i < n) {
                    const std::size_t ws = whitespace_length_at(text, i);
                    if (ws == 0)
                        break;
                    i += ws;
                }
                if (i < n && (text[i] == '"' || text[i] == '\'')) {
                    std::size_t& unclosed = text[i] == '"' ? unclosed_double : unclosed_single;
                    const std::size_t value = i + 1;
                    const std::size_t close
                        = unclosed != npos && value >= unclosed ? npos : text.find(text[i], value);
                    if (close == npos) {
                        unclosed = std::min(unclosed, value);
                    } else {
                        out.append(text.substr(pos, value - pos));
                        out.append(kRedactedValue);
                        pos = close;
                        next = close + 1;
                        changed = true;
                    }
                }
            }
            hit = text.find("jam", next);
        }
        if (!changed)
            return false;
        out.append(text.substr(pos));
        return true;
    }

    // The first `needle` in `text` from `from`, looked for by its first letter or digit, as
    // text.find(needle, from) would find it. The prefixes of Windows home paths start with
    // backslashes, which crowd escaped JSON: looked for by their first character, each backslash
    // would cost a comparison.
    std::size_t find_by_letter(std::string_view text, std::string_view needle, std::size_t from)
    {
        if (needle.empty() || from > text.size() || text.size() - from < needle.size())
            return std::string_view::npos;
        const auto letter = std::find_if(needle.begin(), needle.end(),
            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
        const std::size_t anchor
            = letter == needle.end() ? 0 : static_cast<std::size_t>(letter - needle.begin());
        // One past the last place where the needle's letter can stand.
        const std::size_t end = text.size() - needle.size() + anchor + 1;
        for (std::size_t at = from + anchor; at < end;) {
            const void* hit = std::memchr(text.data() + at, needle[anchor], end - at);
            if (hit == nullptr)
                break;
            const auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
            if (text.substr(i - anchor, needle.size()) == needle)
                return i - anchor;
            at = i + 1;
        }
        return std::string_view::npos;
    }

    bool redact_user_names(std::string_view text, std::string_view prefix,
        std::string_view separator, UnterminatedUserName unterminated, std::string& out)
    {
        std::size_t hit = prefix.empty() ? std::string_view::npos : find_by_letter(text, prefix, 0);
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
            hit = find_by_letter(text, prefix, pos);
        }
        out.append(text.substr(pos));
        return true;
    }

    // The user names of macOS and Linux home directories ("/Users/" and "/home/"), in one scan over
    // the slashes of the text. Each name ends at the next "/" or white space and the scan goes on
    // from there, so the result equals running the two prefixes one after the other.
    [[gnu::noinline]] bool redact_home_user_names(std::string_view text, std::string& out)
    {
        // A slash followed by the first letter of a prefix, found by a plain scan: paths crowd
        // slashes too densely for a library search per slash to pay.
        auto next_candidate = [&](std::size_t from) {
            for (std::size_t i = from; i + 1 < text.size(); ++i) {
                if (text[i] == '/' && (text[i + 1] == 'U' || text[i + 1] == 'h'))
                    return i;
            }
            return std::string_view::npos;
        };
        std::size_t pos = 0;
        std::size_t slash = next_candidate(0);
        bool changed = false;
        while (slash != std::string_view::npos) {
            const std::size_t prefix_size = home_prefix_length(text, slash);
            if (prefix_size == 0) {
                slash = next_candidate(slash + 1);
                continue;
            }
            changed = true;
            const std::size_t name = slash + prefix_size;
            out.append(text.substr(pos, name - pos));
            out.append("<user>");
            pos = home_user_name_end(text, name);
            slash = next_candidate(pos);
        }
        if (!changed)
            return false;
        out.append(text.substr(pos));
        return true;
    }

    // Two buffers that the passes write into in turn, so a long text costs two allocations however
    // many passes change it. The first pass reads the text where it is: a text that is valid
    // UTF-8 is copied only when no pass changed it.
    class PassBuffers {
    public:
        // A text that is valid UTF-8, which outlives the passes.
        explicit PassBuffers(std::string_view text)
            : m_text(text)
        {
            m_next.reserve(m_text.size() + 64);
        }

        explicit PassBuffers(std::string text)
            : m_current(std::move(text))
            , m_text(m_current)
            , m_owned(true)
        {
            m_next.reserve(m_text.size() + 64);
        }

        // The current text may be viewed in the object itself.
        PassBuffers(const PassBuffers&) = delete;
        PassBuffers& operator=(const PassBuffers&) = delete;

        // Runs one pass from the current text into the other buffer; a pass that changes nothing
        // answers false and leaves the current text as it is.
        template <class Pass> void run(Pass&& pass)
        {
            m_next.clear();
            // A text that grew (a short value's placeholder is longer) is written in room of its
            // own size at once, not copied into room twice as large when the writing outgrows
            // the room of a shorter text.
            if (m_next.capacity() < m_text.size())
                m_next.reserve(m_text.size() + 64);
            if (pass(m_text, m_next)) {
                std::swap(m_current, m_next);
                m_text = m_current;
                m_owned = true;
            }
        }

        std::string take()
        {
            return m_owned ? std::move(m_current) : std::string(m_text);
        }

    private:
        std::string m_current;
        std::string m_next;
        // The current text: m_current once a pass changed it, or the text was not valid UTF-8.
        std::string_view m_text;
        bool m_owned = false;
    };

    // Jam names, URL credentials and queries, and secrets, before any pass inserts a placeholder
    // or folds white space. Run after those, a value would end at a placeholder
    // ("password=hunter2/home/bob/x" at the "<user>" that replaced "bob") and its tail would leave
    // the machine, and a header value could no longer end at its line. These passes only take text
    // away or put "<redacted>" where a value was, in an order where none cuts another short: jam
    // names before secrets, so a plain secret value that runs into a jam marker
    // ("token=abcjam=\"Song\"") cannot take the marker and leave the name; URL queries before
    // secrets, so a "<redacted>" inside a query cannot end the URL before the rest of its query.
    void run_value_passes(PassBuffers& text)
    {
        text.run(redact_jam_names);
        // Signed download links and credentialed endpoints carry their secrets in exactly these
        // parts.
        text.run(strip_url_credentials_and_queries);
        text.run(redact_secrets_into);
    }

} // namespace

std::string redact_values_whole(std::string_view input)
{
    PassBuffers text = is_valid_utf8_fast(input) ? PassBuffers(input)
                                                  : PassBuffers(utf8_lossy(input));
    run_value_passes(text);
    return text.take();
}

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
    PassBuffers text = is_valid_utf8_fast(input) ? PassBuffers(input)
                                                  : PassBuffers(utf8_lossy(input));

    // Each value is taken whole first, while the text is as it came (see run_value_passes).
    run_value_passes(text);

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

    std::string result = text.take();
    // A text holds no more characters than bytes: most are never counted.
    if (result.size() <= max_chars || count_scalars(result) <= max_chars)
        return result;
    std::string cut(take_scalars(result, max_chars));
    cut.append(kTruncationMarker);
    return cut;
}

} // namespace brx
