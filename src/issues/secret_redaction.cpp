#include "issues/secret_redaction.h"

#include "core/text.h"

#include <array>

namespace brx {

namespace {

    bool is_blank(char c) { return c == ' ' || c == '\t'; }
    bool is_quote(char c) { return c == '"' || c == '\''; }

    // Where an unquoted value ends: white space, the separators of query strings, lists and
    // key-value texts, quotes and brackets.
    bool ends_plain_value(char c)
    {
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '&':
        case ';':
        case ',':
        case '"':
        case '\'':
        case ')':
        case ']':
        case '}':
        case '<':
        case '>':
            return true;
        default:
            return false;
        }
    }

    bool is_token_char(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
    }

    bool is_word_char(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    // After a name at [.., pos): an optional closing quote, blanks, "=" (or ":" after a quote),
    // blanks and an optional opening quote; answers the value's span, or nothing.
    bool find_assigned_value(std::string_view s, std::size_t pos, bool to_line_end, Span& value)
    {
        std::size_t i = pos;
        bool quoted_name = false;
        if (i < s.size() && is_quote(s[i])) {
            quoted_name = true;
            ++i;
        }
        while (i < s.size() && is_blank(s[i]))
            ++i;
        if (i >= s.size())
            return false;
        if (s[i] != '=' && !(s[i] == ':' && (quoted_name || to_line_end)))
            return false;
        ++i;
        while (i < s.size() && is_blank(s[i]))
            ++i;
        char quote = 0;
        if (i < s.size() && is_quote(s[i]))
            quote = s[i++];
        std::size_t end = i;
        if (quote) {
            while (end < s.size() && s[end] != quote && s[end] != '\n') {
                if (s[end] == '\\' && end + 1 < s.size())
                    ++end;
                ++end;
            }
        } else if (to_line_end) {
            while (end < s.size() && s[end] != '\n' && s[end] != '\r' && s[end] != '"')
                ++end;
        } else {
            while (end < s.size() && !ends_plain_value(s[end]))
                ++end;
        }
        if (end == i)
            return false;
        value = { i, end };
        return true;
    }

} // namespace

std::string redact_secrets(std::string_view text)
{
    static constexpr std::array<std::string_view, 4> kNameSuffixes
        = { "token", "key", "secret", "password" };
    const std::string lower = to_lower_ascii(text);
    const std::string_view s = lower;

    std::string out;
    std::size_t copied = 0;
    auto redact = [&](Span value) {
        out.append(text.substr(copied, value.begin - copied));
        out.append(kRedactedValue);
        copied = value.end;
    };

    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        Span value;
        bool matched = false;
        if (c == 'a' && s.substr(i, 13) == "authorization") {
            matched = find_assigned_value(s, i + 13, true, value);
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
                    matched = find_assigned_value(s, i + name.size(), false, value);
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
    if (copied == 0)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

} // namespace brx
