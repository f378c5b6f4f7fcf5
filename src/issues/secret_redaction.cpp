#include "issues/secret_redaction.h"

#include "core/text.h"

#include <array>
#include <optional>

namespace brx {

namespace {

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

    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    std::size_t skip_whitespace(std::string_view s, std::size_t i)
    {
        while (i < s.size()) {
            const std::size_t ws = whitespace_length_at(s, i);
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

    // The closing quote of a quoted text whose opening quote is at `open`, a backslash escaping
    // the character after it; nothing when there is none. A quoted value may span lines (a key in
    // PEM form), so only the end of the text stops the search.
    std::optional<std::size_t> closing_quote(std::string_view s, std::size_t open)
    {
        const char quote = s[open];
        for (std::size_t i = open + 1; i < s.size(); ++i) {
            if (s[i] == '\\')
                ++i;
            else if (s[i] == quote)
                return i;
        }
        return std::nullopt;
    }

    // The length of the quote at `i`: 1 for a quote, 2 for one escaped by a backslash, as text
    // quoted inside another string writes it ({\"password\":\"x\"}); 0 for anything else.
    std::size_t quote_length_at(std::string_view s, std::size_t i)
    {
        if (i < s.size() && is_quote(s[i]))
            return 1;
        return i + 1 < s.size() && s[i] == '\\' && is_quote(s[i + 1]) ? 2 : 0;
    }

    // Where a value opened by an escaped quote at `open` (a backslash and a quote) ends: at the
    // same escaped quote, or at that quote unescaped, which closes the string around it; nothing
    // when neither follows.
    std::optional<std::size_t> escaped_closing_quote(std::string_view s, std::size_t open)
    {
        const char quote = s[open + 1];
        for (std::size_t i = open + 2; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) {
                if (s[i + 1] == quote)
                    return i;
                ++i;
            } else if (s[i] == quote) {
                return i;
            }
        }
        return std::nullopt;
    }

    // The end of an unquoted credential header value that begins at `from`: the whole rest of its
    // line, whatever its scheme and parameters ("AWS4-HMAC-SHA256 Credential=..., Signature=...").
    // A quote right after "=" opens a quoted parameter (Token token="..."), taken whole; any other
    // unescaped quote closes the string the header was written in (a JSON or shell string).
    std::size_t header_value_end(std::string_view s, std::size_t from)
    {
        const std::string_view line = s.substr(0, line_end(s, from));
        std::size_t i = from;
        char last_seen = 0;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '\\' && i + 1 < line.size()) {
                i += 2;
                last_seen = 0;
                continue;
            }
            if (is_quote(c)) {
                if (last_seen != '=')
                    break;
                // A quoted parameter never spans lines; one left open takes the rest of its line.
                const auto close = closing_quote(line, i);
                if (!close)
                    return line.size();
                i = *close + 1;
                last_seen = c;
                continue;
            }
            if (!is_blank(c))
                last_seen = c;
            ++i;
        }
        while (i > from && is_blank(line[i - 1]))
            --i;
        return i;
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
            || quote_length_at(s, end) != 0;
    }

    enum class NameKind {
        // "name=value", or "name": value when the name is quoted as in JSON.
        Assignment,
        // A credential header ("Authorization", "Proxy-Authorization"): also "name: value", and
        // its value is the whole rest of the line.
        Header,
    };

    // After a name at [.., pos): an optional closing quote, white space, "=" (or ":" after a
    // quote or a header name), white space and the value; answers the value's span, or nothing.
    // A quoted value ends at its closing quote; a plain one at the first white space, separator,
    // quote or closing bracket; a header's at the end of its line (see header_value_end).
    bool find_assigned_value(std::string_view s, std::size_t pos, NameKind kind, Span& value)
    {
        std::size_t i = pos;
        const std::size_t name_quote = quote_length_at(s, i);
        const bool quoted_name = name_quote != 0;
        i = skip_whitespace(s, i + name_quote);
        if (i >= s.size())
            return false;
        if (s[i] != '=' && !(s[i] == ':' && (quoted_name || kind == NameKind::Header)))
            return false;
        i = skip_whitespace(s, i + 1);
        std::size_t end = i;
        const std::size_t value_quote = quote_length_at(s, i);
        const std::size_t after_quote = i + value_quote;
        const std::optional<std::size_t> close = value_quote == 0 ? std::nullopt
            : value_quote == 1                                    ? closing_quote(s, i)
                                                                  : escaped_closing_quote(s, i);
        if (redacted_before(s, after_quote, value_quote != 0 && close)) {
            // A value that an earlier pass over this text already redacted keeps what follows it:
            // texts are scrubbed again on their way out, after their lines were folded into one.
            value = { after_quote, after_quote + kRedactedValue.size() };
            return true;
        }
        if (value_quote != 0) {
            // A quote that never closes leaves no telling where the value ends: the rest of the
            // line goes with it.
            i = after_quote;
            end = close ? *close : line_end(s, i);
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

} // namespace

bool redact_secrets_into(std::string_view text, std::string& out)
{
    static constexpr std::array<std::string_view, 4> kNameSuffixes
        = { "token", "key", "secret", "password" };
    const std::string lower = to_lower_ascii(text);
    const std::string_view s = lower;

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
        if (c == 'a' && s.substr(i, 13) == "authorization") {
            matched = find_assigned_value(s, i + 13, NameKind::Header, value);
        } else if (c == 'b' && s.substr(i, 6) == "bearer" && (i == 0 || !is_word_char(s[i - 1]))) {
            std::size_t j = i + 6;
            if (j < s.size() && is_blank(s[j])) {
                while (j < s.size() && is_blank(s[j]))
                    ++j;
                std::size_t end = j;
                while (end < s.size() && is_token_char(s[end]))
                    ++end;
                if (end > j) {
                    value = { j, end };
                    matched = true;
                }
            }
        } else if (c == 't' || c == 'k' || c == 's' || c == 'p') {
            for (std::string_view name : kNameSuffixes) {
                if (s.substr(i, name.size()) == name) {
                    matched = find_assigned_value(s, i + name.size(), NameKind::Assignment, value);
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
