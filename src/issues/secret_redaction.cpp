#include "issues/secret_redaction.h"

#include "core/text.h"

#include <algorithm>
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

    // The schemes an Authorization value may begin with; the credential follows after a blank.
    bool is_auth_scheme(std::string_view word)
    {
        static constexpr std::array<std::string_view, 10> kSchemes = { "basic", "bearer", "digest",
            "negotiate", "ntlm", "token", "apikey", "dpop", "hoba", "mutual" };
        return std::find(kSchemes.begin(), kSchemes.end(), word) != kSchemes.end();
    }

    std::size_t plain_value_end(std::string_view s, std::size_t from)
    {
        while (from < s.size() && !ends_plain_value(s[from]))
            ++from;
        return from;
    }

    enum class NameKind {
        // "name=value", or "name": value when the name is quoted as in JSON.
        Assignment,
        // An Authorization header: also "Authorization: value", where the value is a credential
        // with an optional scheme before it ("Bearer abc").
        Header,
    };

    // After a name at [.., pos): an optional closing quote, blanks, "=" (or ":" after a quote or a
    // header name), blanks and the value; answers the value's span, or nothing. A value ends where
    // it ends and never later: a quoted one at its closing quote, a plain one at the first blank,
    // separator, quote or bracket, a header's after its credential. So whatever follows on the line
    // (another secret, a jam name the scrubber replaces) is still seen by its own rule.
    bool find_assigned_value(std::string_view s, std::size_t pos, NameKind kind, Span& value)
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
        if (s[i] != '=' && !(s[i] == ':' && (quoted_name || kind == NameKind::Header)))
            return false;
        ++i;
        while (i < s.size() && is_blank(s[i]))
            ++i;
        std::size_t end = i;
        if (i < s.size() && is_quote(s[i])) {
            const char quote = s[i++];
            end = i;
            while (end < s.size() && s[end] != quote && s[end] != '\n') {
                if (s[end] == '\\' && end + 1 < s.size())
                    ++end;
                ++end;
            }
            // No closing quote on the line: the value is what a plain one would be.
            if (end >= s.size() || s[end] != quote)
                end = plain_value_end(s, i);
        } else {
            end = plain_value_end(s, i);
            if (kind == NameKind::Header && is_auth_scheme(s.substr(i, end - i))) {
                std::size_t credential = end;
                while (credential < s.size() && is_blank(s[credential]))
                    ++credential;
                const std::size_t credential_end = plain_value_end(s, credential);
                if (credential > end && credential_end > credential)
                    end = credential_end;
            }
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
