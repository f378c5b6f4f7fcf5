#include "issues/secret_redaction.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

namespace brx {

namespace {

    constexpr auto npos = std::string_view::npos;
    constexpr std::string_view kHeaderName = "authorization";

    bool is_blank(char c)
    {
        return c == ' ' || c == '\t';
    }
    bool is_quote(char c)
    {
        return c == '"' || c == '\'';
    }
    bool is_line_break(char c)
    {
        return c == '\n' || c == '\r';
    }

    // Where an unquoted value ends: white space, the separators of query strings, lists and
    // key-value texts, quotes and closing brackets. Never at "<": a password may hold one.
    bool ends_plain_value(char c)
    {
        switch (c) {
        case '&':
        case ';':
        case ',':
        case '"':
        case '\'':
        case ')':
        case ']':
        case '}':
            return true;
        default:
            return false;
        }
    }

    bool is_token_char(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
    }

    bool is_word_char(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    // The schemes a credential header's value may begin with (lower case, as the text is read).
    // After one of them the credential may follow on the next line, even unfolded.
    bool is_auth_scheme(std::string_view word)
    {
        static constexpr std::array<std::string_view, 18> kSchemes
            = { "basic", "bearer", "digest", "negotiate", "ntlm", "token", "apikey", "dpop", "hoba",
                  "mutual", "oauth", "aws4-hmac-sha256", "scram-sha-1", "scram-sha-256", "vapid",
                  "privatetoken", "concealed", "gnap" };
        return std::find(kSchemes.begin(), kSchemes.end(), word) != kSchemes.end();
    }

    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    // Skips Unicode white space, line breaks included, and with `escaped` also white space
    // written as escapes.
    std::size_t skip_whitespace(std::string_view s, std::size_t i, bool escaped)
    {
        while (i < s.size()) {
            std::size_t ws = whitespace_length_at(s, i);
            if (ws == 0 && escaped)
                ws = escaped_whitespace_length_at(s, i);
            if (ws == 0)
                break;
            i += ws;
        }
        return i;
    }

    std::size_t plain_value_end(std::string_view s, std::size_t from)
    {
        while (from < s.size() && !ends_plain_value(s[from]) && whitespace_length_at(s, from) == 0)
            ++from;
        return from;
    }

    std::size_t line_end(std::string_view s, std::size_t from)
    {
        while (from < s.size() && !is_line_break(s[from]))
            ++from;
        return from;
    }

    // How deep a quote is escaped by the `run` backslashes before it: 0 for none or an even number
    // (the backslashes are text and the quote is bare), 1 for "\"", 2 for "\\\"" (a quote in a
    // string in a string), and so on: each level doubles the backslashes and adds one. Past five
    // levels all count alike, which keeps the search for closing quotes linear.
    int escape_level(std::size_t run)
    {
        if (run % 2 == 0)
            return 0;
        return std::min(static_cast<int>(std::bit_width(run)), 5);
    }

    // A quote at some position, with the backslashes that escape it.
    struct Quote {
        std::size_t length = 0; // 0: no quote there
        char quote = 0;
        int level = 0;
    };

    Quote quote_at(std::string_view s, std::size_t i)
    {
        std::size_t j = i;
        while (j < s.size() && s[j] == '\\')
            ++j;
        if (j >= s.size() || !is_quote(s[j]))
            return {};
        return { j + 1 - i, s[j], escape_level(j - i) };
    }

    // Where quoted values end: at the first quote of the same kind escaped as deep as the opening
    // one or less (a shallower one closes the string around the value). A quoted value may span
    // lines (a key in PEM form), so only the end of the text stops the search. A search that
    // finds nothing is remembered: values open at ever later positions, and no later one of the
    // same kind and depth can close either, so a text of unclosed quotes is read once per depth.
    class QuoteCloser {
    public:
        explicit QuoteCloser(std::string_view s)
            : m_s(s)
        {
        }

        // The end of the value that `open` opens and that starts at `from`: the first backslash
        // before the closing quote, or the quote itself when it is bare.
        std::optional<std::size_t> find(std::size_t from, const Quote& open)
        {
            Miss& miss = m_misses[open.quote == '"' ? 0 : 1];
            if (from >= miss.from && open.level <= miss.level)
                return std::nullopt;
            std::size_t run = 0;
            for (std::size_t i = from; i < m_s.size(); ++i) {
                const char c = m_s[i];
                if (c == '\\') {
                    ++run;
                    continue;
                }
                if (c == open.quote && escape_level(run) <= open.level)
                    return run % 2 == 1 ? i - run : i;
                run = 0;
            }
            if (open.level >= miss.level)
                miss = { from, open.level };
            return std::nullopt;
        }

    private:
        struct Miss {
            std::size_t from = npos;
            int level = -1;
        };
        std::string_view m_s;
        std::array<Miss, 2> m_misses {};
    };

    // Whether the quoted text from `open` to `close` on a header's line is no quoted parameter
    // but the end of the string the header was written in and the start of the next one: what
    // it holds starts with a separator of JSON or of a list ("Basic dXNlcjpwYXNz==\",\"client_
    // secret\":..." reads "," between the quotes), or what follows it makes it a name ("Basic
    // abc= \"password\": ...").
    bool ends_the_string(std::string_view s, std::size_t open, std::size_t close)
    {
        const std::size_t inside = skip_whitespace(s, open + 1, false);
        if (inside < close) {
            switch (s[inside]) {
            case ',':
            case ';':
            case ':':
            case '}':
            case ']':
                return true;
            default:
                break;
            }
        }
        const std::size_t after = skip_whitespace(s, close + 1, false);
        return after < s.size() && (s[after] == ':' || s[after] == '=');
    }

    // The closing quote of a quoted header parameter opened at `open` on its line; the end of the
    // line (or of the text) when it has none.
    std::size_t parameter_close(std::string_view s, std::size_t open)
    {
        const char quote = s[open];
        for (std::size_t i = open + 1; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size() && !is_line_break(s[i + 1]))
                ++i;
            else if (is_line_break(s[i]) || s[i] == quote)
                return i;
        }
        return s.size();
    }

    // The end of an unquoted credential header value that begins at `from` (not white space):
    // the whole rest of its line, whatever its scheme and parameters ("AWS4-HMAC-SHA256
    // Credential=..., Signature=..."), and the lines folded onto it (a line break followed by a
    // blank). After a scheme alone the credential may also follow on the next line unfolded, or
    // after any other white space. A quote right after "=" or after the scheme opens a quoted
    // parameter or credential (Token token="...", Bearer "..."), taken whole, unless it reads as
    // the end of the string the header was written in (see ends_the_string); any other unescaped
    // quote closes that string (a JSON or shell string). Backslash escapes are read as part of the
    // value, so in a string the value ends at the quote that closes it.
    //
    // Linear: the value is read once up to its end; only a quoted parameter that turns out to end
    // the string is read past it, up to the next quote of its kind, and no later parameter of
    // that kind opens before that quote.
    std::size_t header_value_end(std::string_view s, std::size_t from)
    {
        const std::size_t n = s.size();
        std::size_t i = from;
        std::size_t content_end = from; // after the last character that is not white space
        std::size_t first_word_end = npos; // where white space first followed the value's text
        bool past_first_word = false;
        char last_seen = 0;
        auto scheme_alone = [&](std::size_t at) {
            return !past_first_word
                && is_auth_scheme(
                    s.substr(from, (first_word_end == npos ? at : first_word_end) - from));
        };
        while (i < n) {
            const char c = s[i];
            if (c == '\\' && i + 1 < n && !is_line_break(s[i + 1])) {
                if (first_word_end != npos)
                    past_first_word = true;
                i += 2;
                content_end = i;
                last_seen = 0;
                continue;
            }
            if (is_line_break(c)) {
                const std::size_t next = i + (c == '\r' && i + 1 < n && s[i + 1] == '\n' ? 2 : 1);
                if (next < n && is_blank(s[next])) {
                    // A folded line: the value goes on.
                    if (first_word_end == npos)
                        first_word_end = i;
                    i = next;
                    continue;
                }
                if (!scheme_alone(i))
                    break;
                if (first_word_end == npos)
                    first_word_end = i;
                i = skip_whitespace(s, i, false);
                continue;
            }
            if (is_quote(c)) {
                const std::size_t open = i;
                const bool opens = last_seen == '='
                    || (!past_first_word && (first_word_end != npos || scheme_alone(i)));
                if (!opens)
                    break;
                const std::size_t close = parameter_close(s, i);
                if (close < n && s[close] == c) {
                    if (ends_the_string(s, open, close))
                        break;
                    i = close + 1;
                } else {
                    // A quoted parameter never spans lines; one left open takes the rest of its
                    // line.
                    i = close;
                }
                if (first_word_end == npos)
                    first_word_end = open;
                past_first_word = true;
                content_end = i;
                last_seen = c;
                continue;
            }
            const std::size_t ws = whitespace_length_at(s, i);
            if (ws != 0) {
                if (first_word_end == npos)
                    first_word_end = i;
                i += ws;
                continue;
            }
            if (first_word_end != npos)
                past_first_word = true;
            last_seen = c;
            ++i;
            content_end = i;
        }
        return content_end;
    }

    // Whether the value at `from` is the placeholder an earlier pass put there. Only one that
    // ends where that pass ended a value counts: at the end of the text, white space or a
    // separator, and never inside a quote that closes later. Text that merely starts with the
    // placeholder ("<redacted>SEKRIT") is a value like any other and goes whole.
    bool redacted_before(std::string_view s, std::size_t from, bool closed_quote)
    {
        if (!s.substr(from).starts_with(kRedactedValue) || closed_quote)
            return false;
        const std::size_t end = from + kRedactedValue.size();
        return end == s.size() || whitespace_length_at(s, end) != 0 || ends_plain_value(s[end])
            || quote_at(s, end).length != 0;
    }

    enum class NameKind {
        // "name=value", or "name": value when the name is quoted as in JSON.
        Assignment,
        // A credential header ("Authorization", "Proxy-Authorization"): also "name: value", and
        // its value is the whole rest of the line (see header_value_end).
        Header,
    };

    // After a name at [.., pos): an optional closing quote, white space, "=" (or ":" after a
    // quote or a header name), white space and the value; answers the value's span, or nothing.
    // White space may also be written as an escape, as a JSON string writes a line break ("\n").
    // A quoted value ends at its closing quote (see QuoteCloser); a plain one at the first white
    // space, separator, quote or closing bracket; a header's at the end of its line.
    bool find_assigned_value(
        std::string_view s, std::size_t pos, NameKind kind, QuoteCloser& closer, Span& value)
    {
        const Quote name_quote = quote_at(s, pos);
        const bool quoted_name = name_quote.length != 0;
        std::size_t i = skip_whitespace(s, pos + name_quote.length, true);
        if (i >= s.size())
            return false;
        if (s[i] != '=' && !(s[i] == ':' && (quoted_name || kind == NameKind::Header)))
            return false;
        i = skip_whitespace(s, i + 1, true);
        const Quote value_quote = quote_at(s, i);
        const std::size_t after_quote = i + value_quote.length;
        const std::optional<std::size_t> close
            = value_quote.length == 0 ? std::nullopt : closer.find(after_quote, value_quote);
        if (redacted_before(s, after_quote, close.has_value())) {
            // A value that an earlier pass over this text already redacted keeps what follows it:
            // texts are scrubbed again on their way out, after their lines were folded into one.
            value = { after_quote, after_quote + kRedactedValue.size() };
            return true;
        }
        std::size_t end = i;
        if (value_quote.length != 0) {
            // A quote that never closes leaves no telling where the value ends: the rest of the
            // line goes with it (a header's, with the lines folded onto it), or the next line when
            // nothing follows on this one, which is what follows it once the lines are folded.
            i = after_quote;
            if (close)
                end = *close;
            else if (kind == NameKind::Header)
                end = header_value_end(s, skip_whitespace(s, i, false));
            else
                end = line_end(s, skip_whitespace(s, i, false));
        } else if (kind == NameKind::Header) {
            end = header_value_end(s, i);
        } else {
            end = plain_value_end(s, i);
        }
        if (end == i)
            return false;
        value = { i, end };
        return true;
    }

    // Whether a white-space character ends right before `i`: the scrubber's later passes take the
    // text split there into words.
    bool whitespace_ends_at(std::string_view s, std::size_t i)
    {
        for (std::size_t length = 1; length <= 3 && length <= i; ++length) {
            if (whitespace_length_at(s, i - length) == length)
                return true;
        }
        return false;
    }

    // Whether the word at `i` is one the scrubber's later pass replaces whole as a path ("/x",
    // "C:\\x", "C:/x").
    bool is_path_word(std::string_view s, std::size_t i)
    {
        const std::string_view rest = s.substr(i);
        if (rest.size() >= 2 && rest[0] == '/')
            return whitespace_length_at(rest, 1) == 0;
        return rest.size() >= 3 && rest[0] >= 'a' && rest[0] <= 'z' && rest[1] == ':'
            && (rest[2] == '/' || rest[2] == '\\');
    }

    // A bearer token after "bearer" at [.., pos): white space (line breaks and escapes included,
    // as folded, wrapped or serialised texts separate it), an optional opening quote and the
    // token's characters. A token that starts with the placeholder and goes on is a value like any
    // other, and so that the placeholder never ends up before more of them, a token that ends in
    // "=" before a quote takes the quoted text and what follows it along ("bearer
    // password=\"...\"..."), unless that only ends a string. What would take another rule's
    // name from it is no token: a quoted word followed by ":" or "=" ("bearer \"password\": ..."),
    // a second "bearer" ("Bearer Bearer abc"), or a header's name ("bearer authorization: ...",
    // where the token ends before it).
    // Nor is a path, which the scrubber replaces whole later, user name and all.
    bool find_bearer_token(std::string_view s, std::size_t pos, Span& value)
    {
        const std::size_t after_blank = skip_whitespace(s, pos, true);
        if (after_blank == pos)
            return false;
        const Quote open = quote_at(s, after_blank);
        const std::size_t start = after_blank + open.length;
        if (open.length == 0 && whitespace_ends_at(s, start) && is_path_word(s, start))
            return false;
        std::size_t end = start;
        if (s.substr(start).starts_with(kRedactedValue))
            end += kRedactedValue.size();
        const std::size_t token = end;
        while (end < s.size() && is_token_char(s[end]))
            ++end;
        if (end < s.size() && s[end] == ':' && s.substr(token, end - token).ends_with(kHeaderName))
            end -= kHeaderName.size();
        const std::string_view word = s.substr(token, end - token);
        if (word.empty() || word == "bearer")
            return false;
        if (open.length != 0) {
            const Quote close = quote_at(s, end);
            const std::size_t after = skip_whitespace(s, end + close.length, false);
            if (close.quote == open.quote && after < s.size()
                && (s[after] == ':' || s[after] == '='))
                return false;
        } else {
            while (end < s.size() && s[end - 1] == '=' && is_quote(s[end])) {
                const std::size_t close = parameter_close(s, end);
                if (close >= s.size() || s[close] != s[end] || ends_the_string(s, end, close))
                    break;
                end = close + 1;
                while (end < s.size() && is_token_char(s[end]))
                    ++end;
            }
        }
        value = { start, end };
        return true;
    }

    // Whether a word starts at `i`: nothing, or no letter or digit, is before it, or white space
    // written as an escape is ("line\nBearer abc" in a JSON string).
    bool starts_word(std::string_view s, std::size_t i)
    {
        if (i == 0 || !is_word_char(s[i - 1]))
            return true;
        return (i >= 2 && escaped_whitespace_length_at(s, i - 2) == 2)
            || (i >= 6 && escaped_whitespace_length_at(s, i - 6) == 6);
    }

} // namespace

// The length of white space written as an escape at `i`, as JSON and C strings write it
// ("\n", "\t", "\u00a0"), after any number of backslashes (a string quoted inside another
// doubles them); 0 for anything else.
std::size_t escaped_whitespace_length_at(std::string_view s, std::size_t i)
{
    std::size_t j = i;
    while (j < s.size() && s[j] == '\\')
        ++j;
    if (j == i || j >= s.size())
        return 0;
    switch (s[j]) {
    case 'n':
    case 'r':
    case 't':
    case 'f':
    case 'v':
        return j + 1 - i;
    case 'u': {
        if (s.size() - j < 5)
            return 0;
        char32_t c = 0;
        for (std::size_t k = j + 1; k < j + 5; ++k) {
            const char h = s[k];
            if (h >= '0' && h <= '9')
                c = c * 16 + static_cast<char32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                c = c * 16 + static_cast<char32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                c = c * 16 + static_cast<char32_t>(h - 'A' + 10);
            else
                return 0;
        }
        return is_unicode_whitespace(c) ? j + 5 - i : 0;
    }
    default:
        return 0;
    }
}

bool redact_secrets_into(std::string_view text, std::string& out)
{
    static constexpr std::array<std::string_view, 4> kNameSuffixes
        = { "token", "key", "secret", "password" };
    const std::string lower = to_lower_ascii(text);
    const std::string_view s = lower;
    QuoteCloser closer(s);

    std::size_t copied = 0;
    bool changed = false;
    auto redact = [&](Span value) {
        out.append(text.substr(copied, value.begin - copied));
        out.append(kRedactedValue);
        copied = value.end;
        changed = true;
    };

    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        Span value;
        bool matched = false;
        if (c == 'a' && s.substr(i, kHeaderName.size()) == kHeaderName) {
            matched
                = find_assigned_value(s, i + kHeaderName.size(), NameKind::Header, closer, value);
        } else if (c == 'b' && s.substr(i, 6) == "bearer" && starts_word(s, i)) {
            matched = find_bearer_token(s, i + 6, value);
        } else if (c == 't' || c == 'k' || c == 's' || c == 'p') {
            for (std::string_view name : kNameSuffixes) {
                if (s.substr(i, name.size()) == name) {
                    matched = find_assigned_value(
                        s, i + name.size(), NameKind::Assignment, closer, value);
                    break;
                }
            }
        }
        if (matched && value.begin >= copied) {
            redact(value);
            i = value.end;
            continue;
        }
        ++i;
    }
    if (!changed)
        return false;
    out.append(text.substr(copied));
    return true;
}

std::string redact_secrets(std::string_view text)
{
    std::string out;
    if (!redact_secrets_into(text, out))
        return std::string(text);
    return out;
}

} // namespace brx
