#include "issues/secret_redaction.h"

#include "core/base64.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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
    constexpr bool ends_plain_value(char c)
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

    constexpr bool is_word_char(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    // Tables, as words and tokens are read a character at a time.
    constexpr std::array<bool, 256> kWordChars = [] {
        std::array<bool, 256> table {};
        for (int c = 0; c < 256; ++c)
            table[static_cast<std::size_t>(c)] = is_word_char(static_cast<char>(c));
        return table;
    }();

    constexpr std::array<bool, 256> kTokenChars = [] {
        std::array<bool, 256> table {};
        for (int c = 0; c < 256; ++c)
            table[static_cast<std::size_t>(c)] = is_word_char(static_cast<char>(c))
                || std::string_view("-._~+/=").find(static_cast<char>(c)) != std::string_view::npos;
        return table;
    }();

    bool is_token_char(char c)
    {
        return kTokenChars[static_cast<unsigned char>(c)];
    }

    // How many lower-case ASCII letters start the eight characters at `p`, 8 when all of them
    // are, read at once: the long runs of them in names and words are most of what some readers
    // go through.
    inline std::size_t lower_letters_at(const char* p)
    {
        const std::uint64_t x = eight_bytes_at(p);
        // Each byte without its top bit, so that no sum below carries into the next byte.
        const std::uint64_t low = x & kByteOnes * 0x7f;
        const std::uint64_t lower = (low + kByteOnes * (0x80 - 'a'))
            & ~(low + kByteOnes * (0x80 - 'z' - 1)) & ~x & kByteOnes * 0x80;
        return first_marked_byte(~lower & kByteOnes * 0x80);
    }

    // How many of the eight characters at `p` come before the first that is `a` or `b`, 8 when
    // none is, read at once: quoted values are read through for their closing quote, and for a
    // sign, and most of their characters are neither.
    inline std::size_t none_of_two_at(const char* p, char a, char b)
    {
        const std::uint64_t x = eight_bytes_at(p);
        return first_marked_byte(bytes_equal_to(x, a) | bytes_equal_to(x, b));
    }

    // Where the run of lower-case letters from `at` ends: eight characters at a time while the
    // text holds them, then one at a time.
    inline std::size_t lower_letters_end(std::string_view s, std::size_t at)
    {
        while (at + 8 <= s.size()) {
            const std::size_t letters = lower_letters_at(s.data() + at);
            at += letters;
            if (letters < 8)
                return at;
        }
        while (at < s.size() && s[at] >= 'a' && s[at] <= 'z')
            ++at;
        return at;
    }

    // Whether the characters at `text` are those at `want` (lower-case ASCII), one `Chunk` of
    // them at once, the lower-case letters of `want` matching either case: "a" to "z" in `want`
    // mark the one bit in which the two cases differ.
    template <class Chunk> inline bool chunk_matches(const char* text, const char* want)
    {
        Chunk got = 0;
        Chunk wanted = 0;
        std::memcpy(&got, text, sizeof(Chunk));
        std::memcpy(&wanted, want, sizeof(Chunk));
        constexpr Chunk kOnes = static_cast<Chunk>(~Chunk { 0 }) / 0xff;
        const Chunk from_a = wanted + kOnes * (0x80 - 'a');
        const Chunk past_z = wanted + kOnes * (0x80 - 'z' - 1);
        const Chunk letters = (from_a & ~past_z & kOnes * 0x80) >> 2;
        return (got | letters) == wanted;
    }

    // Whether `s` at `i` starts with `word` (written in lower case), in any letter case. A letter
    // of `word` matches its two cases, anything else only itself; most positions differ at once.
    // Inlined wherever it is asked: a call costs more than comparing a scheme word, and a word
    // written out in the call folds into the comparisons.
    [[gnu::always_inline]] inline bool word_at(
        std::string_view s, std::size_t i, std::string_view word)
    {
        if (i > s.size() || s.size() - i < word.size())
            return false;
        const std::size_t n = word.size();
        const char* const text = s.data() + i;
        // Eight characters at a time, or four, or two, the lower-case letters of `word` (all of
        // it is ASCII) matching either case: long names ("authorization") are read at every
        // header, scheme words ("bearer", "basic") at every line's end in one, and short names
        // ("key", "pwd") at every letter they start with. The last chunk may overlap the one
        // before it, which reads a character twice to the same answer.
        if (n >= 8) {
            for (std::size_t k = 0; k + 8 <= n; k += 8) {
                if (!chunk_matches<std::uint64_t>(text + k, word.data() + k))
                    return false;
            }
            return n % 8 == 0 || chunk_matches<std::uint64_t>(text + n - 8, word.data() + n - 8);
        }
        if (n >= 4)
            return chunk_matches<std::uint32_t>(text, word.data())
                && chunk_matches<std::uint32_t>(text + n - 4, word.data() + n - 4);
        if (n >= 2)
            return chunk_matches<std::uint16_t>(text, word.data())
                && chunk_matches<std::uint16_t>(text + n - 2, word.data() + n - 2);
        for (std::size_t k = 0; k < n; ++k) {
            const char w = word[k];
            const char c = text[k];
            if (w >= 'a' && w <= 'z' ? (c | 0x20) != w : c != w)
                return false;
        }
        return true;
    }

    bool is_word(std::string_view s, std::string_view word)
    {
        return s.size() == word.size() && word_at(s, 0, word);
    }

    enum class Scheme {
        None,
        // Its credential is one token ("Bearer", "Basic").
        Token,
        // Its credential may be a list of parameters ("Digest username=..., nonce=...").
        Parameters,
    };

    // The schemes a credential header's value may begin with (see auth_scheme), asked of a word
    // of four letters to sixteen. Out of line, with what it reads first: inlined where a line of
    // the value ends, it stored that at every line's end, whatever the word.
    [[gnu::noinline]] Scheme known_auth_scheme(std::string_view word)
    {
        struct Known {
            std::string_view name;
            Scheme scheme;
        };
        static constexpr std::array<Known, 18> kSchemes = { {
            { "basic", Scheme::Token },
            { "bearer", Scheme::Token },
            { "negotiate", Scheme::Token },
            { "ntlm", Scheme::Token },
            { "apikey", Scheme::Token },
            { "dpop", Scheme::Token },
            { "digest", Scheme::Parameters },
            { "token", Scheme::Parameters },
            { "hoba", Scheme::Parameters },
            { "mutual", Scheme::Parameters },
            { "oauth", Scheme::Parameters },
            { "aws4-hmac-sha256", Scheme::Parameters },
            { "scram-sha-1", Scheme::Parameters },
            { "scram-sha-256", Scheme::Parameters },
            { "vapid", Scheme::Parameters },
            { "privatetoken", Scheme::Parameters },
            { "concealed", Scheme::Parameters },
            { "gnap", Scheme::Parameters },
        } };
        // The length and the first letter rule out all but one or two schemes before any is
        // read. Each scheme is compared as written out, so that its letters fold into the
        // comparisons (see word_at).
        const char first = static_cast<char>(word[0] | 0x20);
        Scheme found = Scheme::None;
        [&]<std::size_t... K>(std::index_sequence<K...>) {
            (void)((kSchemes[K].name.size() == word.size() && kSchemes[K].name[0] == first
                       && word_at(word, 0, kSchemes[K].name)
                       && (found = kSchemes[K].scheme, true))
                || ...);
        }(std::make_index_sequence<kSchemes.size()>());
        return found;
    }

    // The scheme a credential header's value begins with. After one of them the credential may
    // follow on the next line, even unfolded, when that line reads as its credential. Asked at
    // every line's end in such a value, and of the text before a quote in it: the length rules
    // out most words before a call.
    inline Scheme auth_scheme(std::string_view word)
    {
        if (word.size() < 4 || word.size() > 16)
            return Scheme::None;
        return known_auth_scheme(word);
    }

    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    // escaped_whitespace_length_at, asked about nearly every character a rule reads: only a
    // backslash can start an escape.
    inline std::size_t escaped_blank_length(std::string_view s, std::size_t i)
    {
        return i < s.size() && s[i] == '\\' ? escaped_whitespace_length_at(s, i) : 0;
    }

    // Skips Unicode white space, with `line_breaks` line breaks too, and with `escaped` also white
    // space written as escapes. Every rule reads the text as it came, so "\T" is no tab.
    std::size_t skip_space_run(std::string_view s, std::size_t i, bool line_breaks, bool escaped)
    {
        while (i < s.size()) {
            // ASCII white space, most of any run, is told by the table alone.
            const unsigned char kind = kWhitespaceLeadBytes[static_cast<unsigned char>(s[i])];
            if (kind == 1 && (line_breaks || !is_line_break(s[i]))) {
                ++i;
                continue;
            }
            // Other white space starts with a byte of its own (kind 2), and is never a line break.
            std::size_t ws = kind == 2 ? whitespace_length_at(s, i) : 0;
            if (ws == 0 && escaped)
                ws = escaped_blank_length(s, i);
            if (ws == 0)
                break;
            i += ws;
        }
        return i;
    }

    // Most calls stand on a character that starts no white space at all, and answer at once.
    inline std::size_t skip_space(std::string_view s, std::size_t i, bool line_breaks, bool escaped)
    {
        auto starts_none = [&](std::size_t at) {
            return at >= s.size()
                || (kWhitespaceLeadBytes[static_cast<unsigned char>(s[at])] == 0 && s[at] != '\\');
        };
        if (starts_none(i))
            return i;
        // One space between words, the most common white space of all, or one line break between
        // lines where line breaks are skipped; where they are not, one stops the run at once.
        const char c = s[i];
        if ((c == ' ' || (line_breaks && c == '\n')) && starts_none(i + 1))
            return i + 1;
        if (!line_breaks && is_line_break(c))
            return i;
        return skip_space_run(s, i, line_breaks, escaped);
    }

    // Skips white space other than line breaks, Unicode's included: the scrubber writes every kind
    // as one space, and a second scrub must read the blanks the first one read. With `escaped` it
    // also skips white space written as an escape, which the scrubber leaves as it is.
    std::size_t skip_blanks(std::string_view s, std::size_t i, bool escaped)
    {
        return skip_space(s, i, false, escaped);
    }

    std::size_t skip_whitespace(std::string_view s, std::size_t i, bool escaped)
    {
        return skip_space(s, i, true, escaped);
    }

    // A plain value ends at white space, also at white space written as an escape: in a JSON
    // string "key=abc\npassword = x" holds two lines, and the second name is no part of the
    // first value. It also ends before the backslashes that escape a quote (KEY=U\\" in a string),
    // which say how deep the quote closes a string: the placeholder keeps them.
    // A run of backslashes is read once: what follows its last one decides for every one of them.
    [[gnu::noinline]] std::size_t plain_value_end_at_all(std::string_view s, std::size_t from)
    {
        while (from < s.size() && !ends_plain_value(s[from])
            && whitespace_length_at(s, from) == 0) {
            if (s[from] != '\\') {
                ++from;
                continue;
            }
            std::size_t after = from;
            while (after < s.size() && s[after] == '\\')
                ++after;
            if (after < s.size() && is_quote(s[after]))
                break;
            if (escaped_blank_length(s, from) != 0)
                break;
            from = after;
        }
        return from;
    }

    // plain_value_end_at_all, where most values end: at ASCII white space or a separator, before
    // any character that may start other white space or an escape. What may end a value is told
    // by one table, and only a value that goes on to such a character is read on by the reader
    // of every kind, which keeps more values at hand.
    std::size_t plain_value_end(std::string_view s, std::size_t from)
    {
        static constexpr std::array<bool, 256> kMayEnd = [] {
            std::array<bool, 256> table {};
            for (int c = 0; c < 256; ++c)
                table[static_cast<std::size_t>(c)] = ends_plain_value(static_cast<char>(c))
                    || kWhitespaceLeadBytes[static_cast<std::size_t>(c)] != 0 || c == '\\';
            return table;
        }();
        while (from < s.size()) {
            const char c = s[from];
            if (!kMayEnd[static_cast<unsigned char>(c)]) {
                ++from;
                continue;
            }
            if (ends_plain_value(c) || kWhitespaceLeadBytes[static_cast<unsigned char>(c)] == 1)
                return from;
            return plain_value_end_at_all(s, from);
        }
        return from;
    }

    // The first position at or after `from` that `Next` stops at, remembered from the last search.
    // Whether `Next` stops at a position depends only on the text from there on, so a search that
    // starts inside the stretch the last one read stops where it did: a rule that asks after each
    // of many names in one run ("PWD=/PWD=/...") reads the run once.
    template <std::size_t (*Next)(std::string_view, std::size_t)> class RememberedStop {
    public:
        std::size_t find(std::string_view s, std::size_t from)
        {
            if (from < m_from || from > m_at) {
                m_from = from;
                m_at = Next(s, from);
            }
            return m_at;
        }

    private:
        std::size_t m_from = npos;
        std::size_t m_at = 0;
    };

    // Where plain values end, remembered (see plain_value_end).
    using PlainValueEnds = RememberedStop<plain_value_end>;

    // Where the next line starts after the line break at `at` (CR LF counts as one).
    std::size_t after_line_break(std::string_view s, std::size_t at)
    {
        return at + (s[at] == '\r' && at + 1 < s.size() && s[at + 1] == '\n' ? 2 : 1);
    }

    std::size_t line_end(std::string_view s, std::size_t from)
    {
        while (from < s.size() && !is_line_break(s[from]))
            ++from;
        return from;
    }

    // Where the line that holds `at` starts.
    std::size_t line_start(std::string_view s, std::size_t at)
    {
        while (at > 0 && !is_line_break(s[at - 1]))
            --at;
        return at;
    }

    // Where the blanks from `at` end, at `stop` at the latest.
    std::size_t blanks_end(std::string_view s, std::size_t at, std::size_t stop)
    {
        while (at < stop && is_blank(s[at]))
            ++at;
        return at;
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

    inline Quote quote_at(std::string_view s, std::size_t i)
    {
        if (i >= s.size())
            return {};
        // A bare quote, the most common of all, is told by its one character.
        const char c = s[i];
        if (is_quote(c))
            return { 1, c, 0 };
        if (c != '\\')
            return {};
        std::size_t j = i;
        while (j < s.size() && s[j] == '\\')
            ++j;
        if (j >= s.size() || !is_quote(s[j]))
            return {};
        return { j + 1 - i, s[j], escape_level(j - i) };
    }

    // Where the value that `open` opens and that starts at `from` ends, if it does before `limit`:
    // at the first quote of the same kind escaped as deep as the opening one or less (a shallower
    // one closes the string around the value), its first backslash or the quote itself when it
    // is bare.
    inline std::optional<std::size_t> closing_quote_before(
        std::string_view s, std::size_t from, std::size_t limit, const Quote& open)
    {
        std::size_t i = from;
        while (i < limit) {
            // What is neither the quote nor a backslash is passed over eight characters at a time
            // while the search has that many left.
            if (limit - i >= 8) {
                const std::size_t other = none_of_two_at(s.data() + i, open.quote, '\\');
                i += other;
                if (other == 8)
                    continue;
            }
            std::size_t run = 0;
            while (i < limit && s[i] == '\\') {
                ++run;
                ++i;
            }
            if (i == limit)
                break;
            if (s[i] == open.quote && escape_level(run) <= open.level)
                return run % 2 == 1 ? i - run : i;
            ++i;
        }
        return std::nullopt;
    }

    // Where quoted values end (see closing_quote_before). A quoted value may span lines (a key in
    // PEM form), so only the end of the text stops the search. A search that finds nothing is
    // remembered: values open at ever later positions, and no later one of the same kind and
    // depth can close either, so a text of unclosed quotes is read once per depth.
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
            const std::optional<std::size_t> end = closing_quote_before(m_s, from, m_s.size(), open);
            if (!end && open.level >= miss.level)
                miss = { from, open.level };
            return end;
        }

    private:
        struct Miss {
            std::size_t from = npos;
            int level = -1;
        };
        std::string_view m_s;
        std::array<Miss, 2> m_misses {};
    };

    // The separators of JSON and of lists that follow the end of a string.
    bool separates_after_a_string(char c)
    {
        switch (c) {
        case ',':
        case ';':
        case ':':
        case '}':
        case ']':
            return true;
        default:
            return false;
        }
    }

    // Whether the quoted text from `open` to `close` on a header's line is no quoted parameter
    // but the end of the string the header was written in and the start of the next one: what
    // it holds starts with a separator of JSON or of a list ("Basic dXNlcjpwYXNz==\",\"client_
    // secret\":..." reads "," between the quotes), or what follows it makes it a name ("Basic
    // abc= \"password\": ..."), unless it is the value of a key or parameter before it
    // (`after_colon`, "Authorization: session: 'x' =", "response=\"...\": ok").
    bool ends_the_string(
        std::string_view s, std::size_t open, std::size_t close, bool after_colon = false)
    {
        const std::size_t inside = skip_whitespace(s, open + 1, false);
        if (inside < close && separates_after_a_string(s[inside]))
            return true;
        if (after_colon)
            return false;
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

    // A table, as the glued-credential reading scans whole runs of name characters.
    constexpr std::array<bool, 256> kNameChars = [] {
        std::array<bool, 256> table {};
        for (int c = 0; c < 256; ++c)
            table[static_cast<std::size_t>(c)]
                = is_word_char(static_cast<char>(c)) || c == '-' || c == '_' || c == '.';
        return table;
    }();

    constexpr bool is_name_char(char c)
    {
        return kNameChars[static_cast<unsigned char>(c)];
    }

    // Where the run of name characters at `i` ends; `i` when none is there.
    constexpr std::size_t name_end(std::string_view s, std::size_t i)
    {
        while (i < s.size() && is_name_char(s[i]))
            ++i;
        return i;
    }

    // Whether a quote at `i` closes the string it ends rather than opening a value: the separator
    // of JSON or of a list, or the end of the text, follows it.
    bool closes_a_string(std::string_view s, std::size_t i)
    {
        // White space at the end of the text is no text: the scrubber drops it.
        return i >= s.size() || separates_after_a_string(s[i])
            || skip_whitespace(s, i, false) >= s.size();
    }

    // Whether the ":" at `j` starts a value, as a key's does: white space (also written as an
    // escape), a quote or the end of the text follows it. Never in "12:00", "a::b" or "user:pw@".
    bool colon_before_value(std::string_view s, std::size_t j)
    {
        const std::size_t after = j + 1;
        return after >= s.size() || whitespace_length_at(s, after) != 0
            || escaped_blank_length(s, after) != 0 || quote_at(s, after).length != 0
            || word_at(s, after, kRedactedValue);
    }

    constexpr bool is_lower_letter(char c)
    {
        return c >= 'a' && c <= 'z';
    }

    constexpr bool is_upper_letter(char c)
    {
        return c >= 'A' && c <= 'Z';
    }

    // Whether the placeholder that the scrubber writes for the scheme of a local service's or a
    // file URL starts at `i` ("<local_url>/p" was "http://127.0.0.1/p").
    bool starts_url_placeholder(std::string_view s, std::size_t i)
    {
        return word_at(s, i, kLocalUrlPlaceholder) || word_at(s, i, kFileUrlPlaceholder);
    }

    // Which assignments names_an_assignment counts.
    enum class Assignments {
        // Also "name=value" with nothing between its parts: what a scheme's token is not.
        All,
        // Only those no value reads like: a header line or a key ("Content-Length: 0", "timeout:
        // 30", "\"api_key\": ..."), or one spaced as settings files space them ("password = x").
        // "user=bob" may be a value itself ("Authorization: user=bob").
        Spaced,
    };

    // Whether what follows the bare name that ends at `j` makes it the name of an assignment or of
    // a header line (see names_an_assignment). The bearer rule, which reads the name's characters
    // for its token too, asks here once it found where they end.
    bool assigns_after_name(std::string_view s, std::size_t j, Assignments which)
    {
        const std::size_t n = s.size();
        if (j < n && s[j] == ':')
            return colon_before_value(s, j);
        if (j < n && s[j] == '=') {
            if (which != Assignments::All)
                return false;
            const std::size_t after = j + 1;
            if (after >= n)
                return false;
            const Quote value_quote = quote_at(s, after);
            if (value_quote.length != 0)
                return !closes_a_string(s, after + value_quote.length);
            // What the scrubber wrote for a value or a URL's scheme stands where the value was
            // ("bearer\nAPI_URL=http://localhost:8080" reads "bearer API_URL=<local_url>:8080" to
            // a second scrub, its lines folded).
            return (is_token_char(s[after]) && s[after] != '=')
                || word_at(s, after, kRedactedValue) || starts_url_placeholder(s, after);
        }
        const std::size_t k = skip_blanks(s, j, true);
        return k > j && k < n && (s[k] == '=' || s[k] == ':');
    }

    // Whether the name of an assignment or of a header line starts at `i`, so what starts there
    // is no credential of its own: a word, bare or quoted (with its quotes escaped at any depth),
    // followed by ":" and white space, a quote or the end of the text, by blanks (escaped ones too,
    // as in "client_secret\u00a0=\u00a0x" inside a JSON string) and "=" or ":", or (with
    // Assignments::All) by one "=" and a value ("password=x", "KEY=\"...\""). A word that only
    // "=" padding follows ("dXNlcg==") is a credential. A text scrubbed once reads the same: its
    // line breaks became blanks, so nothing here asks whether a line starts at `i`.
    bool names_an_assignment(std::string_view s, std::size_t i, Assignments which)
    {
        const Quote open = quote_at(s, i);
        const std::size_t word = i + open.length;
        std::size_t j = name_end(s, word);
        if (j == word)
            return false;
        if (open.length != 0) {
            const Quote close = quote_at(s, j);
            if (close.length == 0 || close.quote != open.quote)
                return false;
            j = skip_whitespace(s, j + close.length, false);
            return j < s.size() && (s[j] == ':' || s[j] == '=');
        }
        return assigns_after_name(s, j, which);
    }

    // Whether a line at `i` (after its leading blanks) reads as text of its own: a key of a
    // settings file ("timeout: 30", "retries = 3"), a header or a status line, or a frame of a
    // stack trace ("at f (x.js:1)", or a bare "at" where a text was cut after it, which the
    // scrubber leaves without the blank after it). Inlined: the bearer rule asks at every word
    // after its scheme, and most words answer at their first two letters.
    [[gnu::always_inline]] inline bool starts_frame_or_status_line(
        std::string_view s, std::size_t i)
    {
        if (word_at(s, i, "at"))
            return i + 2 >= s.size() || whitespace_length_at(s, i + 2) != 0;
        return word_at(s, i, "http/");
    }

    bool reads_as_own_line(std::string_view s, std::size_t i)
    {
        return starts_frame_or_status_line(s, i) || names_an_assignment(s, i, Assignments::Spaced);
    }

    constexpr bool is_digit(char c)
    {
        return c >= '0' && c <= '9';
    }

    // A set of characters, as a table by their value.
    using CharSet = std::array<bool, 256>;

    // The characters that names (in lower case, or starting with a sign) start with, in either
    // case.
    constexpr CharSet first_characters(const auto& names)
    {
        CharSet set {};
        for (const std::string_view name : names) {
            const char c = name[0];
            set[static_cast<unsigned char>(c)] = true;
            if (c >= 'a' && c <= 'z')
                set[static_cast<unsigned char>(c - 'a' + 'A')] = true;
        }
        return set;
    }

    // Where a credential run together with the name after it ends ("SEKRIT7NQ8password=x",
    // "...7NQ8Authorization: ...", "...7NQ8API_KEY = x", "...7NQ8=password=x"), for a value or a
    // token that reads as a name: the name starts where lower case follows capitals or digits (at
    // the capital before, when a name the rules know starts there), or, with no lower case, at
    // the first name a rule reads or after "=" padding. Only what reads as a credential is split
    // off: at least 8 characters without lower case, and with a digit or 12 characters without a
    // separator unless lower case marks where the name starts ("PRIVATE_KEY",
    // "STRIPE_PUBLISHABLE_KEY" are names). npos when no credential is run together at `begin`.
    constexpr std::size_t kShortestGlued = 8;
    constexpr std::array<std::string_view, 8> kRuleNames
        = { "authorization", "token", "key", "secret", "password", "passwd", "_pass", "cookie" };

    // Whether the run of name characters from `i`, a lower-case letter, reads as a name written
    // in words: no digit, and no lower-case letter alone before a capital ("apiKey",
    // "private_key", "Authorization"), unlike the rest of a mixed-case credential run into a name
    // ("lRWGuM3GCookie").
    bool reads_as_written_name(std::string_view s, std::size_t i)
    {
        std::size_t lower_run = 0;
        for (; i < s.size() && is_name_char(s[i]); ++i) {
            if (is_digit(s[i]) || (lower_run == 1 && is_upper_letter(s[i])))
                return false;
            lower_run = is_lower_letter(s[i]) ? lower_run + 1 : 0;
        }
        return true;
    }

    bool letters_spelt_as_name(std::string_view s, std::size_t at);

    // What a glued reading's answer is used for: where a value ends, which a second scrub must
    // read the same with the placeholder before the rest; or only whether a line is a credential
    // at all, which a line's whole value then is.
    enum class GluedUse {
        ValueEnd,
        Verdict,
    };

    bool is_name_separator(char c)
    {
        return c == '_' || c == '-' || c == '.';
    }

    // Whether a bare word at `i` that no rule names comes right before ":" ("QWERTZUI: 401"):
    // after "=" padding it is as likely the rest of the value as a key of its own.
    bool plain_key_before_colon(std::string_view s, std::size_t i)
    {
        const std::size_t end = name_end(s, i);
        if (end == i || end >= s.size() || s[end] != ':')
            return false;
        return std::none_of(kRuleNames.begin(), kRuleNames.end(), [&](std::string_view rule) {
            return end - i >= rule.size() && word_at(s, end - rule.size(), rule);
        });
    }

    std::size_t split_where_case_changes(std::string_view s, std::size_t begin, bool& written_name,
        GluedUse use = GluedUse::ValueEnd)
    {
        written_name = true;
        static constexpr std::size_t kShortest = kShortestGlued;
        static constexpr std::size_t kShortestWithoutDigit = 12;
        static constexpr std::array<std::string_view, 5> kCapitalisedNames
            = { "authorization", "proxy-authorization", "bearer", "cookie", "set-cookie" };
        static constexpr CharSet kRuleNameStarts = first_characters(kRuleNames);
        static constexpr CharSet kCapitalisedNameStarts = first_characters(kCapitalisedNames);
        // Asked at every character of a long run: the characters the names start with rule out
        // most places at once, and the first letter most names.
        auto names_at = [&](std::size_t i, const auto& names, const CharSet& starts) {
            if (!starts[static_cast<unsigned char>(s[i])])
                return false;
            const char first = s[i] == '_' ? '_' : static_cast<char>(s[i] | 0x20);
            return std::any_of(names.begin(), names.end(),
                [&](std::string_view name) { return name[0] == first && word_at(s, i, name); });
        };
        bool digit = false;
        bool separated = false; // a separator among the first kShortestWithoutDigit characters
        auto credential_before = [&](std::size_t i) {
            return i - begin >= kShortest
                && (digit || (!separated && i - begin >= kShortestWithoutDigit));
        };
        // Without lower case, a rule's word splits the credential off only where it starts the
        // name that ends the run, words of letters ("...7NQ8SECRET_KEY"), never inside the
        // credential ("...7KEYQ9X = x").
        auto starts_last_name = [&](std::size_t at) {
            std::size_t end = at;
            while (end < s.size() && is_name_char(s[end]) && !is_digit(s[end]))
                ++end;
            if (end < s.size() && is_name_char(s[end]))
                return false;
            return std::any_of(kRuleNames.begin(), kRuleNames.end(), [&](std::string_view rule) {
                return end - at >= rule.size() && word_at(s, end - rule.size(), rule);
            });
        };
        std::size_t i = begin;
        for (; i < s.size() && is_name_char(s[i]); ++i) {
            if (is_lower_letter(s[i])) {
                // Too short a credential before it, even with the capital before it.
                if (i - begin < kShortest)
                    return npos;
                std::size_t name = i;
                if (!is_lower_letter(s[i - 1])
                    && names_at(i - 1, kCapitalisedNames, kCapitalisedNameStarts))
                    name = i - 1;
                if (name - begin < kShortest)
                    return npos;
                // After a separator, lower case goes on with the same token
                // ("QWERTZUI-qwertyuiop"), unless a rule's name starts there.
                if (is_name_separator(s[name - 1]) && !names_at(name, kRuleNames, kRuleNameStarts))
                    return npos;
                // Where the rest reads as no name, the credential may have lower case of its own:
                // the name must be spelt as one, with the capital right before the lower case
                // ("SEKRIT0JvwowJCNb:" is one token, "SEKRIT7NQ8timeout:" a token and a name),
                // and that capital must leave a credential long enough before it ("HUNTER2Secret:"
                // reads as no name run into one).
                const std::size_t word = is_upper_letter(s[i - 1]) ? i - 1 : i;
                written_name = reads_as_written_name(s, i) && letters_spelt_as_name(s, word)
                    && word - begin >= kShortest;
                return name;
            }
            if (i > begin && credential_before(i) && names_at(i, kRuleNames, kRuleNameStarts)
                && starts_last_name(i))
                return i;
            digit = digit || is_digit(s[i]);
            if (i - begin < kShortestWithoutDigit && !is_word_char(s[i]))
                separated = true;
        }
        // "=" padding, then the next name; where the value ends there, the name with its sign, as
        // a second scrub reads the placeholder before it as a value already redacted only then
        // (see redacted_before).
        if (!credential_before(i) || i >= s.size() || s[i] != '=')
            return npos;
        while (i < s.size() && s[i] == '=')
            ++i;
        if (i >= s.size())
            return npos;
        const bool name = use == GluedUse::Verdict
            ? is_name_char(s[i]) || quote_at(s, i).length != 0
            : names_an_assignment(s, i, Assignments::All) && !plain_key_before_colon(s, i);
        return name ? i : npos;
    }

    // How the words of a name are written: "client_secret", "Set-Cookie", "API_KEY".
    enum class WordCase {
        Lower,
        Capitalised,
        Upper,
    };

    // The start of a word that names of credentials are commonly made of, which the lower-case
    // run [begin, end) ends in with more before it; npos when it ends in none.
    std::size_t common_name_word_before(std::string_view s, std::size_t begin, std::size_t end)
    {
        static constexpr std::array<std::string_view, 14> kCommonWords
            = { "api", "private", "public", "client", "access", "refresh", "session", "auth", "app",
                  "master", "signing", "service", "account", "secret" };
        for (std::string_view word : kCommonWords) {
            if (end - begin > word.size() && word_at(s, end - word.size(), word))
                return end - word.size();
        }
        return npos;
    }

    // Where a name whose last word starts at `name` starts, back to `begin`: the words joined to
    // that one as names join them, by a separator between words written alike ("client_secret",
    // "db.password", "Set-Cookie", "X-Api-Key", "DB_API_KEY"), or, with `camel_case`, by case
    // once: lower case of two letters at least, with its capital when lower case is before that
    // ("apiKey", "PrivateKey"). What else is before is as likely the end of a credential run into
    // the name ("...kUcdupxjlsecret", "...b2xcjkiw_Cookie", "...cqRzLkProxy-Authorization").
    std::size_t name_words_before(
        std::string_view s, std::size_t begin, std::size_t name, WordCase words, bool camel_case)
    {
        auto lower_before = [&](std::size_t at) {
            while (at > begin && is_lower_letter(s[at - 1]))
                --at;
            return at;
        };
        for (;;) {
            if (name > begin + 1 && is_name_separator(s[name - 1])) {
                const std::size_t word_end = name - 1;
                std::size_t word = word_end;
                if (words == WordCase::Upper) {
                    while (word > begin && is_upper_letter(s[word - 1]))
                        --word;
                } else {
                    word = lower_before(word_end);
                    if (words == WordCase::Lower && word > begin) {
                        // Lower case run on from a credential before it: the name's word is the
                        // common one it ends in ("...9rotawgrmapi_key", "...adadfcprivate_key").
                        const std::size_t common = common_name_word_before(s, word, word_end);
                        if (common != npos)
                            return common;
                    }
                    if (words == WordCase::Capitalised) {
                        if (word == word_end || word == begin || !is_upper_letter(s[word - 1]))
                            return name;
                        --word;
                    }
                }
                if (word == word_end)
                    return name;
                name = word;
                continue;
            }
            if (!camel_case || words != WordCase::Capitalised)
                return name;
            const std::size_t word = lower_before(name);
            if (name - word < 2)
                return name;
            return word > begin + 1 && is_upper_letter(s[word - 1]) && is_lower_letter(s[word - 2])
                ? word - 1
                : word;
        }
    }

    // A mixed-case credential run into a name that a rule reads ("Qz4kT-x9Vprivate_key=",
    // "...XLhJauthorization: ...", "...8CapiKey = x", "...M3GCookie: x", "...L448API_KEY="):
    // the name is the rule's word, in one case, and the words joined to it (see
    // name_words_before). What is split off must read as a credential, with a digit or two
    // capitals in a row, so a name such as "myPrivateKey" or "DB_API_KEY" stays whole. npos when
    // no such name ends the run at `begin`.
    std::size_t split_before_rule_name(std::string_view s, std::size_t begin)
    {
        const std::size_t end = name_end(s, begin);
        if (end - begin < kShortestGlued + 3)
            return npos;
        const char last = static_cast<char>(s[end - 1] | 0x20);
        for (std::string_view rule : kRuleNames) {
            if (last != rule.back() || end - begin <= rule.size()
                || !word_at(s, end - rule.size(), rule))
                continue;
            // "_pass" holds the separator before its word.
            std::size_t name = end - rule.size() + (rule[0] == '_' ? 1 : 0);
            const bool rest_upper
                = std::all_of(s.begin() + name + 1, s.begin() + end, is_upper_letter);
            const bool rest_lower
                = std::all_of(s.begin() + name + 1, s.begin() + end, is_lower_letter);
            WordCase words = WordCase::Lower;
            if (is_upper_letter(s[name]) && rest_upper)
                words = WordCase::Upper;
            else if (is_upper_letter(s[name]) && rest_lower)
                words = WordCase::Capitalised;
            else if (!is_lower_letter(s[name]) || !rest_lower)
                continue;
            // Header names are not written in camel case ("...xPjAuthorization").
            const bool header = rule == "authorization" || rule == "cookie";
            name = name_words_before(s, begin, name, words, !header);
            if (name - begin < kShortestGlued)
                return npos;
            bool credential = false;
            for (std::size_t i = begin; i < name && !credential; ++i) {
                credential = is_digit(s[i])
                    || (is_upper_letter(s[i]) && i + 1 < name && is_upper_letter(s[i + 1]));
            }
            return credential ? name : npos;
        }
        return npos;
    }

    // Whether the letters and digits in [begin, end) read as drawn at random, as the parts of
    // tokens are, rather than written as words: at least 12 of them, and with a digit, a capital
    // past the first ("AKIAIOSFODNN7EXAMPLE") or four switches between lower case, capitals and
    // digits ("9f8a7b6c5d4e3f2a1b0c"); without a digit, six switches between the cases, each
    // case at least three characters in ten ("UpstZAJDDmnMHcOB"). Written words switch rarely,
    // and hold few capitals ("X-B3-TraceId", "IllegalStateException", "sha256sum",
    // "getElementById", "isNaNOrUndefined").
    bool reads_as_random(std::string_view s, std::size_t begin, std::size_t end)
    {
        static constexpr std::size_t kShortest = 12;
        const std::size_t length = end - begin;
        if (length < kShortest)
            return false;
        auto kind = [](char c) { return is_digit(c) ? 0 : is_upper_letter(c) ? 1 : 2; };
        bool digit = is_digit(s[begin]);
        bool capital = false; // past the first character
        std::size_t capitals = is_upper_letter(s[begin]) ? 1 : 0;
        std::size_t switches = 0;
        for (std::size_t i = begin + 1; i < end; ++i) {
            digit = digit || is_digit(s[i]);
            capital = capital || is_upper_letter(s[i]);
            capitals += is_upper_letter(s[i]) ? 1 : 0;
            switches += kind(s[i]) != kind(s[i - 1]) ? 1 : 0;
        }
        if (digit)
            return capital || switches >= 4;
        const std::size_t lower = length - capitals;
        return switches >= 6 && 10 * capitals >= 3 * length && 10 * lower >= 3 * length;
    }

    // The longest word names are made of; a longer run of letters in one case is drawn.
    constexpr std::size_t kLongestWord = 16;

    // Whether a part of a token too short to read as random by its mix alone is still made
    // unlike a written word, as the parts of shorter tokens are: a digit with a letter after it
    // in five characters or more that are no count with its unit ("H34qSs", "2232bf04",
    // "b0AXv0zT"; "sha256", "100ms"); capitals in a run that one lower-case letter ends, after
    // lower case ("tacJztVSzL", "fbZLFo"; "XMLHttpRequest", "getElementById" are words); or
    // seventeen letters or more in one case, longer than the words names are made of.
    bool part_reads_as_drawn(std::string_view s, std::size_t begin, std::size_t end)
    {
        static constexpr std::size_t kShortestMixed = 5;
        const std::size_t length = end - begin;
        if (reads_as_random(s, begin, end))
            return true;
        bool lower = false;
        bool upper = false;
        bool digit = false;
        std::size_t leading_digits = 0;
        bool digit_then_letter = false;
        for (std::size_t i = begin; i < end; ++i) {
            const char c = s[i];
            if (is_digit(c)) {
                digit = true;
                leading_digits += i - begin == leading_digits ? 1 : 0;
                continue;
            }
            digit_then_letter = digit_then_letter || (i > begin && is_digit(s[i - 1]));
            lower = lower || is_lower_letter(c);
            upper = upper || is_upper_letter(c);
            // Lower case, two capitals or more, one lower-case letter, then no more lower case.
            if (is_lower_letter(c) && i >= begin + 3 && is_upper_letter(s[i - 1])
                && is_upper_letter(s[i - 2]) && (i + 1 == end || !is_lower_letter(s[i + 1]))) {
                std::size_t run = i - 1;
                while (run > begin && is_upper_letter(s[run - 1]))
                    --run;
                if (run > begin && is_lower_letter(s[run - 1]))
                    return true;
            }
        }
        if (digit_then_letter && length >= kShortestMixed) {
            // A count with its unit: digits, then lower case only.
            const bool unit = leading_digits > 0 && !upper
                && std::all_of(
                    s.begin() + begin + leading_digits, s.begin() + end, is_lower_letter);
            if (!unit)
                return true;
        }
        return !digit && length > kLongestWord && lower != upper;
    }

    // Whether `test` holds for one of the parts of [begin, end) between the characters that are
    // no letter nor digit, each part given as its begin and end.
    bool some_part(std::string_view s, std::size_t begin, std::size_t end, auto&& test)
    {
        std::size_t part = begin;
        for (std::size_t i = begin; i < end; ++i) {
            if (!is_word_char(s[i])) {
                if (test(part, i))
                    return true;
                part = i + 1;
            }
        }
        return test(part, end);
    }

    // Whether one of the parts of the token in [begin, end), between its separators ("-", ".",
    // "_", "~", "+", "/", "="), reads as random or as drawn (see part_reads_as_drawn).
    bool token_reads_as_random(std::string_view s, std::size_t begin, std::size_t end)
    {
        return some_part(s, begin, end, [&](std::size_t part, std::size_t part_end) {
            return part_reads_as_drawn(s, part, part_end);
        });
    }

    // Whether the letters and digits in [begin, end), with what separates them left out, read as
    // random (see reads_as_random).
    bool letters_read_as_random(std::string_view s, std::size_t begin, std::size_t end)
    {
        std::string letters;
        for (std::size_t i = begin; i < end; ++i) {
            if (is_word_char(s[i]))
                letters += s[i];
        }
        return reads_as_random(letters, 0, letters.size());
    }

    // Whether the letters before the first "=" of a token at [begin, ..) are written as a name
    // is: in lower case with separators ("max_age", "db.host"), as a constant ("MAX_AGE") or in
    // camel case, each capital with lower case after it ("maxAge").
    bool written_as_name(std::string_view s, std::size_t begin, std::size_t end)
    {
        if (begin == end || !(is_lower_letter(s[begin]) || is_upper_letter(s[begin])))
            return false;
        bool lower = false;
        bool upper = false;
        for (std::size_t i = begin; i < end; ++i) {
            lower = lower || is_lower_letter(s[i]);
            upper = upper || is_upper_letter(s[i]);
            if (is_upper_letter(s[i]) && lower && (i + 1 == end || !is_lower_letter(s[i + 1])))
                return false;
        }
        return !(lower && upper) || is_lower_letter(s[begin]) || is_lower_letter(s[begin + 1]);
    }

    // Whether the token at `begin`, right after "Bearer" or on the line after it, is a credential
    // whatever follows it, made as credentials are and names are not: a part reads as random or
    // drawn (see token_reads_as_random), or it holds "=" between its parts ("fbZLFo=ebAaf5"),
    // where names hold it only after a name, and then all of its letters and digits read as
    // random ("sid=AbC123xyz456"), unlike a setting's value ("timeout=30s", "charset=utf-8").
    bool token_made_as_credential(std::string_view s, std::size_t begin)
    {
        // Most tokens asked about are words of names or of prose ("password", "Content-Length",
        // "a="), told in one pass: lower case, a capital only where a part starts, parts no longer
        // than words are, and "=" only at the end.
        std::size_t run = 0;
        std::size_t at = begin;
        for (; at < s.size(); ++at) {
            const char c = s[at];
            if (is_lower_letter(c) || (run == 0 && is_upper_letter(c))) {
                if (++run > kLongestWord)
                    break;
            } else if (c == '-' || c == '_' || c == '.') {
                run = 0;
            } else {
                while (at < s.size() && s[at] == '=')
                    ++at;
                break;
            }
        }
        if (run <= kLongestWord && (at >= s.size() || !is_token_char(s[at])))
            return false;
        std::size_t end = begin;
        std::size_t sign = npos;
        while (end < s.size() && is_token_char(s[end])) {
            if (s[end] == '=' && sign == npos)
                sign = end;
            ++end;
        }
        if (token_reads_as_random(s, begin, end))
            return true;
        std::size_t last = end;
        while (last > begin && s[last - 1] == '=')
            --last;
        if (sign == npos || sign >= last || sign == begin)
            return false;
        if (!written_as_name(s, begin, sign))
            return true;
        return letters_read_as_random(s, begin, end);
    }

    // A credential that only looks like a name because ":" or a spaced "=" follows it ("invalid
    // bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.Sfl3KxwRJSMeKKF2QT4fw: expired"): a token
    // with "=" padding at most, one of whose parts between its separators ("-", ".", "_", "~",
    // "+", "/") reads as random. Names are made of words ("Content-Length", "X-B3-TraceId",
    // "expires_in", "java.lang.IllegalStateException"). Its end, or npos.
    std::size_t credential_before_sign(std::string_view s, std::size_t begin)
    {
        std::size_t end = begin;
        while (end < s.size() && is_token_char(s[end]) && s[end] != '=')
            ++end;
        const bool random = token_reads_as_random(s, begin, end);
        while (end < s.size() && s[end] == '=')
            ++end;
        if (!random || end >= s.size())
            return npos;
        const std::size_t sign = skip_blanks(s, end, true);
        return sign < s.size() && (s[sign] == ':' || (sign > end && s[sign] == '=')) ? end : npos;
    }

    // Whether the token at `begin` is "=" and a value, maybe quoted, after a part that reads as
    // random, as no name of a setting does ("Qv7KHB2V9TJ6SEKRIT=x"; but "AWS_REGION=us-east-1").
    bool random_name_given_value(std::string_view s, std::size_t begin)
    {
        std::size_t end = begin;
        while (end < s.size() && is_token_char(s[end]) && s[end] != '=')
            ++end;
        return end + 1 < s.size() && s[end] == '='
            && ((is_token_char(s[end + 1]) && s[end + 1] != '=') || is_quote(s[end + 1]))
            && token_reads_as_random(s, begin, end);
    }

    // Where a credential run together with the name after it ends, by either reading above: where
    // the case changes when the rest reads as a name, else before a name a rule knows
    // ("...JlRWGuM3GCookie: x").
    std::size_t glued_credential_end(std::string_view s, std::size_t begin,
        std::size_t* case_change = nullptr, GluedUse use = GluedUse::ValueEnd)
    {
        bool written_name = true;
        const std::size_t split = split_where_case_changes(s, begin, written_name, use);
        if (case_change)
            *case_change = split;
        return split != npos && written_name ? split : split_before_rule_name(s, begin);
    }

    // Whether the word at `begin` has a credential's shape at all, read in one pass: without a
    // digit, two capitals in a row or eight characters before its first lower-case letter, nothing
    // is run into a name in it (split_where_case_changes, split_before_rule_name), and without a
    // digit or four capitals none of its parts reads as random (credential_before_sign). A
    // header's name or a key after a scheme word at a line's end ("Authorization",
    // "Content-Length", "timeout") is told from a credential without the readings below.
    bool may_be_credential(std::string_view s, std::size_t begin, std::size_t* run_end = nullptr)
    {
        // What a character of a name is: 0 for none, else a name's character and what kind.
        enum : unsigned char { Other = 1, Lower = 2, Upper = 3, Digit = 4 };
        static constexpr std::array<unsigned char, 256> kKinds = [] {
            std::array<unsigned char, 256> table {};
            for (int c = 0; c < 256; ++c) {
                const char ch = static_cast<char>(c);
                table[static_cast<std::size_t>(c)] = is_digit(ch) ? Digit
                    : is_lower_letter(ch)                         ? Lower
                    : is_upper_letter(ch)                         ? Upper
                    : is_name_char(ch)                            ? Other
                                                                  : 0;
            }
            return table;
        }();
        std::size_t capitals = 0;
        bool two_capitals = false;
        bool lower = false;
        unsigned char previous = 0;
        std::size_t i = begin;
        for (; i < s.size(); ++i) {
            const unsigned char kind = kKinds[static_cast<unsigned char>(s[i])];
            if (kind == 0 || kind == Digit)
                break;
            if (kind == Lower) {
                if (!lower && i - begin >= kShortestGlued)
                    return true;
                lower = true;
                // The rest of a word in lower case, read at once.
                i = lower_letters_end(s, i + 1) - 1;
            } else if (kind == Upper) {
                ++capitals;
                two_capitals = two_capitals || previous == Upper;
            }
            previous = kind;
        }
        if (run_end)
            *run_end = i;
        if (i < s.size() && kKinds[static_cast<unsigned char>(s[i])] == Digit)
            return true;
        // A token goes on with characters no name holds ("abc/def+ghi"): read it whole.
        return two_capitals || capitals >= 4 || (i < s.size() && is_token_char(s[i]));
    }

    // Where a token that reads as a name ends when it is a credential after all: run together with
    // the next name, made like one before a sign, or, last, where its case changes though the rest
    // reads as no name ("AKIAEAB4JEFNJ6GT06UPsecretAKIA...=x"). npos when it is a name.
    std::size_t credential_token_end(
        std::string_view s, std::size_t begin, GluedUse use = GluedUse::ValueEnd)
    {
        if (!may_be_credential(s, begin))
            return npos;
        std::size_t case_change = npos;
        std::size_t end = glued_credential_end(s, begin, &case_change, use);
        if (end == npos)
            end = credential_before_sign(s, begin);
        return end != npos ? end : case_change;
    }

    // The letter trigrams English words hold (scripts/english_ngrams.py): entry 26 a + b has
    // bit c set for the trigram abc, letters counted from 0.
    constexpr std::array<std::uint32_t, 26 * 26> kEnglishTrigrams = {
#include "issues/english_trigrams.inc"
    };

    // The letter quadgrams English words hold, those that start a word and those that end one, and
    // the words of three letters (scripts/english_ngrams.py), each set written as the gaps between
    // its members' numbers: abcd is 26^3 a + 26^2 b + 26 c + d, abc 26^2 a + 26 b + c.
    namespace spelling {
#include "issues/english_quadgrams.inc"
#include "issues/english_words.inc"
    }

    template <std::size_t Members> class LetterSet {
    public:
        // The set whose members' gaps `code` writes, each in base 32 with its last digit from
        // "A".."Z", "a".."f" and the digits before it from "g".."z", "0".."9", "+", "/".
        constexpr explicit LetterSet(std::string_view code)
        {
            std::size_t next = 0; // one past the last member read
            std::size_t gap = 0;
            for (const char c : code) {
                const bool last = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'f');
                const std::size_t digit = c >= 'A' && c <= 'Z' ? static_cast<std::size_t>(c - 'A')
                    : c >= 'a' && c <= 'f' ? static_cast<std::size_t>(c - 'a' + 26)
                    : c >= 'g' && c <= 'z' ? static_cast<std::size_t>(c - 'g')
                    : c >= '0' && c <= '9' ? static_cast<std::size_t>(c - '0' + 20)
                    : c == '+'             ? 30
                                           : 31;
                gap = 32 * gap + digit;
                if (!last)
                    continue;
                const std::size_t member = next + gap - 1;
                m_bits[member / 64] |= std::uint64_t { 1 } << (member % 64);
                next = member + 1;
                gap = 0;
            }
        }

        constexpr bool contains(std::size_t n) const
        {
            return ((m_bits[n / 64] >> (n % 64)) & 1u) != 0;
        }

        // The members from 64 i to 64 i + 63, each as the bit of its number less 64 i, for i
        // below kBitWords.
        constexpr std::uint64_t members_from(std::size_t i) const { return m_bits[i]; }

        // The number of 64-bit words that hold the set.
        static constexpr std::size_t kBitWords = (Members + 63) / 64;

    private:
        std::array<std::uint64_t, kBitWords> m_bits {};
    };

    constexpr std::size_t kQuadgrams = 26 * 26 * 26 * 26;
    constexpr LetterSet<kQuadgrams> kQuadgramsInWords { spelling::kQuadgramsInWords };
    constexpr LetterSet<kQuadgrams> kQuadgramsStartingWords { spelling::kQuadgramsStartingWords };
    constexpr LetterSet<kQuadgrams> kQuadgramsEndingWords { spelling::kQuadgramsEndingWords };
    constexpr LetterSet<26 * 26 * 26> kThreeLetterWords { spelling::kThreeLetterWords };

    // The English words of three letters or more, as the Bloom filter that spelling::kWords writes
    // in base 64 (scripts/english_ngrams.py): every word reads as one, and about one in forty of
    // the strings that are none.
    class WordFilter {
    public:
        // The filter that `base64` writes; one that reads as no word when it cannot be read, so
        // that every word after "bearer" it is asked about goes as a credential would. Its bytes
        // are kept as 64-bit words, the first byte the lowest, so that bit b of the filter is bit
        // b % 64 of word b / 64.
        explicit WordFilter(std::string_view base64)
        {
            const std::string bytes = base64_decode_strict(base64).value_or(std::string());
            if (bytes.size() != spelling::kWordBits / 8)
                return;
            for (std::size_t i = 0; i < bytes.size(); ++i)
                m_words[i / 8] |= std::uint64_t { static_cast<unsigned char>(bytes[i]) }
                    << (8 * (i % 8));
            for (std::size_t i = 0; i < m_four_letters.size(); ++i) {
                for (std::uint64_t both = kQuadgramsStartingWords.members_from(i)
                         & kQuadgramsEndingWords.members_from(i);
                     both != 0; both &= both - 1) {
                    const std::size_t bit = static_cast<std::size_t>(std::countr_zero(both));
                    std::size_t quadgram = 64 * i + bit;
                    std::array<char, 4> letters {};
                    for (std::size_t k = 4; k-- > 0; quadgram /= 26)
                        letters[k] = static_cast<char>('a' + quadgram % 26);
                    std::uint64_t hash = kHashStart;
                    for (const char letter : letters)
                        hash = hash_step(hash, letter);
                    if (contains_hash(hash))
                        m_four_letters[i] |= std::uint64_t { 1 } << bit;
                }
            }
        }

        // The hash that the filter reads a word by (64-bit FNV-1a of its letters in lower case),
        // one letter at a time from kHashStart, so a word's first letters have theirs on the way.
        static constexpr std::uint64_t kHashStart = 0xcbf29ce484222325u;
        static constexpr std::uint64_t hash_step(std::uint64_t hash, char letter)
        {
            return lower_hash_step(hash, static_cast<unsigned char>(letter | 0x20));
        }

        // hash_step of a letter known to be in lower case, as the text holds it: the letters of a
        // word after "bearer" are, past its first, and each is hashed with no case to fold.
        static constexpr std::uint64_t lower_hash_step(std::uint64_t hash, unsigned char letter)
        {
            return (hash ^ letter) * 0x100000001b3u;
        }

        // Whether the word whose hash that is reads as one. The hash, mixed as MurmurHash3 finishes
        // one, picks a block by its low bits and the bits in it by the next nine each: one cache
        // line answers.
        bool contains_hash(std::uint64_t hash) const
        {
            hash ^= hash >> 33;
            hash *= 0xff51afd7ed558ccdu;
            hash ^= hash >> 33;
            hash *= 0xc4ceb9fe1a85ec53u;
            hash ^= hash >> 33;
            constexpr std::size_t kBlocks = spelling::kWordBits / spelling::kWordBlockBits;
            constexpr std::size_t kBlockWords = spelling::kWordBlockBits / 64;
            static_assert(spelling::kWordBlockBits == 512, "a bit of a block is read from nine");
            // The block is a cache line of its own, as the words are aligned on one; said so, the
            // compiler keeps its address at hand for every bit rather than adding it each time.
            const auto* const block = static_cast<const std::uint64_t*>(__builtin_assume_aligned(
                m_words.data() + (hash & (kBlocks - 1)) * kBlockWords, kBlockWords * 8));
            // The bits still to test, the next one lowest: its top three pick the word of the
            // block, the rest the bit in it. Unrolled, as the filter is asked several times for
            // every word after "bearer", and most words are in it.
            std::uint64_t bits = hash >> std::countr_zero(kBlocks);
#pragma GCC unroll 8
            for (std::size_t i = 0; i < spelling::kWordHashes; ++i) {
                if (((block[(bits >> 6) % kBlockWords] >> (bits % 64)) & 1u) == 0)
                    return false;
                bits >>= 9;
            }
            return true;
        }

        // Whether the word of four letters that the quadgram numbered `quadgram` spells (see
        // kQuadgramsInWords) reads as one, for a quadgram that both starts and ends English
        // words: the answer of contains_hash, read when the filter is made. The first part of a
        // word split in two is most often one of them ("keepalive", "hostname"), and a bit is
        // read sooner than a hash is mixed and its bits tested.
        bool contains_four_letters(std::size_t quadgram) const
        {
            return ((m_four_letters[quadgram / 64] >> (quadgram % 64)) & 1u) != 0;
        }

    private:
        static constexpr std::size_t kBlockBytes = spelling::kWordBlockBits / 8;
        alignas(kBlockBytes) std::array<std::uint64_t, spelling::kWordBits / 64> m_words {};
        // The answers of contains_four_letters, as the bits of the quadgrams' numbers; none for a
        // quadgram that starts or ends no word.
        std::array<std::uint64_t, LetterSet<kQuadgrams>::kBitWords> m_four_letters {};
    };

    // Decoded once, when the first word after "bearer" is asked about; out of line, so that
    // english_words, which every reading of a word asks, is a test of one byte where it is asked.
    [[gnu::noinline, gnu::cold]] const WordFilter& decoded_english_words()
    {
        static const WordFilter filter(spelling::kWords);
        return filter;
    }

    // The English words, as the filter holds them.
    [[gnu::always_inline]] inline const WordFilter& english_words()
    {
        static const WordFilter& filter = decoded_english_words();
        return filter;
    }

    // The number of a letter in either case, from 0 for "a" to 25 for "z", as the sets of
    // letters below number them.
    constexpr std::uint32_t letter_number(char c)
    {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(c | 0x20)) - 'a';
    }

    // The number of a letter known to be in lower case, as letter_number numbers it, read without
    // folding its case: past their first, the letters of a word after "bearer" and of a key after
    // a scheme word are in lower case. Any other character numbers 26 or more.
    constexpr std::size_t lower_letter_number(char c)
    {
        return static_cast<unsigned char>(c) - std::size_t { 'a' };
    }

    // The prefixes and the endings of words that the word lists leave out of many of them
    // ("misconfigured", "unmarshalled", "tokenizer", "expirations"), and "id" after a word
    // ("sessionid").
    constexpr std::array<std::string_view, 14> kWordPrefixes = { "un", "re", "de", "dis", "mis",
        "non", "pre", "sub", "over", "under", "inter", "auto", "multi", "co" };
    constexpr std::array<std::string_view, 58> kWordEndings = { "s", "es", "ed", "d", "r", "rs",
        "ing", "er", "ers", "or", "ors", "ize", "izes", "ized", "izer", "izers", "izing", "ization",
        "izations", "ise", "ises", "ised", "iser", "isers", "ising", "isation", "isations", "ation",
        "ations", "able", "ability", "ible", "ably", "ly", "ally", "ness", "ment", "ments", "ity",
        "ities", "ful", "less", "ist", "ists", "ism", "isms", "ive", "ives", "al", "ic", "ical",
        "id", "ion", "ions", "ator", "ators", "ency", "ancy" };
    // The affixes by the two letters at their outer end, in the order they are written, each set
    // as bits by its index in the list (an affix of one letter under every letter next to it):
    // most words start and end with two letters that start or end few of them, or none ("me...",
    // "...tc"). In that order the two letters are the start of a word's first quadgram and the
    // end of its last (see kQuadgramsInWords).
    template <std::size_t N>
    constexpr std::array<std::uint64_t, 26 * 26> affixes_by_two_letters(
        const std::array<std::string_view, N>& affixes, bool last)
    {
        static_assert(N <= 64);
        std::array<std::uint64_t, 26 * 26> table {};
        for (std::size_t i = 0; i < N; ++i) {
            const std::string_view affix = affixes[i];
            const auto outer = static_cast<std::size_t>((last ? affix.back() : affix.front()) - 'a');
            for (std::size_t next = 0; next < 26; ++next) {
                if (affix.size() == 1
                    || static_cast<std::size_t>(affix[last ? affix.size() - 2 : 1] - 'a') == next)
                    table[last ? 26 * next + outer : 26 * outer + next] |= std::uint64_t { 1 } << i;
            }
        }
        return table;
    }
    constexpr auto kWordPrefixesByFirstLetters = affixes_by_two_letters(kWordPrefixes, false);
    constexpr auto kWordEndingsByLastLetters = affixes_by_two_letters(kWordEndings, true);

    // The number of two letters in either case, the first as the tens, as the tables above
    // number them.
    std::size_t two_letters_number(char first, char second)
    {
        return 26 * std::size_t { letter_number(first) } + letter_number(second);
    }

    // Whether letters in either case are `affix`, in lower case.
    bool letters_are(std::string_view letters, std::string_view affix)
    {
        if (letters.size() != affix.size())
            return false;
        for (std::size_t i = 0; i < affix.size(); ++i) {
            if ((letters[i] | 0x20) != affix[i])
                return false;
        }
        return true;
    }

    // The longest word that may be English, or two English words run together.
    constexpr std::size_t kLongestEnglish = 45;

    // The hashes of a word's first letters (see WordFilter), one for each length from none to
    // the whole word, which is at most kLongestEnglish letters: a word and the stems that its
    // endings leave are read in one pass.
    class LeadingHashes {
    public:
        explicit LeadingHashes(std::string_view word)
            : LeadingHashes()
        {
            for (std::size_t i = 0; i < word.size(); ++i)
                add(i, word[i]);
        }

        // The hashes of a word read one letter at a time.
        LeadingHashes() { m_at[0] = WordFilter::kHashStart; }

        // The word's next letter, after the first `letters`: counted by the reader, which has the
        // count at hand, so that no count of its own is stored and read again at every letter.
        void add(std::size_t letters, char letter)
        {
            m_at[letters + 1] = WordFilter::hash_step(m_at[letters], letter);
        }

        // The same of a letter known to be in lower case (see WordFilter::lower_hash_step).
        void add_lower(std::size_t letters, unsigned char letter)
        {
            m_at[letters + 1] = WordFilter::lower_hash_step(m_at[letters], letter);
        }

        // The hash of the word's first `letters`.
        std::uint64_t of(std::size_t letters) const { return m_at[letters]; }

    private:
        // Past the letters read, unset: a word's hashes are asked of every word of prose after
        // "bearer".
        std::array<std::uint64_t, kLongestEnglish + 1> m_at;
    };

    // Whether a word of letters, at most kLongestEnglish, is an English word of three letters or
    // more with one of kWordEndings that the word lists leave out, of those in `endings`: the
    // ones that its last two letters may end (see kWordEndingsByLastLetters), which in most words
    // are none, so that the caller asks only when there are some.
    [[gnu::noinline]] bool stem_with_ending_is_word(
        std::string_view word, const LeadingHashes& hashes, std::uint64_t endings)
    {
        for (; endings != 0; endings &= endings - 1) {
            const std::string_view ending
                = kWordEndings[static_cast<std::size_t>(std::countr_zero(endings))];
            if (word.size() < ending.size() + 3
                || !letters_are(word.substr(word.size() - ending.size()), ending))
                continue;
            const std::uint64_t stem = hashes.of(word.size() - ending.size());
            // An ending that starts with a vowel takes the "e" a stem ends with ("sanitization").
            if (english_words().contains_hash(stem)
                || (std::string_view("aeiouy").find(ending[0]) != std::string_view::npos
                    && english_words().contains_hash(WordFilter::hash_step(stem, 'e'))))
                return true;
        }
        return false;
    }

    // The same of a word whose hashes are not read yet: out of line, so that the reader of a
    // word that is one whole keeps no room for them.
    [[gnu::noinline]] bool stem_with_ending_is_word(std::string_view word, std::uint64_t endings)
    {
        return stem_with_ending_is_word(word, LeadingHashes(word), endings);
    }

    // Whether a word of lower-case letters, at most kLongestEnglish, is an English word of three
    // letters or more as `words` holds it, or one of them with an ending (see
    // stem_with_ending_is_word). The hash of the whole word is read on its own, as most words
    // asked about are words; those of its stems only when it may end with one of the endings. The
    // filter is the caller's, so that nothing here waits on its decoding.
    bool word_with_ending(std::string_view word, const WordFilter& words)
    {
        if (word.size() < 3)
            return false;
        const auto letter = [&](std::size_t i) { return static_cast<unsigned char>(word[i]); };
        // Three letters at least, read before the loop over the rest.
        std::uint64_t hash = WordFilter::lower_hash_step(
            WordFilter::lower_hash_step(
                WordFilter::lower_hash_step(WordFilter::kHashStart, letter(0)), letter(1)),
            letter(2));
        for (std::size_t i = 3; i < word.size(); ++i)
            hash = WordFilter::lower_hash_step(hash, letter(i));
        if (words.contains_hash(hash))
            return true;
        const std::uint64_t endings = word.size() < 4
            ? 0
            : kWordEndingsByLastLetters[two_letters_number(word[word.size() - 2], word.back())];
        return endings != 0 && stem_with_ending_is_word(word, endings);
    }

    // The number of the quadgram at each letter of a word of letters, at most kLongestEnglish, as
    // the sets above number them.
    using Quadgrams = std::array<std::uint32_t, kLongestEnglish>;

    // Whether a word of letters, in lower case but maybe for its first, is English (see
    // word_with_ending), maybe after a prefix, or two words run together as the names of things
    // are written ("keepalive", "hostname", "websockets"). Asked of every word of prose after
    // "bearer", so the lists are asked only where the letters can be words: a split only where
    // both parts are spelt as words are (see spelt_as_word, read here from the word's quadgrams).
    // `hashes` and `quadgram` are the word's, which is at most kLongestEnglish letters.
    bool english_word_or_two(
        std::string_view word, const LeadingHashes& hashes, const Quadgrams& quadgram)
    {
        const std::size_t n = word.size();
        const WordFilter& words = english_words();
        if (words.contains_hash(hashes.of(n)))
            return true;
        if (n >= 6) {
            const bool starts_as_word = kQuadgramsStartingWords.contains(quadgram[0]);
            const bool ends_as_word = kQuadgramsEndingWords.contains(quadgram[n - 4]);
            // Whether the letters before letter k are a word and those from it one with an
            // ending, once both are spelt as words are.
            const auto words_at = [&](std::size_t k) {
                return words.contains_hash(hashes.of(k)) && word_with_ending(word.substr(k), words);
            };
            // Parts of four letters or more on both sides: only in a word that starts and ends
            // as words do. A first part of four letters then both starts and ends words, so the
            // filter's answer for it is one bit (see contains_four_letters); it goes first, as
            // the most common split ("keepalive", "hostname").
            if (n >= 8 && starts_as_word && ends_as_word && words.contains_four_letters(quadgram[0])
                && kQuadgramsStartingWords.contains(quadgram[4])
                && word_with_ending(word.substr(4), words))
                return true;
            // A first part of three letters, and the rest of three too in a word of six.
            // Read where asked: most words start with no word of three letters.
            const auto three_last
                = [&] { return kThreeLetterWords.contains(quadgram[n - 4] % (26 * 26 * 26)); };
            if (kThreeLetterWords.contains(quadgram[0] / 26)
                && (n == 6 ? three_last()
                           : ends_as_word && kQuadgramsStartingWords.contains(quadgram[3]))
                && words_at(3))
                return true;
            // Parts of five letters or more before four or more.
            if (starts_as_word && ends_as_word) {
                for (std::size_t k = 5; k + 4 <= n; ++k) {
                    if (kQuadgramsEndingWords.contains(quadgram[k - 4])
                        && kQuadgramsStartingWords.contains(quadgram[k]) && words_at(k))
                        return true;
                }
            }
            // A last part of three letters after four or more.
            if (n >= 7 && starts_as_word && three_last()
                && kQuadgramsEndingWords.contains(quadgram[n - 7]) && words_at(n - 3))
                return true;
        }
        // One of kWordEndings that the word lists leave out after a word, or one of
        // kWordPrefixes before one, each read from the two letters at its end as the word's last
        // and first quadgram number them. A prefix leaves three letters or more, so a word of
        // fewer than five has none.
        if (n >= 4) {
            const std::uint64_t endings = kWordEndingsByLastLetters[quadgram[n - 4] % (26 * 26)];
            if (endings != 0 && stem_with_ending_is_word(word, hashes, endings))
                return true;
        }
        for (std::uint64_t candidates
             = n < 5 ? 0 : kWordPrefixesByFirstLetters[quadgram[0] / (26 * 26)];
             candidates != 0; candidates &= candidates - 1) {
            const std::string_view prefix
                = kWordPrefixes[static_cast<std::size_t>(std::countr_zero(candidates))];
            if (n >= prefix.size() + 3 && letters_are(word.substr(0, prefix.size()), prefix)
                && word_with_ending(word.substr(prefix.size()), words))
                return true;
        }
        return false;
    }

    // The vowels, each as the bit of its letter_number.
    constexpr std::uint32_t kVowels = 1u << ('a' - 'a') | 1u << ('e' - 'a') | 1u << ('i' - 'a')
        | 1u << ('o' - 'a') | 1u << ('u' - 'a') | 1u << ('y' - 'a');

    // Where the first and the last quadgram that no English word holds start in a word, as its
    // quadgrams are read in order.
    class ForeignQuadgrams {
    public:
        // The quadgram numbered `quadgram` (see kQuadgramsInWords), which starts at letter `at`.
        void read(std::size_t at, std::size_t quadgram)
        {
            if (!kQuadgramsInWords.contains(quadgram)) {
                m_first = m_first == npos ? at : m_first;
                m_last = at;
            }
        }

        // Counted from the word's first letter; npos when there is none.
        std::size_t first() const { return m_first; }
        std::size_t last() const { return m_last; }

    private:
        std::size_t m_first = npos;
        std::size_t m_last = npos;
    };

    // Reads the letters of a word one at a time, and tells of each whether it ends a trigram that
    // no English word holds; keeps where the quadgrams that no English word holds start.
    class SpellingReader {
    public:
        // The next letter of the word; a later word starts over with restart().
        bool foreign(char c)
        {
            const std::size_t letter = letter_number(c);
            const bool foreign = m_letters >= 2 && ((kEnglishTrigrams[m_pair] >> letter) & 1u) == 0;
            // The quadgram abcd is the pair ab, read two letters ago, before the pair cd: two
            // multiplications a letter rather than three.
            const std::size_t pair = 26 * m_last + letter;
            if (m_letters >= 3)
                m_foreign_quadgrams.read(m_letters - 3, 26 * 26 * m_earlier_pair + pair);
            m_earlier_pair = m_pair;
            m_pair = pair;
            m_last = letter;
            ++m_letters;
            return foreign;
        }

        // Where the first and the last quadgram that no English word holds start, counted from the
        // word's first letter; npos when there is none.
        std::size_t first_foreign_quadgram() const { return m_foreign_quadgrams.first(); }
        std::size_t last_foreign_quadgram() const { return m_foreign_quadgrams.last(); }

        void restart()
        {
            m_letters = 0;
            m_foreign_quadgrams = {};
        }

    private:
        std::size_t m_letters = 0;
        // The two letters before the last one, as 26 a + b, the last two, and the last.
        std::size_t m_earlier_pair = 0;
        std::size_t m_pair = 0;
        std::size_t m_last = 0;
        ForeignQuadgrams m_foreign_quadgrams;
    };

    // The number of the letters of `part`, in either case, as the sets above number them.
    std::size_t letters_number(std::string_view part)
    {
        std::size_t n = 0;
        for (const char c : part)
            n = 26 * n + letter_number(c);
        return n;
    }

    // Whether a word of letters with no quadgram that no English word holds is spelt as English
    // words are: a word of three letters when it is one, a longer one when it starts and ends as
    // words do ("done", "Warning"; but "eipi").
    bool spelt_as_word(std::string_view word)
    {
        return word.size() == 3
            ? kThreeLetterWords.contains(letters_number(word))
            : word.size() > 3 && kQuadgramsStartingWords.contains(letters_number(word.substr(0, 4)))
                && kQuadgramsEndingWords.contains(letters_number(word.substr(word.size() - 4)));
    }

    // Whether a word of letters that holds only trigrams English words hold reads as drawn at
    // random by its quadgrams ("lgehmyepn", "mnepajakf"): it holds one that no English word holds,
    // and no split of it leaves two parts spelt as English words are (see spelt_as_word), as
    // compounds of words do ("filesystem", "localhost", "keepalive"). The first and the last
    // quadgram that no English word holds start at `first` and `last` (npos when there is none).
    bool quadgrams_read_as_drawn(std::string_view word, std::size_t first, std::size_t last)
    {
        if (first == npos)
            return false;
        // A split before letter k keeps whole the quadgrams on either side of it, so every one
        // that no word holds must straddle it: k - 3 <= its start <= k - 1.
        for (std::size_t k = std::max<std::size_t>(3, last + 1);
             k + 3 <= word.size() && k <= first + 3; ++k) {
            if (spelt_as_word(word.substr(0, k)) && spelt_as_word(word.substr(k)))
                return false;
        }
        return true;
    }

    // quadgrams_read_as_drawn of a word read whole by `spelling`.
    bool quadgrams_read_as_drawn(std::string_view word, const SpellingReader& spelling)
    {
        return quadgrams_read_as_drawn(
            word, spelling.first_foreign_quadgram(), spelling.last_foreign_quadgram());
    }

    // The most letters a name is written with ("AwsSecretAccessKeyIdForProduction").
    constexpr std::size_t kLongestName = 64;

    // Whether the letters of a name from `at`, up to the first character that is no letter, are
    // written as names are (see written_as_name) and spelt as words: each part of them, a capital
    // or none and the lower case after it, holds no trigram that no English word holds, does not
    // read as drawn by its quadgrams, and is a word when it has three letters ("timeout",
    // "maxAge", "Secret"; but "vwowJCNb", "uftCaeNh", "juIlyaDr").
    bool letters_spelt_as_name(std::string_view s, std::size_t at)
    {
        // Longer than names are written, it is none, told before its spelling is read.
        std::size_t end = at;
        while (end < s.size() && end - at <= kLongestName
            && (is_lower_letter(s[end]) || is_upper_letter(s[end])))
            ++end;
        if (end - at > kLongestName || !written_as_name(s, at, end))
            return false;
        SpellingReader spelling;
        std::size_t part = at;
        for (std::size_t i = at; i <= end; ++i) {
            if (i == end || (i > part && is_upper_letter(s[i]))) {
                const std::string_view letters = s.substr(part, i - part);
                if (quadgrams_read_as_drawn(letters, spelling)
                    || (letters.size() == 3 && !spelt_as_word(letters)))
                    return false;
                spelling.restart();
                part = i;
            }
            if (i < end && spelling.foreign(s[i]))
                return false;
        }
        return true;
    }

    // How long a word of letters must be at least to read as drawn at random by its spelling.
    constexpr std::size_t kShortestDrawn = 8;

    // Whether a word of twelve letters or more in mixed case reads as drawn at random though few of
    // its letters are capitals ("nQwabopkGypmPmyuOydHrw"): its parts, each a capital or none and
    // the lower case after it, hold three trigrams or more that no English word holds. Names in
    // camel case hold words ("getElementById", "XMLHttpRequest", "HttpServletRequest").
    bool camel_parts_read_as_drawn(std::string_view word)
    {
        static constexpr std::size_t kShortest = 12;
        static constexpr int kForeign = 3;
        if (word.size() < kShortest)
            return false;
        int foreign = 0;
        SpellingReader spelling;
        for (const char c : word) {
            if (!is_lower_letter(c) && !is_upper_letter(c))
                return false;
            // A capital starts a part.
            if (is_upper_letter(c))
                spelling.restart();
            foreign += spelling.foreign(c) ? 1 : 0;
        }
        return foreign >= kForeign;
    }

    // Whether a letter, in either case, is a vowel.
    constexpr bool is_vowel(char c)
    {
        return ((kVowels >> letter_number(c)) & 1u) != 0;
    }

    // The runs in a word's letters that no word of prose holds: eight consonants or more, or
    // twelve hex digits ("deadbeefcafe", "fqxbhpjhlddfxd"). Both runs are counted in one number,
    // the consonants in its low half and the hex digits in its high half, so that a letter takes
    // an addition and a mask, with no branch: every letter of a key's name after a scheme word
    // is read for them.
    class LetterRuns {
    public:
        // The next letter of the word, numbered from 0 for "a" (see letter_number).
        void read(std::size_t letter)
        {
            m_runs = (m_runs + kOneEach) & kKept[letter];
            m_seen |= m_runs;
        }

        // Whether a run that no word holds is among the letters read.
        bool drawn() const { return (m_seen & kDrawn) != 0; }

    private:
        // A letter counts 1 in the low 16 bits and 11 in the bits above: eight consonants reach
        // 8, past 7, and twelve hex digits 132, past 127, which eleven (121) do not. A count only
        // grows until it starts over, so the bits that the counts ever set tell; the consonants'
        // count carries into the hex digits' only once it is past 7, and the bits that it sets
        // there tell no more. Both fit in 32 bits, so that a letter adds a constant the
        // instruction holds.
        static constexpr std::uint64_t kOneEach = (std::uint64_t { 11 } << 16) + 1;
        static constexpr std::uint64_t kDrawn = ~((std::uint64_t { 127 } << 16) + 7);
        // For each letter, the halves whose run goes on past it: the consonants' but at a vowel,
        // the hex digits' at "a" to "f".
        static constexpr std::array<std::uint64_t, 26> kKept = [] {
            std::array<std::uint64_t, 26> kept {};
            for (std::size_t letter = 0; letter < kept.size(); ++letter) {
                const char c = static_cast<char>('a' + letter);
                kept[letter]
                    = (is_vowel(c) ? 0 : 0xffffu) | (c <= 'f' ? ~std::uint64_t { 0xffffu } : 0);
            }
            return kept;
        }();

        std::uint64_t m_runs = 0;
        std::uint64_t m_seen = 0;
    };

    // letters_shaped_as_credential of a word with a quadgram that no English word holds, read
    // letter by letter for its runs, its trigrams and its quadgrams. Kept out of line: few words
    // hold such a quadgram, and the reading of the others keeps fewer values for it.
    [[gnu::noinline]] bool spelling_reads_as_drawn(std::string_view word)
    {
        LetterRuns runs;
        SpellingReader spelling;
        bool foreign = false;
        for (const char c : word) {
            runs.read(letter_number(c));
            foreign = spelling.foreign(c) || foreign;
        }
        return runs.drawn() || foreign || quadgrams_read_as_drawn(word, spelling);
    }

    // Whether a word of letters, in lower case but maybe for its first, is shaped as a credential
    // (see token_shaped_as_credential): eight letters or more with a run that no word of prose
    // holds (see LetterRuns), a trigram that no English word holds ("dblatpdoqthhfy",
    // "retaideozyiop", "pswunrba"), or a quadgram none holds where no two words meet (see
    // quadgrams_read_as_drawn); words of prose hold none ("authentication", "retrying"). A key's
    // name is asked at every line after a scheme word ("password = x"), so its letters are read
    // once, for their runs and their quadgrams: the quadgrams and the trigrams English words hold
    // are read from the same words (scripts/english_ngrams.py), so each trigram of a quadgram
    // they hold is one they hold, and only a word with a quadgram they do not hold is read again
    // for its trigrams.
    bool letters_shaped_as_credential(std::string_view word)
    {
        if (word.size() < kShortestDrawn)
            return false;
        LetterRuns runs;
        // Past the first, the letters are in lower case.
        const auto lower = [&](std::size_t i) { return lower_letter_number(word[i]); };
        // The number of the three letters before the next (see kQuadgramsInWords).
        const std::size_t first = letter_number(word[0]);
        const std::size_t second = lower(1);
        const std::size_t third = lower(2);
        runs.read(first);
        runs.read(second);
        runs.read(third);
        std::size_t three = (26 * first + second) * 26 + third;
        for (std::size_t i = 3; i < word.size(); ++i) {
            const std::size_t letter = lower(i);
            runs.read(letter);
            const std::size_t quadgram = 26 * three + letter;
            if (!kQuadgramsInWords.contains(quadgram))
                return spelling_reads_as_drawn(word);
            // The quadgram without its first letter.
            three = quadgram - 26 * 26 * 26 * (i == 3 ? first : lower(i - 3));
        }
        return runs.drawn();
    }

    // Whether the three letters of a word from `at` on, in either case, are a trigram that no
    // English word holds.
    bool foreign_trigram_at(std::string_view word, std::size_t at)
    {
        return ((kEnglishTrigrams[two_letters_number(word[at], word[at + 1])]
                    >> letter_number(word[at + 2]))
                   & 1u)
            == 0;
    }

    // Whether an English word or two (see english_word_or_two) with a quadgram that no English
    // word holds is a credential by its spelling: it holds a trigram that no English word holds, or
    // its quadgrams read as drawn at random (see quadgrams_read_as_drawn). `quadgram` holds the
    // word's. Each trigram that no English word holds is in such a quadgram (see
    // letters_shaped_as_credential), so only those are read for their trigrams. Kept out of line:
    // few words after "bearer" are read so.
    [[gnu::noinline]] bool foreign_spelling_read_as_drawn(
        std::string_view word, const Quadgrams& quadgram)
    {
        ForeignQuadgrams foreign;
        for (std::size_t i = 0; i + 4 <= word.size(); ++i)
            foreign.read(i, quadgram[i]);
        for (std::size_t i = foreign.first(); i != npos && i <= foreign.last(); ++i) {
            if (!kQuadgramsInWords.contains(quadgram[i])
                && (foreign_trigram_at(word, i) || foreign_trigram_at(word, i + 1)))
                return true;
        }
        return quadgrams_read_as_drawn(word, foreign.first(), foreign.last());
    }

    // Whether a token of kShortestDrawn characters to kLongestEnglish is a credential: one with a
    // digit, a symbol or a capital past its first letter is; a word of letters, in lower case but
    // maybe for its first, is when shaped as one, as token_shaped_as_credential reads a word of
    // letters, or when no English word nor two (see english_word_or_two). Every word of prose
    // after "bearer" is asked, so its characters are read once for all of it: their case, their
    // runs, their hashes and their quadgrams. The word lists go next: what they take for no word is a credential
    // whatever its spelling. A word whose quadgrams English words all hold holds only trigrams
    // they hold, and no quadgram for quadgrams_read_as_drawn (see letters_shaped_as_credential);
    // only one that holds another is read for them. Inlined where looks_like_credential asks it,
    // so that one call reads a word after "bearer".
    [[gnu::always_inline]] inline bool letters_read_as_credential(std::string_view word)
    {
        LeadingHashes hashes;
        Quadgrams quadgram;
        LetterRuns runs;
        // Past the first, the letters are in lower case.
        const auto lower = [&](std::size_t i) { return lower_letter_number(word[i]); };
        constexpr std::size_t kLetters = 26;
        const std::size_t first = letter_number(word[0]);
        if (first >= kLetters)
            return true;
        runs.read(first);
        hashes.add(0, word[0]);
        // The number of the three letters before the next (see kQuadgramsInWords).
        std::size_t three = first;
        for (std::size_t i = 1; i < 3; ++i) {
            if (lower(i) >= kLetters)
                return true;
            runs.read(lower(i));
            hashes.add_lower(i, static_cast<unsigned char>(word[i]));
            three = 26 * three + lower(i);
        }
        // The fourth letter ends the first quadgram; the word has eight letters or more.
        if (lower(3) >= kLetters)
            return true;
        runs.read(lower(3));
        hashes.add_lower(3, static_cast<unsigned char>(word[3]));
        quadgram[0] = static_cast<std::uint32_t>(26 * three + lower(3));
        // Whether English words hold every quadgram read, in its lowest bit.
        std::uint64_t in_words = kQuadgramsInWords.contains(quadgram[0]);
        std::uint32_t last = quadgram[0];
        for (std::size_t i = 4; i < word.size(); ++i) {
            const std::size_t letter = lower(i);
            if (letter >= kLetters)
                return true;
            runs.read(letter);
            hashes.add_lower(i, static_cast<unsigned char>(word[i]));
            // The last quadgram without its first letter, which is read again from the word
            // (in either case: the word's first may be a capital), and the next letter: each
            // quadgram waits on the one before for a subtraction, where a remainder would make
            // every letter wait on two multiplications more.
            last = static_cast<std::uint32_t>(
                26 * (last - 26 * 26 * 26 * letter_number(word[i - 4])) + letter);
            quadgram[i - 3] = last;
            in_words &= kQuadgramsInWords.contains(last);
        }
        if (runs.drawn() || !english_word_or_two(word, hashes, quadgram))
            return true;
        return in_words == 0 && foreign_spelling_read_as_drawn(word, quadgram);
    }

    // shaped_as_credential of `token`: the token at its start without the full stops at its end,
    // its characters ending at `end`.
    bool token_shaped_as_credential(std::string_view s, std::size_t end, std::string_view token)
    {
        static constexpr std::array<std::string_view, 24> kPrefixes
            = { "sk_", "pk_", "rk_", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_",
                  "glpat-", "xoxa-", "xoxb-", "xoxp-", "xoxr-", "xoxs-", "xoxe-", "ya29.", "AKIA",
                  "ASIA", "eyJ", "npm_", "pypi-", "hf_", "shpat_" };
        // A word of letters, in lower case but maybe for its first, as keys and prose are
        // written, is told by its runs and its spelling alone. Every prefix below holds something
        // else; what the runs tell of the letters that start another token, the loop below
        // tells too.
        const std::size_t first_letter
            = !token.empty() && (is_lower_letter(token[0]) || is_upper_letter(token[0])) ? 1 : 0;
        if (lower_letters_end(token, first_letter) == token.size())
            return letters_shaped_as_credential(token);
        for (const std::string_view prefix : kPrefixes) {
            if (prefix[0] == token[0] && token.size() >= prefix.size() + 3
                && token.starts_with(prefix))
                return true;
        }
        bool letter = false;
        bool digit = false;
        bool upper_parts = true; // every part after a "-" starts with a capital, as headers do
        std::size_t parts = 1;
        std::size_t dots = 0;
        std::size_t hex_run = 0;
        std::size_t consonant_run = 0;
        std::size_t leading_digits = 0;
        for (std::size_t i = 0; i < token.size(); ++i) {
            const char c = token[i];
            const bool is_letter = is_lower_letter(c) || is_upper_letter(c);
            letter = letter || is_letter;
            digit = digit || is_digit(c);
            leading_digits += is_digit(c) && leading_digits == i ? 1 : 0;
            const bool hex = is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
            hex_run = hex ? hex_run + 1 : 0;
            const bool vowel = is_letter && is_vowel(c);
            consonant_run = is_letter && !vowel ? consonant_run + 1 : 0;
            if (hex_run >= 12 || consonant_run >= 8)
                return true;
            if (c == '-') {
                ++parts;
                upper_parts = upper_parts && i + 1 < token.size() && is_upper_letter(token[i + 1]);
            }
            dots += c == '.' && i > 0 && i + 1 < token.size() && token[i + 1] != '.' ? 1 : 0;
        }
        // A class's full name ends in a capital ("java.lang.IllegalStateException:"), a setting's
        // name in its "=" ("log.level.root=debug").
        const std::size_t last_part = token.rfind('.') + 1;
        if (dots >= 2 && (end >= s.size() || s[end] != '=') && last_part < token.size()
            && !is_upper_letter(token[last_part]))
            return true;
        const bool header_name = parts >= 2 && upper_parts && is_upper_letter(token[0]);
        const bool count_with_unit = leading_digits > 0
            && std::all_of(token.begin() + static_cast<std::ptrdiff_t>(leading_digits), token.end(),
                is_lower_letter);
        if (letter && !digit)
            return camel_parts_read_as_drawn(token);
        return letter && digit && token.size() >= 5 && !header_name && !count_with_unit;
    }

    // Whether the token at `begin` is shaped as credentials are, though it reads as a name by
    // what follows it ("sk_test_abc: expired", "hunter2:", "my.jwt.here: 401"): it starts as the
    // tokens of known services do, mixes letters with digits in one word, holds three dotted
    // parts or more, a run of twelve hex digits or more, or of eight letters or more with no
    // vowel, or it is a long word of letters with trigrams no English word holds. Names
    // of headers and keys ("Content-Length", "X-B3-TraceId", "log_level",
    // "LOG_LEVEL"), counts with a unit ("100ms") and words of prose hold none of these.
    bool shaped_as_credential(std::string_view s, std::size_t begin)
    {
        std::size_t end = begin;
        while (end < s.size() && is_token_char(s[end]) && s[end] != '=')
            ++end;
        // A sentence's full stop is no part of it ("password:Xzzxneakgg.").
        std::size_t token_end = end;
        while (token_end > begin && s[token_end - 1] == '.')
            --token_end;
        return token_shaped_as_credential(s, end, s.substr(begin, token_end - begin));
    }

    // credential_despite_sign for a token other than a word alone: its readings out of line, so
    // that telling a word saves and restores no registers.
    [[gnu::noinline]] bool token_credential_despite_sign(std::string_view s, std::size_t begin)
    {
        return credential_token_end(s, begin, GluedUse::Verdict) != npos
            || token_made_as_credential(s, begin) || shaped_as_credential(s, begin);
    }

    // Whether the token at `begin`, though a sign or ":" after it makes it read as a name, is a
    // credential by its making (see credential_token_end, token_made_as_credential and
    // shaped_as_credential): right after a scheme word, or right after a key's ":".
    bool credential_despite_sign(std::string_view s, std::size_t begin)
    {
        // The most common tokens asked about, a key's name alone ("password = x" on the line after
        // "Bearer") or a parameter's ("a=\"b\""), read in one pass: a word in lower case but maybe
        // for its first letter, no longer than words are, that no token's character follows but
        // "=" signs. Nothing is run into it (before "=", too short a run to split), nor is it made
        // as credentials are; only its spelling may tell, and not below eight letters.
        std::size_t word = begin;
        if (word < s.size() && (is_lower_letter(s[word]) || is_upper_letter(s[word])))
            ++word;
        // The rest of a word longer than a parameter's name ("a=\"b\"") is read at once.
        if (word < s.size() && is_lower_letter(s[word]))
            word = lower_letters_end(s, word + 1);
        std::size_t after = word;
        while (after < s.size() && s[after] == '=')
            ++after;
        const std::size_t length = word - begin;
        // The word is the token that shaped_as_credential would read: a sign or no token's
        // character ends it.
        if (length > 0 && length <= kLongestWord && (after >= s.size() || !is_token_char(s[after]))
            && (after == word || length < kShortestGlued + 3))
            return length >= kShortestDrawn && letters_shaped_as_credential(s.substr(begin, length));
        return token_credential_despite_sign(s, begin);
    }

    // Whether a parameter of a credential starts at `i`: a name, "=" and its value, with no
    // blank between ("nonce=\"...\"", "Signature=...").
    bool starts_with_parameter(std::string_view s, std::size_t i)
    {
        const std::size_t j = name_end(s, i);
        return j > i && j + 1 < s.size() && s[j] == '=' && whitespace_length_at(s, j + 1) == 0;
    }

    // Whether the line at `i` reads as the credential of the scheme before it, which stands alone
    // at the end of the line before: a token or a quoted one ("Bearer\nabc"), or with a scheme
    // that takes them, parameters ("Digest\nusername=\"bob\", nonce=..."). Never an assignment or
    // a header line of its own ("password = x", "Content-Length: 0").
    bool continues_with_credential(std::string_view s, std::size_t i, Scheme scheme)
    {
        if (i >= s.size() || is_line_break(s[i]))
            return false;
        // The most common line of its own, read in one pass: a key or a header's name, ":" and
        // white space, with no credential's shape and parts no longer than words ("Content-Length:
        // 0", "timeout: 30"). A key in lower case as long as drawn tokens are is told by its
        // spelling ("dblatpdoqthhfy:").
        // A word of letters in lower case but maybe for its first, as most keys and headers' names
        // are ("Authorization:", "timeout:"), has no credential's shape (see may_be_credential):
        // where ":" ends it, it is told without that reading, and the space after that ":", as most
        // have, starts a value without asking colon_before_value. Where no name's character
        // follows it otherwise ("at f"), it is all that reading would take, and no key.
        const bool letter = is_lower_letter(s[i]) || is_upper_letter(s[i]);
        const std::size_t word_end = letter ? lower_letters_end(s, i + 1) : i;
        if (word_end > i && word_end - i <= kLongestWord && word_end < s.size()
            && s[word_end] == ':'
            && ((word_end + 1 < s.size() && s[word_end + 1] == ' ')
                || colon_before_value(s, word_end))) {
            return word_end - i >= kShortestDrawn && is_lower_letter(s[i])
                && letters_shaped_as_credential(s.substr(i, word_end - i));
        }
        const bool word_alone
            = word_end > i && (word_end >= s.size() || !is_name_char(s[word_end]));
        std::size_t run_end = i;
        if (!word_alone && !may_be_credential(s, i, &run_end) && run_end > i
            && run_end - i <= kLongestWord && run_end < s.size() && s[run_end] == ':'
            && colon_before_value(s, run_end)) {
            return run_end - i >= kShortestDrawn && lower_letters_end(s, i) >= run_end
                && letters_shaped_as_credential(s.substr(i, run_end - i));
        }
        const bool own_line = reads_as_own_line(s, i);
        if (!own_line && !names_an_assignment(s, i, Assignments::All))
            return true;
        if (credential_despite_sign(s, i))
            return true;
        return scheme == Scheme::Parameters && !own_line && starts_with_parameter(s, i);
    }

    // Whether the line at `from` holds a token made as credentials are (see
    // token_made_as_credential), anywhere in it ("  ApiKey AKIA2KC5Y2N2V1YJOROS",
    // "  <password>NgcFxwx5QxrovCbn</password>"): a line folded onto a credential header's value
    // outside an HTTP head is that value's when it does. Each token is read once.
    bool line_holds_credential(std::string_view s, std::size_t from)
    {
        std::size_t i = from;
        while (i < s.size() && !is_line_break(s[i])) {
            if (!is_token_char(s[i])) {
                ++i;
                continue;
            }
            if (token_made_as_credential(s, i))
                return true;
            while (i < s.size() && is_token_char(s[i]))
                ++i;
        }
        return false;
    }

    // Whether a line of an HTTP message's head is in [begin, end): a request line ("GET /x
    // HTTP/1.1"), a status line ("HTTP/1.1 401 ...") or a header line ("Host: h.example").
    bool is_http_head_line(std::string_view s, std::size_t begin, std::size_t end)
    {
        const std::string_view line = s.substr(begin, end - begin);
        if (line.starts_with("HTTP/") || line.find(" HTTP/") != npos)
            return true;
        std::size_t j = 0;
        while (j < line.size() && (is_word_char(line[j]) || line[j] == '-' || line[j] == '_'))
            ++j;
        return j > 0 && j + 1 < line.size() && line[j] == ':' && is_blank(line[j + 1]);
    }

    // Which credential headers stand in the head of an HTTP message, where folded lines (a line
    // break, then a blank) go on with the header's value: a header line that starts its line and
    // either ends in CR LF, as HTTP writes its lines, or follows a line of an HTTP head. Folded
    // lines after a key of a settings file, or the frames of a stack trace after a header that a
    // log wrote, are lines of their own. Asked about ever later headers, it reads each line once.
    // Lines that the header rule read as lines of their own after a scheme word at a line's end
    // ("Authorization: Bearer\r\nContent-Length: 0"). Reading the same line after the same word,
    // the bearer rule would find no token there either (see find_bearer_token), so it asks here
    // and reads each such line once. Lines are noted, and asked about, in increasing order.
    class OwnLines {
    public:
        explicit OwnLines(std::size_t size)
            : m_size(size)
            , m_limit(size / 256 + 64)
        {
        }

        void add(std::size_t at)
        {
            if (!m_bits.empty()) {
                m_bits[at / 64] |= std::uint64_t { 1 } << (at % 64);
                return;
            }
            if (m_at.empty() || m_at.back() < at)
                m_at.push_back(at);
            if (m_at.size() > m_limit) [[unlikely]]
                to_bits();
        }

        bool contains(std::size_t at)
        {
            if (!m_bits.empty())
                return (m_bits[at / 64] >> (at % 64) & 1) != 0;
            while (m_next < m_at.size() && m_at[m_next] < at)
                ++m_next;
            return m_next < m_at.size() && m_at[m_next] == at;
        }

    private:
        // Many such lines (a run of "Authorization: Basic" lines) go into a bitmap over the text,
        // which costs an eighth of its size however many there are.
        void to_bits()
        {
            m_bits.assign(m_size / 64 + 1, 0);
            for (const std::size_t at : m_at)
                m_bits[at / 64] |= std::uint64_t { 1 } << (at % 64);
            std::vector<std::size_t>().swap(m_at);
        }

        std::size_t m_size;
        std::size_t m_limit;
        std::vector<std::size_t> m_at;
        std::size_t m_next = 0;
        std::vector<std::uint64_t> m_bits;
    };

    class HeaderBlocks {
    public:
        explicit HeaderBlocks(std::string_view s, OwnLines* own_lines = nullptr)
            : m_s(s)
            , m_own_lines(own_lines)
        {
        }

        // Where a value went on onto a line that holds a credential header and that only the
        // header's name written again, or a name made like a credential, let it take (see
        // header_value_end): the rule reads on from that line, so that the header on it is read
        // too. One such line a value: it ends before a second, which the rule then reaches
        // from the first, so that no line is read again more than once. Taken once.
        // Whether the value may go on onto the line at `at`, noted as that line then.
        bool read_on_from(std::size_t at)
        {
            if (m_read_on != npos)
                return false;
            m_read_on = at;
            return true;
        }
        std::size_t take_read_on() { return std::exchange(m_read_on, npos); }

        // Notes a line read as one of its own after a scheme word (see OwnLines).
        void note_own_line(std::size_t at)
        {
            if (m_own_lines)
                m_own_lines->add(at);
        }

        // Whether the header at `header`, whose value reaches the line break at `line_break`,
        // stands in the head of an HTTP message.
        bool contains(std::size_t header, std::size_t line_break)
        {
            advance(header);
            if (m_line_start < m_s.size() && is_blank(m_s[m_line_start]))
                return false;
            if (m_s[line_break] == '\r' && line_break + 1 < m_s.size()
                && m_s[line_break + 1] == '\n')
                return true;
            if (m_previous_start == npos)
                return false;
            if (m_classified != m_previous_start) {
                m_classified = m_previous_start;
                m_previous_is_head = is_http_head_line(m_s, m_previous_start, m_previous_end);
            }
            return m_previous_is_head;
        }

    private:
        std::size_t m_read_on = npos;

        // Moves on to `to`, past the line breaks before it. Only the last two of them say where
        // the header's line and the line before it start, so they are looked for from `to`
        // backwards: a header far into a text reads its own line and the one before, not all
        // the lines since the last header.
        void advance(std::size_t to)
        {
            if (to <= m_cursor)
                return;
            const std::size_t last = last_line_break(m_cursor, to);
            if (last != npos) {
                const std::size_t before = last_line_break(m_cursor, last);
                m_previous_start = before != npos ? before + 1 : m_line_start;
                m_previous_end
                    = last > 0 && m_s[last] == '\n' && m_s[last - 1] == '\r' ? last - 1 : last;
                m_line_start = last + 1;
            }
            m_cursor = to;
        }

        // Where the last line break in [from, to) stands (CR LF ends at its LF); npos when none.
        std::size_t last_line_break(std::size_t from, std::size_t to) const
        {
            for (std::size_t at = to; at > from; --at) {
                const char c = m_s[at - 1];
                if (c == '\n' || (c == '\r' && (at >= m_s.size() || m_s[at] != '\n')))
                    return at - 1;
            }
            return npos;
        }

        std::string_view m_s;
        OwnLines* m_own_lines;
        std::size_t m_cursor = 0;
        std::size_t m_line_start = 0;
        std::size_t m_previous_start = npos;
        std::size_t m_previous_end = 0;
        std::size_t m_classified = npos;
        bool m_previous_is_head = false;
    };

    bool is_one_of(std::string_view word, const auto& words)
    {
        return std::any_of(words.begin(), words.end(),
            [&](std::string_view known) { return is_word(word, known); });
    }

    // Whether a header line starts at `i`: a name made as headers' names are, then ":" and a
    // blank. A name in header case, each of its parts joined by "-" starting with a capital
    // ("Content-Length", "X-B3-TraceId", "Host"), or in lower case as HTTP/2 writes them, of two
    // parts or more ("content-length", "x-request-id") or one of the headers named by one word
    // ("accept", "host").
    bool starts_header_line(std::string_view s, std::size_t i)
    {
        static constexpr std::array<std::string_view, 28> kOneWordHeaders
            = { "accept", "age", "allow", "authorization", "connection", "cookie", "date", "dnt",
                  "etag", "expect", "expires", "forwarded", "from", "host", "link", "location",
                  "origin", "pragma", "priority", "range", "referer", "refresh", "server", "te",
                  "trailer", "upgrade", "vary", "via" };
        if (i >= s.size())
            return false;
        std::size_t j = i;
        if (is_upper_letter(s[i])) {
            while (j < s.size() && is_upper_letter(s[j])) {
                ++j;
                // A part's lower-case letters at once ("Authorization"), then the rest.
                j = lower_letters_end(s, j);
                while (j < s.size() && kWordChars[static_cast<unsigned char>(s[j])])
                    ++j;
                if (j + 1 < s.size() && s[j] == '-' && is_upper_letter(s[j + 1]))
                    ++j;
            }
            return j + 1 < s.size() && s[j] == ':' && is_blank(s[j + 1]);
        }
        bool dash = false;
        while (j < s.size() && (is_lower_letter(s[j]) || is_digit(s[j]) || s[j] == '-')) {
            dash = dash || s[j] == '-';
            ++j;
        }
        return j > i && j + 1 < s.size() && s[j] == ':' && is_blank(s[j + 1])
            && (dash || is_one_of(s.substr(i, j - i), kOneWordHeaders));
    }

    // Whether the line after the line break at `line_break` is folded onto the credential header
    // at `header` after a scheme alone, which makes it that header's value though it reads as a
    // line of its own: in the head of an HTTP message, where the header starts its line and the
    // lines end in CR LF, as HTTP folds lines, unless it is a header
    // line that a dump indented ("Authorization: Bearer\r\n correcthorse: ok", but
    // "Authorization: Bearer\r\n Content-Length: 0"), or, anywhere, a word and ":" alone on a
    // line indented deeper than the header's own ("Authorization: Bearer\n  fjeleepeog:"): the
    // key of a settings file holds a value or more lines under it, and the lines of logs more
    // words ("    note: run with RUST_BACKTRACE=1").
    bool folded_in_head(
        std::string_view s, std::size_t header, std::size_t line_break, HeaderBlocks& blocks)
    {
        const std::size_t next = after_line_break(s, line_break);
        std::size_t folded = next;
        while (folded < s.size() && is_blank(s[folded]))
            ++folded;
        if (folded == next || folded >= s.size() || is_line_break(s[folded])
            || starts_header_line(s, folded) || starts_frame_or_status_line(s, folded))
            return false;
        // Where the header's whole name starts ("Proxy-Authorization"), and its line.
        std::size_t name = header;
        while (name > 0 && (is_word_char(s[name - 1]) || s[name - 1] == '-'))
            --name;
        std::size_t line_start = name;
        while (line_start > 0 && is_blank(s[line_start - 1]))
            --line_start;
        if (!(line_start == 0 || is_line_break(s[line_start - 1])))
            return false;
        if (line_start == name && s[line_break] == '\r' && blocks.contains(header, line_break))
            return true;
        if (folded - next <= name - line_start)
            return false;
        std::size_t word_end = folded;
        while (word_end < s.size() && is_token_char(s[word_end]))
            ++word_end;
        const std::size_t after = word_end < s.size() && s[word_end] == ':'
            ? skip_blanks(s, word_end + 1, false)
            : word_end;
        return word_end > folded && after > word_end
            && (after >= s.size() || is_line_break(s[after]));
    }

    // What header_value_end reads as part of a word without looking further: no backslash, line
    // break, quote or character that may start white space.
    constexpr std::array<bool, 256> kWordTextChars = [] {
        std::array<bool, 256> table {};
        for (int c = 0; c < 256; ++c)
            table[static_cast<std::size_t>(c)]
                = kWhitespaceLeadBytes[static_cast<std::size_t>(c)] == 0 && c != '\\' && c != '"'
                && c != '\'';
        return table;
    }();

    // The scheme that the line of a credential header's value, which begins at `from`, ends in
    // (see header_value_end): its first word alone, up to `first_end`, or, `past_first_word`, a
    // last word [word_start, content_end) that ends in a scheme's name, as where another header
    // runs into the line ("...=, Proxy-Authorization: Basic"). Its own function, so that the
    // reader's position and marks stay out of memory.
    Scheme scheme_at_line_end(std::string_view s, std::size_t from, std::size_t first_end,
        bool past_first_word, std::size_t word_start, std::size_t content_end)
    {
        if (!past_first_word)
            return auth_scheme(s.substr(from, first_end - from));
        const std::string_view last
            = s.substr(word_start, content_end > word_start ? content_end - word_start : 0);
        for (std::string_view scheme : { std::string_view("bearer"), std::string_view("basic") }) {
            if (last.size() >= scheme.size() && word_at(last, last.size() - scheme.size(), scheme))
                return Scheme::Token;
        }
        return Scheme::None;
    }

    // Whether the line from `from` names a credential header anywhere ("HTTP_AUTHORIZATION=",
    // "-H Authorization:").
    bool line_names_credential_header(std::string_view s, std::size_t from)
    {
        for (std::size_t i = from; i < s.size() && !is_line_break(s[i]); ++i) {
            if ((s[i] | 0x20) == 'a' && word_at(s, i, kHeaderName))
                return true;
        }
        return false;
    }

    // Whether a credential header's name starts at `i` ("Authorization", "Proxy-Authorization").
    bool names_credential_header(std::string_view s, std::size_t i)
    {
        if (word_at(s, i, "proxy-"))
            i += 6;
        return word_at(s, i, kHeaderName);
    }

    // The scheme a line of a credential header's value ends in after the header's name written
    // again, as where the header is written twice: the name alone ("Authorization:
    // Authorization:"), maybe with the quote that opens its value, or the name and a scheme
    // ("Authorization: Authorization: token"); the credential is on the next line. Arguments as
    // scheme_at_line_end's.
    [[gnu::noinline]] Scheme scheme_after_header_name(std::string_view s, std::size_t from,
        std::size_t first_end,
        bool past_first_word, std::size_t word_start, std::size_t content_end)
    {
        constexpr std::string_view kNamed = "authorization:";
        // Whether such a name ends at `at`, before blanks and a quote.
        const auto named_before = [&](std::size_t at) {
            for (int blanks = 0; blanks < 4 && at > from && is_blank(s[at - 1]); ++blanks)
                --at;
            if (at > from && is_quote(s[at - 1]))
                --at;
            return at >= from + kNamed.size() && word_at(s, at - kNamed.size(), kNamed);
        };
        if (named_before(past_first_word ? content_end : first_end))
            return Scheme::Token;
        if (!past_first_word || content_end <= word_start)
            return Scheme::None;
        // The scheme is the last word, or what follows the last ":" in it.
        const std::string_view last = s.substr(word_start, content_end - word_start);
        std::size_t scheme_start = word_start;
        for (std::size_t k = last.size() > 17 ? last.size() - 17 : 0; k < last.size(); ++k) {
            if (last[k] == ':')
                scheme_start = word_start + k + 1;
        }
        const Scheme scheme = auth_scheme(s.substr(scheme_start, content_end - scheme_start));
        return scheme != Scheme::None && named_before(scheme_start) ? scheme : Scheme::None;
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
    //
    // `inside` is the quote of a value whose opening quote never closes: a quote of another kind
    // that opens nothing is a character of the value ("Authorization: \"'x", "Authorization:
    // \"x' y"), which goes on to its line's end as the open quote leaves it, unless what ends
    // a string in code follows it ("print('Authorization: ' + scheme)\"}").
    std::size_t header_value_end(std::string_view s, std::size_t header, std::size_t from,
        HeaderBlocks& blocks, char inside = 0)
    {
        const std::size_t n = s.size();
        std::size_t i = from;
        std::size_t content_end = from; // after the last character that is not white space
        std::size_t first_word_end = npos; // where white space first followed the value's text
        bool past_first_word = false;
        // Whether the value went past a line break written as an escape, in a string it was
        // written in.
        bool past_escaped_line_break = false;
        char last_seen = 0;
        std::size_t word_start = from; // where the last word began
        while (i < n) {
            const char c = s[i];
            if (c == '\\' && i + 1 < n && !is_line_break(s[i + 1])) {
                if (first_word_end != npos)
                    past_first_word = true;
                past_escaped_line_break
                    = past_escaped_line_break || s[i + 1] == 'n' || s[i + 1] == 'r';
                i += 2;
                content_end = i;
                last_seen = 0;
                continue;
            }
            if (is_line_break(c)) {
                Scheme scheme = scheme_at_line_end(s, from,
                    first_word_end == npos ? i : first_word_end, past_first_word, word_start,
                    content_end);
                // After the header's name written again, a line that is not folded onto this one
                // and is no credential header of its own is that header's credential. The rule
                // reads that line again for a header it holds ("HTTP_AUTHORIZATION=" and the next
                // line), as it would had the value ended before it (see HeaderBlocks::read_on_from).
                // Read only where the line holds as much as that name.
                if (scheme == Scheme::None
                    && (past_first_word ? content_end : first_word_end == npos ? i : first_word_end)
                        >= from + kHeaderName.size() + 1) {
                    scheme = scheme_after_header_name(s, from,
                        first_word_end == npos ? i : first_word_end, past_first_word, word_start,
                        content_end);
                    const std::size_t next = after_line_break(s, i);
                    if (scheme != Scheme::None
                        && (next >= n || is_blank(s[next]) || names_credential_header(s, next)
                            || (line_names_credential_header(s, next)
                                && !blocks.read_on_from(next))))
                        scheme = Scheme::None;
                }
                if (scheme != Scheme::None) {
                    const std::size_t credential = skip_whitespace(s, i, false);
                    if (!continues_with_credential(s, credential, scheme)
                        && !folded_in_head(s, header, i, blocks)) {
                        blocks.note_own_line(credential);
                        break;
                    }
                    if (first_word_end == npos)
                        first_word_end = i;
                    i = credential;
                    word_start = i;
                    continue;
                }
                const std::size_t next = after_line_break(s, i);
                std::size_t folded = next;
                while (folded < n && is_blank(s[folded]))
                    ++folded;
                // A line of its own, unless its name is made like a credential ("\tQv7KHB2V9TJ6:"),
                // which the rule reads again for a header it holds, as it would a line of its own.
                const bool own_line = folded != next && reads_as_own_line(s, folded);
                const bool credential_name = own_line && may_be_credential(s, folded)
                    && credential_before_sign(s, folded) != npos;
                if (folded == next || (own_line && !credential_name)
                    || !(starts_with_parameter(s, folded) || blocks.contains(header, i)
                        || line_holds_credential(s, folded)))
                    break;
                if (credential_name && line_names_credential_header(s, folded)
                    && !blocks.read_on_from(folded))
                    break;
                // A folded line: the value goes on.
                if (first_word_end == npos)
                    first_word_end = i;
                i = folded;
                word_start = i;
                continue;
            }
            if (is_quote(c)) {
                const std::size_t open = i;
                // After "=", or after ":" on the header's own line ("Authorization: user: 'x'").
                const bool opens = last_seen == '='
                    || (last_seen == ':' && !past_escaped_line_break)
                    || (!past_first_word
                        && (first_word_end != npos
                            || auth_scheme(s.substr(from, i - from)) != Scheme::None));
                if (!opens) {
                    if (inside == 0 || c == inside || i + 1 >= n
                        || std::string_view("}]),;").find(s[i + 1]) != npos)
                        break;
                    // The value's own character (see `inside`).
                    if (first_word_end != npos)
                        past_first_word = true;
                    last_seen = c;
                    content_end = ++i;
                    continue;
                }
                const std::size_t close = parameter_close(s, i);
                if (close < n && s[close] == c) {
                    // A parameter's quoted value right after its "=" is no name, whatever
                    // follows it ("response=\"...\": ok").
                    const bool value_of_key
                        = last_seen == ':' || (open > from && s[open - 1] == '=');
                    if (ends_the_string(s, open, close, value_of_key))
                        break;
                    i = close + 1;
                } else {
                    // A quoted parameter never spans lines; one left open takes the rest of its
                    // line, whose last word is read as any line's is: a scheme after the header's
                    // name written again ("Authorization::'Authorization: token" and the next
                    // line).
                    i = close;
                    word_start = close;
                    while (word_start > open + 1 && !is_blank(s[word_start - 1]))
                        --word_start;
                }
                if (first_word_end == npos)
                    first_word_end = open;
                past_first_word = true;
                content_end = i;
                last_seen = c;
                continue;
            }
            // A word's first character, as most are, starts no white space: told by the table.
            const std::size_t ws = kWordTextChars[static_cast<unsigned char>(c)]
                ? 0
                : whitespace_length_at(s, i);
            if (ws != 0) {
                if (first_word_end == npos)
                    first_word_end = i;
                i += ws;
                word_start = i;
                continue;
            }
            // The rest of a word, read at once.
            std::size_t word_end = i + 1;
            while (word_end < n && kWordTextChars[static_cast<unsigned char>(s[word_end])])
                ++word_end;
            if (first_word_end != npos)
                past_first_word = true;
            last_seen = s[word_end - 1];
            i = word_end;
            content_end = i;
        }
        return content_end;
    }

    // Whether the name at `i` is given a URL with "=" and nothing between ("x=http://127.0.0.1/"),
    // or the placeholder the scrubber writes for its scheme ("x=<local_url>/").
    bool assigns_a_url(std::string_view s, std::size_t i)
    {
        std::size_t j = name_end(s, i);
        if (j == i || j >= s.size() || s[j] != '=')
            return false;
        const std::size_t scheme = ++j;
        if (starts_url_placeholder(s, scheme))
            return true;
        while (j < s.size() && (is_lower_letter(s[j]) || is_upper_letter(s[j])))
            ++j;
        return j > scheme && url_scheme_separator_length(s, j) != 0;
    }

    // Whether "bearer" at `i` stands before a token that starts with a sign, spaced from it
    // ("bearer =x"): a name given a value to names_an_assignment, but a token to the bearer rule,
    // which redacts it.
    bool bearer_before_signed_token(std::string_view s, std::size_t i)
    {
        if (!word_at(s, i, "bearer"))
            return false;
        const std::size_t sign = skip_blanks(s, i + 6, true);
        if (sign == i + 6 || sign >= s.size() || s[sign] != '=')
            return false;
        std::size_t after = sign;
        while (after < s.size() && s[after] == '=')
            ++after;
        return after < s.size() && is_token_char(s[after]);
    }

    // Whether backslashes and a file URL are at `i`, its scheme as `scheme` writes it: "file" as
    // it came, which the scrubber reads as a URL where a string's reader finds the escape of a
    // form feed ("\\file://"), or the placeholder the scrubber writes over it.
    bool backslashes_before_file_url(std::string_view s, std::size_t i, std::string_view scheme)
    {
        std::size_t j = i;
        while (j < s.size() && s[j] == '\\')
            ++j;
        return j > i && s.substr(j, scheme.size()) == scheme
            && s.substr(j + scheme.size(), 3) == "://";
    }

    // Whether a placeholder that ends at `end` ends where an earlier pass ended a value: at the
    // end of the text, white space or a separator, a form feed written as an escape, or a name.
    // Not before a name given a URL (see assigns_a_url), nor before "bearer" and a token that
    // starts with a sign (see bearer_before_signed_token): a later pass, which finds placeholders
    // where the URL's scheme or the token was, could not tell either from the rest of a value.
    bool placeholder_ends_value(std::string_view s, std::size_t end)
    {
        return end == s.size() || whitespace_length_at(s, end) != 0 || ends_plain_value(s[end])
            || quote_at(s, end).length != 0
            || backslashes_before_file_url(s, end, kFileUrlPlaceholder)
            || (names_an_assignment(s, end, Assignments::All) && !assigns_a_url(s, end)
                && !bearer_before_signed_token(s, end));
    }

    // Whether the value at `from` is the placeholder an earlier pass put there. Only one that
    // ends where that pass ended a value counts (see placeholder_ends_value), and never one
    // inside a quote that closes later. Text that merely starts with the placeholder
    // ("<redacted>SEKRIT") is a value like any other and goes whole. Inlined, the closing quote
    // told first: it is asked of every value a name's rule reads.
    [[gnu::always_inline]] inline bool redacted_before(
        std::string_view s, std::size_t from, bool closed_quote)
    {
        return !closed_quote && word_at(s, from, kRedactedValue)
            && placeholder_ends_value(s, from + kRedactedValue.size());
    }

    // Whether [begin, end) holds "=" or ":", which a quoted value holds when it holds an
    // assignment of its own: eight characters at a time, the last eight first, as a value that
    // runs on to a name's sign ends in it ("x\napi_key="), then the ones before them.
    bool holds_sign(std::string_view s, std::size_t begin, std::size_t end)
    {
        if (end - begin < 8) {
            for (std::size_t i = begin; i < end; ++i) {
                if (s[i] == '=' || s[i] == ':')
                    return true;
            }
            return false;
        }
        if (none_of_two_at(s.data() + end - 8, '=', ':') != 8)
            return true;
        for (std::size_t i = begin; i + 8 < end; i += 8) {
            if (none_of_two_at(s.data() + i, '=', ':') != 8)
                return true;
        }
        return false;
    }

    // Where a rule reads on inside a value [begin, end) that ends at `after` (past its closing
    // quote, or a `plain` one's end): from the name characters that end it, when they name a
    // value of their own, with the sign at the value's end or after it ("DB_PASS=x9+Mapi_key =
    // y", "x9+Mprivate_key=\"...", "x9+Mtoken: y", "'Path=/key\n== y", "access_token=>\"..." as
    // Ruby writes a hash), so that the name's own value goes too. npos else. Only that run is
    // read again, so the rule stays linear.
    std::size_t name_ending_value(
        std::string_view s, std::size_t begin, std::size_t end, std::size_t after, bool plain)
    {
        // A quote right after a plain value may close the name that ends it, as a key that lost
        // its opening quote ("x: access_token\"=>\"...\"", "api_key':'...'").
        if (plain && end < s.size() && (is_quote(s[end]) || s[end] == '\\'))
            after = end + quote_at(s, end).length;
        const std::size_t sign = skip_whitespace(s, after, true);
        const bool sign_after = sign < s.size() && (s[sign] == '=' || s[sign] == ':');
        const bool arrow = end >= begin + 2 && s[end - 1] == '>' && s[end - 2] == '=';
        const bool ends_in_sign = end > begin
            && (s[end - 1] == '=' || arrow
                || (s[end - 1] == ':' && colon_before_value(s, end - 1)));
        if (!sign_after && !ends_in_sign)
            return npos;
        std::size_t run = end - (arrow ? 1 : 0);
        while (run > begin && (s[run - 1] == '=' || s[run - 1] == ':'))
            --run;
        const std::size_t run_end = run;
        while (run > begin && is_name_char(s[run - 1]))
            --run;
        return run < run_end ? run : npos;
    }

    // The first line break in the white space [from, to): as it came, or written as an escape
    // ("\n" in a JSON string, which the scrubber leaves as it is).
    struct LineBreak {
        std::size_t at = npos;
        bool escaped = false;
    };

    inline LineBreak line_break_in(std::string_view s, std::size_t from, std::size_t to)
    {
        for (std::size_t i = from; i < to;) {
            // A space, the most common white space, is passed over at once.
            if (s[i] == ' ') {
                ++i;
                continue;
            }
            if (is_line_break(s[i]))
                return { i, false };
            const std::size_t escaped = escaped_blank_length(s, i);
            if (escaped != 0 && (s[i + escaped - 1] == 'n' || s[i + escaped - 1] == 'r'))
                return { i, true };
            const std::size_t ws = escaped != 0 ? escaped : whitespace_length_at(s, i);
            i += ws != 0 ? ws : 1;
        }
        return {};
    }

    // The parameters of a challenge ("WWW-Authenticate: Bearer realm=\"api\",
    // error=\"invalid_token\""): they say why a request was refused, and hold no credential.
    constexpr std::array<std::string_view, 5> kChallengeParameters
        = { "error=", "error_description=", "error_uri=", "realm=", "scope=" };

    // Whether `word` starts with one, once its first letter says it may (see
    // is_challenge_parameter).
    [[gnu::noinline]] bool starts_challenge_parameter(std::string_view word)
    {
        return std::any_of(kChallengeParameters.begin(), kChallengeParameters.end(),
            [&](std::string_view parameter) { return word_at(word, 0, parameter); });
    }

    // Whether `word` starts with a parameter of a challenge. Asked of every token after "bearer":
    // the first letter rules out most, before any call.
    inline bool is_challenge_parameter(std::string_view word)
    {
        const char first = word.empty() ? '\0' : static_cast<char>(word[0] | 0x20);
        return (first == 'e' || first == 'r' || first == 's') && starts_challenge_parameter(word);
    }

    // Where the parameter of a challenge starts whose "=" is at `sign`: all the name characters
    // before the sign, when they name one; npos otherwise.
    std::size_t challenge_parameter_before(std::string_view s, std::size_t sign)
    {
        // A run of name characters longer than any parameter's name is read no further.
        constexpr std::size_t kLongest = std::string_view("error_description").size();
        std::size_t parameter = sign;
        while (parameter > 0 && sign - parameter <= kLongest && is_name_char(s[parameter - 1]))
            --parameter;
        if (sign - parameter > kLongest)
            return npos;
        return is_challenge_parameter(s.substr(parameter, sign + 1 - parameter)) ? parameter : npos;
    }

    // How the names that secrets follow end ("access_token", "api_key", "SMTP_PASS",
    // "ssh_passphrase").
    constexpr std::array<std::string_view, 8> kSecretNameEnds
        = { "token", "key", "secret", "password", "passwd", "pwd", "_pass", "passphrase" };

    // Whether the name at `i`, bare or quoted, is one whose value a rule takes: it ends as the
    // names that secrets follow do ("x-api-key", "SMTP_PASS"), or it names a credential header.
    bool ends_as_secret_name(std::string_view s, std::size_t i)
    {
        const std::size_t word = i + quote_at(s, i).length;
        const std::size_t end = name_end(s, word);
        const auto ends_with = [&](std::string_view name) {
            return end - word >= name.size() && word_at(s, end - name.size(), name);
        };
        return ends_with(kHeaderName)
            || std::any_of(kSecretNameEnds.begin(), kSecretNameEnds.end(), ends_with);
    }

    // Whether the quoted word that ends in the name at `name` is the value of a challenge's
    // parameter ("error=\"invalid_token\": x"), which names a key unless the name of another
    // secret follows it (see find_assigned_value).
    bool quotes_a_value(std::string_view s, std::size_t name)
    {
        std::size_t open = name;
        while (open > 0 && is_name_char(s[open - 1]))
            --open;
        if (open == 0 || !is_quote(s[open - 1]))
            return false;
        std::size_t before = open - 1;
        while (before > 0 && s[before - 1] == '\\')
            --before;
        return before > 0 && s[before - 1] == '='
            && challenge_parameter_before(s, before - 1) != npos;
    }

    // Where a value ends that runs up to a parameter of a challenge and the quoted word it
    // gives ("PWD=error=\"invalid_token\": x", "secret: x/error=\"invalid_token\"=y"): before
    // the parameter, which holds no credential, so that the challenge reads as it was written and
    // its quoted word, as a key, takes what follows it.
    std::size_t before_challenge_parameter(std::string_view s, Span value)
    {
        const std::size_t end = value.end;
        if (end >= s.size() || end - value.begin < 6 || s[end - 1] != '=')
            return end;
        // The last two letters of every parameter's name ("error", "realm", "scope", "error_uri",
        // "error_description") rule out most names at once.
        const char last = static_cast<char>(s[end - 2] | 0x20);
        const char before = static_cast<char>(s[end - 3] | 0x20);
        if (!((last == 'r' && before == 'o') || (last == 'm' && before == 'l')
                || (last == 'e' && before == 'p') || (last == 'i' && before == 'r')
                || (last == 'n' && before == 'o')))
            return end;
        // The quote opens a word, or what an earlier pass redacted of one.
        const Quote open = quote_at(s, end);
        if (open.length == 0 || end + open.length >= s.size()
            || !(is_name_char(s[end + open.length]) || s[end + open.length] == '<'))
            return end;
        // The parameter is the value's own, as quotes_a_value reads it.
        const std::size_t parameter = challenge_parameter_before(s, end - 1);
        return parameter != npos && parameter >= value.begin ? parameter : end;
    }

    // Whether a parameter of a challenge and its quoted word start at `i` ("realm=\"a\""), which
    // the rules take as no value (see before_challenge_parameter).
    bool gives_challenge_parameter(std::string_view s, std::size_t i)
    {
        const std::size_t sign = name_end(s, i);
        return sign > i && sign + 1 < s.size() && s[sign] == '='
            && before_challenge_parameter(s, { i, sign + 1 }) == i;
    }

    // Whether the value at `v`, up to white space, a separator or ":", is written as words are:
    // parts between "-", "_", "." and "+" in lower case, in capitals, or capitalised as names are
    // ("str", "created_at", "ctrl+shift+s", "Enter", "getElementById"), with no digit and no sign
    // a password holds ("!", "@", "#"). What follows a terse key's ":" is its value only when it
    // is not ("{User:bob Password:x}" holds none, "password:Kx!tr@Qw" does). Out of line, as is
    // the reading of YAML sequences, which find_assigned_value makes of few names: inlined, they
    // made it keep more of its values in memory at every name.
    [[gnu::noinline]] bool written_as_words(std::string_view s, std::size_t v)
    {
        std::size_t part = v;
        for (std::size_t i = v;; ++i) {
            // A URL is no word, whose scheme a ":" ends ("password:http://127.0.0.1/x", or
            // "http:\/\/..." in JSON).
            if (url_scheme_separator_length(s, i) != 0)
                return false;
            const bool end = i >= s.size() || s[i] == ':' || ends_plain_value(s[i])
                || whitespace_length_at(s, i) != 0 || s[i] == '\\';
            if (end || s[i] == '-' || s[i] == '_' || s[i] == '.' || s[i] == '+') {
                if (i > part && !written_as_name(s, part, i))
                    return false;
                if (end)
                    return true;
                part = i + 1;
            } else if (!is_lower_letter(s[i]) && !is_upper_letter(s[i])) {
                return false;
            }
        }
    }

    // Whether a value starts right after the ":" at `i`, with nothing between: a character a
    // plain value may start with, neither another ":" nor a sign.
    bool value_right_after_colon(std::string_view s, std::size_t i)
    {
        const std::size_t v = i + 1;
        return v < s.size() && s[v] != ':' && s[v] != '=' && s[v] != '\\' && !ends_plain_value(s[v])
            && !is_line_break(s[v]) && whitespace_length_at(s, v) == 0;
    }

    // The end of a YAML block scalar whose indicator ("|" or ">", with "-", "+" or a digit after
    // it) stands at `i`, at its line's end: the lines after it indented deeper than the key's
    // line, with blank lines among them ("private_key: |" then the key's lines). npos when no
    // block starts there. Its lines are read once, as the rule goes on after them.
    std::size_t block_scalar_end(std::string_view s, std::size_t i)
    {
        if (i >= s.size() || (s[i] != '|' && s[i] != '>'))
            return npos;
        std::size_t at = i + 1;
        while (at < s.size() && (s[at] == '-' || s[at] == '+' || is_digit(s[at])))
            ++at;
        at = blanks_end(s, at, s.size());
        if (at >= s.size() || !is_line_break(s[at]))
            return npos;
        const std::size_t line = line_start(s, i);
        const std::size_t indent = blanks_end(s, line, i) - line;
        std::size_t end = npos;
        while (at < s.size()) {
            const std::size_t next = after_line_break(s, at);
            const std::size_t text = blanks_end(s, next, s.size());
            const std::size_t stop = line_end(s, text);
            if (text < stop) {
                if (text - next <= indent)
                    break;
                end = stop;
            }
            at = stop;
        }
        return end;
    }

    // The end of a YAML block sequence of scalars whose first entry ("-" and a blank, or "-"
    // alone at its line's end) stands at `i`, first on a line after the key whose name ends in
    // the word at `name`, and indented at least as deep as the key: the entry's line and the lines
    // after it that hold an entry as deep, with blank lines and comments among them ("password:"
    // then "  - x" and "  - 'y'"). It ends at a line less deep, or as deep and no entry. Each
    // entry holds one scalar, a word maybe quoted, and maybe a comment: a list of mappings or of
    // prose ("Password:" then "- At least 8 characters"), whose names the rule reads, is none, and
    // npos answers it as when no sequence starts there. Out of line (see written_as_words).
    [[gnu::noinline]] std::size_t block_sequence_end(
        std::string_view s, std::size_t name, std::size_t i)
    {
        const auto entry_at = [&](std::size_t at) {
            return at < s.size() && s[at] == '-'
                && (at + 1 == s.size() || is_blank(s[at + 1]) || is_line_break(s[at + 1]));
        };
        // The entry at `at`, its line ending at `stop`, holds one scalar: a word, maybe quoted,
        // then blanks and maybe a comment.
        const auto holds_a_scalar = [&](std::size_t at, std::size_t stop) {
            std::size_t scalar = blanks_end(s, at + 1, stop);
            const std::size_t word = scalar;
            while (scalar < stop && !is_blank(s[scalar]))
                ++scalar;
            // A key of a mapping ("- password:"), whose value the rule reads.
            if (scalar > word && s[scalar - 1] == ':')
                return false;
            const std::size_t rest = blanks_end(s, scalar, stop);
            return rest == stop || s[rest] == '#';
        };
        if (!entry_at(i))
            return npos;
        // The key starts its line, maybe quoted, as YAML writes keys; prose that ends in one
        // before a list keeps the list ("To get a token:" then "- open the settings").
        const std::size_t key_line = line_start(s, name);
        std::size_t key = name;
        while (key > key_line && is_name_char(s[key - 1]))
            --key;
        if (key > key_line && is_quote(s[key - 1]))
            --key;
        const std::size_t entry_line = line_start(s, i);
        const std::size_t depth = i - entry_line;
        if (blanks_end(s, key_line, key) != key || depth < key - key_line
            || blanks_end(s, entry_line, i) != i)
            return npos;
        std::size_t end = line_end(s, i);
        if (!holds_a_scalar(i, end))
            return npos;
        for (std::size_t at = end; at < s.size();) {
            const std::size_t next = after_line_break(s, at);
            const std::size_t text = blanks_end(s, next, s.size());
            const std::size_t stop = line_end(s, text);
            if (text < stop && s[text] != '#') {
                if (text - next < depth || (text - next == depth && !entry_at(text)))
                    break;
                if (text - next > depth || !holds_a_scalar(text, stop))
                    return npos;
                end = stop;
            }
            at = stop;
        }
        return end;
    }

    enum class NameKind {
        // "name=value", or "name": value when the name is quoted as in JSON.
        Assignment,
        // A credential header ("Authorization", "Proxy-Authorization"): also "name: value", and
        // its value is the whole rest of the line (see header_value_end).
        Header,
    };

    // After a name at [.., pos): an optional closing quote, white space, "=" or ":" (a bare
    // name's ":" with white space or a quote after it), white space and the value; answers the
    // value's span, or nothing. White space may also be written as an escape, as a JSON string
    // writes a line break ("\n"). A quoted value ends at its closing quote (see QuoteCloser); a
    // plain one at the first white space, separator, quote or closing bracket; a header's at the
    // end of its line. An empty value at the end of a line ("Authorization:", "password=") takes
    // nothing from the next line that names a value of its own ("\"x-api-key\": ...", "user =
    // bob"), and is then an empty span where the scrubber folds that line break. A value that
    // holds a name of its own sets `read_on` to where the rule reads on, so that name's value is
    // read too. `blocks` tells a header's folded lines (see HeaderBlocks); `name` is where its
    // name starts; `plain_ends`, when given, remembers where plain values end.
    bool find_assigned_value(std::string_view s, std::size_t name, std::size_t pos, NameKind kind,
        QuoteCloser& closer, HeaderBlocks& blocks, Span& value, std::size_t* read_on = nullptr,
        PlainValueEnds* plain_ends = nullptr)
    {
        const Quote name_quote = quote_at(s, pos);
        const bool quoted_name = name_quote.length != 0;
        std::size_t i = skip_whitespace(s, pos + name_quote.length, true);
        if (i >= s.size())
            return false;
        // A bare name takes ":" as a key of a settings file does, with white space or a quote after
        // it ("password: x", "api_key: 'x'"), or right after the name as Go prints a struct and
        // terse settings write it ("{User:bob Password:x}", "password:hunter2"); never as in
        // "a::b" or "12:00".
        const bool colon = s[i] == ':'
            && (quoted_name || kind == NameKind::Header || colon_before_value(s, i)
                || (i == pos && value_right_after_colon(s, i)
                    && (!written_as_words(s, i + 1) || credential_despite_sign(s, i + 1))));
        if (s[i] != '=' && !colon)
            return false;
        // "=>" is a sign too, as PHP, Perl and Ruby write keys ("'password' => 'x'").
        const bool arrow = s[i] == '=' && i + 1 < s.size() && s[i + 1] == '>';
        const std::size_t after_sign = i + (arrow ? 2 : 1);
        i = skip_whitespace(s, after_sign, true);
        // A Ruby symbol after "=>" is a name, not a value (":password => :required"), unless
        // what follows the ":" is made as a credential is ("token=>:ghp_...").
        if (arrow && i < s.size() && s[i] == ':') {
            if (!token_made_as_credential(s, i + 1))
                return false;
            ++i;
        }
        // A value after blanks that names an assignment of its own, or a value right after "="
        // run into a name spaced from its sign ("password=SEKRIT7x4Tclient_secret\t=\tx" in a
        // JSON string), may hold a credential run into that name: it is split off, so the name's
        // own value is read too. A credential header's value on its own line is the rest of the
        // line, whatever it looks like ("Authorization: token: x").
        const LineBreak gap = i > after_sign ? line_break_in(s, after_sign, i) : LineBreak {};
        // After an escaped line break, which no marker can stand for (see below), a scheme word
        // before a token that starts with a sign names no value of its own: the bearer rule
        // takes the token and its sign, and a second scrub finds the word before a placeholder
        // (see bearer_before_signed_token).
        const bool names_its_own = i > after_sign
            && (kind == NameKind::Assignment || gap.at != npos)
            && names_an_assignment(
                s, i, kind == NameKind::Header ? Assignments::Spaced : Assignments::All)
            && !(gap.escaped && bearer_before_signed_token(s, i));
        // Only a token's character may start a credential run into a name (see
        // may_be_credential): a quoted value is read as one below, whatever it holds.
        const bool runs_into_a_name = i == after_sign && kind == NameKind::Assignment
            && i < s.size() && is_token_char(s[i])
            && names_an_assignment(s, i, Assignments::Spaced);
        if (names_its_own || runs_into_a_name) {
            const bool credential_like = may_be_credential(s, i);
            const std::size_t glued = credential_like ? glued_credential_end(s, i) : npos;
            if (glued != npos) {
                // Run into a name given a URL, it goes with that name and its URL, up to where a
                // plain value ends, as a second scrub reads the placeholder before such a name
                // (see placeholder_ends_value); the rule reads on from the name, whose URL may
                // hold a name with a value of its own ("x=file:///tmp/api_key = y").
                if (assigns_a_url(s, glued)) {
                    value = { i,
                        plain_ends != nullptr ? plain_ends->find(s, i) : plain_value_end(s, i) };
                    if (read_on)
                        *read_on = glued;
                    return true;
                }
                value = { i, glued };
                return true;
            }
            // On a later line, a name with a value of its own is a line of its own, unless it is
            // made like a credential ("password=\nQv7KHB2V9TJ6SEKRIT: x",
            // "password=\nQv7KHB2V9TJ6SEKRIT=x"), which goes as a value does, up to the blank
            // after its sign. On the sign's own line the value is what follows the sign, whatever
            // it looks like ("password = abc=def", "Authorization: token: x", "\"token\":
            // \"x\":").
            if (names_its_own
                && (!credential_like
                    || (credential_before_sign(s, i) == npos
                        && !(gap.at != npos && random_name_given_value(s, i))))) {
                // The quoted word a challenge's parameter gives, before a name whose value a rule
                // takes, is no key: that name's value is read on its own ("error=\"invalid_token\":
                // x-api-key = y"). Before anything else, it is a key like any other; one that names
                // a credential header is that header, as its line reads once folded.
                if (kind == NameKind::Assignment && quoted_name && quotes_a_value(s, name)
                    && ends_as_secret_name(s, i))
                    return false;
                if (gap.escaped)
                    return false;
                if (gap.at != npos) {
                    // The scrubber folds this line break into a blank, so the empty value is
                    // marked there: a second scrub reads one line, and finds the value ended.
                    value = { gap.at, gap.at };
                    return true;
                }
            }
            // The value is also read for the name it holds, whose own value then goes too
            // ("password= password = x", "api_key = \"x-api-key\": \"x\"").
            if (names_its_own && read_on)
                *read_on = i;
        }
        // A YAML block, after a key at its line's end: a scalar whose indicator stands there, or a
        // sequence on the lines after it, which goes whole ("password:\n  - x\n  - y"). The rule
        // reads the sequence again from its start, as a name in an entry or a comment may have a
        // value that goes on past it ("- token=" and the next line).
        if (colon && kind == NameKind::Assignment && !gap.escaped) {
            const std::size_t block
                = gap.at == npos ? block_scalar_end(s, i) : block_sequence_end(s, name, i);
            if (block != npos) {
                if (gap.at != npos && read_on)
                    *read_on = i;
                value = { i, block };
                return true;
            }
        }
        const Quote value_quote = quote_at(s, i);
        const std::size_t after_quote = i + value_quote.length;
        const std::optional<std::size_t> close
            = value_quote.length == 0 ? std::nullopt : closer.find(after_quote, value_quote);
        // Most values start otherwise: their first character tells at once, before a call.
        if (after_quote < s.size() && s[after_quote] == '<'
            && redacted_before(s, after_quote, close.has_value())) {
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
                end = header_value_end(
                    s, name, skip_whitespace(s, i, false), blocks, value_quote.quote);
            else
                end = line_end(s, skip_whitespace(s, i, false));
        } else if (kind == NameKind::Header) {
            end = header_value_end(s, name, i, blocks);
        } else {
            end = plain_ends != nullptr ? plain_ends->find(s, i) : plain_value_end(s, i);
            // A terse key's value that is a challenge's parameter names no credential
            // ("token:error=\"invalid_token\""): the quote after it reads as it does elsewhere.
            if (colon && i == after_sign && end > i + 1 && end < s.size() && s[end - 1] == '='
                && is_quote(s[end]) && is_challenge_parameter(s.substr(i, end - i)))
                return false;
        }
        if (read_on && *read_on == npos && kind == NameKind::Assignment) {
            // A quoted value may hold assignments of its own anywhere ("pwd: 'password=\"x'"):
            // the rule reads it again from its start, once, as a value ends at the next quote of
            // its kind. One that runs on to the next name's sign ends in it ("x\napi_key=" before
            // that name's quote), which its last character tells.
            if (value_quote.length != 0
                && ((end > i && (s[end - 1] == '=' || s[end - 1] == ':')) || holds_sign(s, i, end)))
                *read_on = i;
            else
                *read_on = name_ending_value(s, i, end,
                    close ? *close + quote_at(s, *close).length : end, value_quote.length == 0);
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
        return rest.size() >= 3 && (is_lower_letter(rest[0]) || is_upper_letter(rest[0]))
            && rest[1] == ':' && (rest[2] == '/' || rest[2] == '\\');
    }

    // Whether one space and a lower-case letter are at `i`, as the next word of prose most often
    // follows a word: neither a sign, nor more white space, nor the end of a value is there.
    constexpr bool next_word_of_prose_at(std::string_view s, std::size_t i)
    {
        return i + 1 < s.size() && s[i] == ' ' && is_lower_letter(s[i + 1]);
    }

    // Whether a token after "Bearer" that ends at `end` ends as a credential's value does: at the
    // end of its line or text, before a quote, escaped or not ("\"Bearer abc\"" in a string
    // inside a string), or before what ends a plain value. Inlined where it is asked: every word
    // after "bearer" is, and most answer at the letter after their blank.
    [[gnu::always_inline]] inline bool ends_as_value(std::string_view s, std::size_t end)
    {
        if (next_word_of_prose_at(s, end))
            return false;
        const std::size_t after = skip_blanks(s, end, false);
        if (after >= s.size())
            return true;
        // Most often the next word of prose follows: a lower-case letter is none of the rest.
        const char c = s[after];
        return !is_lower_letter(c)
            && (is_line_break(c) || escaped_blank_length(s, after) != 0
                || quote_at(s, after).length != 0 || ends_plain_value(c));
    }

    // Whether a token joined from parts ends at `end` as a value does (see ends_as_value), with a
    // quote right after it: one after a blank opens a string of its own ("bearer alice@example.com
    // \"docs\"").
    bool joined_ends_as_value(std::string_view s, std::size_t end)
    {
        const std::size_t after = skip_blanks(s, end, false);
        return quote_at(s, after).length != 0 ? after == end : ends_as_value(s, end);
    }

    // Whether the token in [begin, end) after its "Bearer", on its line or on the next, is a
    // credential rather than a word of prose ("the bearer token expired", "Bearer\nretry in 5s"):
    // alone on its line or ending as a value does (see ends_as_value), shaped as one (see
    // shaped_as_credential), or at least 8 characters with a digit, a symbol or a capital past its
    // first, or 8 letters or more that are no English word, nor two run together, though they are
    // spelt like one ("bearer meinzetc (expired)"). Kept out of line, as the bearer rule's pass
    // calls it only for a token after "bearer": left to itself, the compiler moves what it inlines
    // into that pass as the file grows, and the pass's loop over every character pays for it.
    [[gnu::noinline]] bool looks_like_credential(
        std::string_view s, std::size_t begin, std::size_t end)
    {
        if (ends_as_value(s, end))
            return true;
        if (end - begin < 8)
            return shaped_as_credential(s, begin);
        // One longer than any English word, or two, is none.
        const std::string_view word = s.substr(begin, end - begin);
        if (word.size() > kLongestEnglish)
            return true;
        // The word is the token that shaped_as_credential reads when no token character but a
        // sign follows it, and its characters are read once, for their case too; a longer token
        // is read for its shape on its own.
        if (end >= s.size() || !is_token_char(s[end]) || s[end] == '=')
            return letters_read_as_credential(word);
        // A digit, a symbol or a capital past its first letter: the lower-case letters before it
        // go eight at a time.
        const std::size_t letters = begin + (is_upper_letter(s[begin]) ? 1 : 0);
        if (lower_letters_end(s, letters) < end)
            return true;
        Quadgrams quadgram;
        for (std::size_t i = 0; i + 4 <= word.size(); ++i)
            quadgram[i] = static_cast<std::uint32_t>(letters_number(word.substr(i, 4)));
        return !english_word_or_two(word, LeadingHashes(word), quadgram)
            || shaped_as_credential(s, begin);
    }

    // Whether one of the runs of letters and digits in [begin, end) mixes digits with letters, or
    // has a capital after a lower-case letter ("ss99", "aQMNNm", "GalGAq"), as the parts of
    // passwords do and words ("done", "Warning", "example") do not.
    bool holds_mixed_part(std::string_view s, std::size_t begin, std::size_t end)
    {
        bool digit = false;
        bool letter = false;
        for (std::size_t i = begin; i < end; ++i) {
            const char c = s[i];
            if (!is_word_char(c)) {
                digit = letter = false;
                continue;
            }
            if (is_upper_letter(c) && i > begin && is_lower_letter(s[i - 1]))
                return true;
            digit = digit || is_digit(c);
            letter = letter || is_lower_letter(c) || is_upper_letter(c);
            if (digit && letter)
                return true;
        }
        return false;
    }

    // Whether the word at `begin`, on the line of the "bearer" that ends at `pos`, is a token named
    // as the secrets of settings are, though ":" and a value follow it ("Bearer my_service_token:
    // invalid"): a name of parts joined by "_", "-" or ".", the last of them one that the rules
    // take a value after ("token", "key", "secret", "password", ...). Its value goes by that rule
    // too; once it did, the name is a key again ("my_service_token: <redacted>"), as it is on the
    // line after "bearer", so that a text scrubbed again, its lines folded, reads the same. Kept
    // out of line for the bearer rule's pass, as letters_read_as_credential is.
    [[gnu::noinline]] bool names_a_token_on_its_line(
        std::string_view s, std::size_t pos, std::size_t begin)
    {
        for (std::size_t i = pos; i < begin; ++i) {
            if (!is_blank(s[i]))
                return false;
        }
        std::size_t end = begin;
        std::size_t last_part = begin;
        while (end < s.size() && is_name_char(s[end])) {
            if (s[end] == '_' || s[end] == '-' || s[end] == '.')
                last_part = end + 1;
            ++end;
        }
        if (last_part <= begin + 1 || end >= s.size() || s[end] != ':')
            return false;
        const std::string_view part = s.substr(last_part, end - last_part);
        if (std::none_of(kSecretNameEnds.begin(), kSecretNameEnds.end(),
                [&](std::string_view name) { return is_word(part, name.substr(name[0] == '_')); }))
            return false;
        // The value, after an optional quote, starts with a token's character: what the name's
        // rule takes, and what a second scrub, its line breaks folded, reads the same.
        const std::size_t value = skip_blanks(s, end + 1, false);
        const std::size_t token = value < s.size() ? value + quote_at(s, value).length : value;
        return token < s.size() && is_token_char(s[token]) && !word_at(s, token, kRedactedValue)
            && !gives_challenge_parameter(s, token);
    }

    // Whether the runs of letters and digits in [begin, end) are all words as prose writes them:
    // three letters or more, in lower case or capitalised, spelt as English words are, with only
    // their trigrams, and their quadgrams but where two words meet (see spelt_as_word and
    // quadgrams_read_as_drawn): "done!next", "Warning!Retry"; but "Winter$Qp", "P%WRFC",
    // "s$q%8riC7", "Summer!isa".
    bool only_english_words(std::string_view s, std::size_t begin, std::size_t end)
    {
        std::size_t i = begin;
        while (i < end) {
            if (!is_word_char(s[i])) {
                ++i;
                continue;
            }
            const std::size_t word = i;
            SpellingReader spelling;
            for (; i < end && is_word_char(s[i]); ++i) {
                const char c = s[i];
                if (!(is_lower_letter(c) || (i == word && is_upper_letter(c)))
                    || spelling.foreign(c))
                    return false;
            }
            const std::string_view part = s.substr(word, i - word);
            if (part.size() < 3 || !spelt_as_word(part) || quadgrams_read_as_drawn(part, spelling))
                return false;
        }
        return true;
    }

    // What may join a bearer token to more of it: a sign passwords hold, ":", or "|", which joins
    // the id of a token to its secret ("bearer 12|aBcDeF...").
    constexpr std::string_view kPasswordSigns = "!@#$%^*?";
    constexpr std::array<bool, 256> kJoinsToken = [] {
        std::array<bool, 256> table {};
        for (const char c : kPasswordSigns)
            table[static_cast<unsigned char>(c)] = true;
        table[static_cast<unsigned char>(':')] = true;
        table[static_cast<unsigned char>('|')] = true;
        return table;
    }();

    // How long the secret after a token's id is at least ("bearer 123456789:AAHdqTcv...", a bot's
    // token; "bearer 12|aBcDeF...", an API token of 40 characters): port mappings ("8080:80/tcp")
    // and lists ("200|401|403", "1:sha256") hold no such run.
    constexpr std::size_t kShortestSecretAfterId = 16;

    // Whether the secret of a token made of an id of digits, a sign and a secret starts at `i`: a
    // run of at least kShortestSecretAfterId letters, digits, "-" or "_" that reads as random
    // ("offline_access31546725" does not).
    bool secret_after_id(std::string_view s, std::size_t i)
    {
        std::size_t end = i;
        while (end < s.size() && (is_word_char(s[end]) || s[end] == '-' || s[end] == '_'))
            ++end;
        return end - i >= kShortestSecretAfterId && token_reads_as_random(s, i, end);
    }

    // Where a bearer token that starts at `begin` may end at most, when the run of token
    // characters and joining signs from there to `end` ends in a second scheme word that white
    // space, a quote or nothing follows ("bearer x:bearer abc", "bearer x.Bearer\nabc", "bearer
    // done!bearer\nabc"): before the signs in front of it, since that word brings a token of its
    // own, read after this one; `begin` when nothing but signs comes before it. `end` else.
    // Most tokens end otherwise, as their last letter tells at once; the rest of the reading is
    // kept out of line (see cut_before_joined_scheme), so that a token that does not end in "r"
    // pays for no call.
    std::size_t cut_before_joined_scheme(std::string_view s, std::size_t begin, std::size_t end);

    inline std::size_t end_before_joined_scheme(
        std::string_view s, std::size_t begin, std::size_t end)
    {
        if (end - begin <= std::string_view("bearer").size() || (s[end - 1] | 0x20) != 'r')
            return end;
        return cut_before_joined_scheme(s, begin, end);
    }

    // end_before_joined_scheme for a token longer than a scheme word that ends in "r".
    [[gnu::noinline]] std::size_t cut_before_joined_scheme(
        std::string_view s, std::size_t begin, std::size_t end)
    {
        constexpr std::string_view kScheme = "bearer";
        const std::size_t word = end - kScheme.size();
        if (!word_at(s, word, kScheme) || is_word_char(s[word - 1]))
            return end;
        if (end < s.size() && whitespace_length_at(s, end) == 0 && !is_line_break(s[end])
            && escaped_blank_length(s, end) == 0 && quote_at(s, end).length == 0)
            return end;
        std::size_t cut = word;
        while (cut > begin && !is_word_char(s[cut - 1]))
            --cut;
        // The last word of a name is none ("oauth_bearer", "x-bearer"), nor is the value of a
        // secret's name ("xpassword=:bearer").
        if (cut == word - 1 && cut > begin && (s[cut] == '_' || s[cut] == '-'))
            return end;
        if (s[cut] == '=' || s[cut] == ':') {
            for (const std::string_view name : kSecretNameEnds) {
                if (cut - begin >= name.size() && word_at(s, cut - name.size(), name))
                    return end;
            }
        }
        return cut;
    }

    // Where the bearer token at [token, end) ends, when a sign or ":" at `end` joins more of it;
    // `end` when nothing does. A token goes on through the signs passwords hold ("bearer P@ss99",
    // "bearer aQMNNm!=cptT"), but for two English words that one sign joins ("bearer done!next
    // step", where a blank was left out; "correct!horse!battery" is a passphrase) unless they
    // end as a value does ("\"Bearer Summer!isa\""), and through "@" only when a part of it
    // mixes digits with letters or its letters' cases unlike a word ("P@ss99", but
    // "alice@example.com"), or a quote ends it ("\"Bearer P@Ec\""). It goes on through a ":"
    // that no blank follows, as tokens made of an id and a secret are written ("bearer
    // HjiFf:UoUIQkS"), when its letters and digits read as random or a part is shaped as a
    // credential ("timeout:30", "12:00" and "https://..." stay); after an id of digits, through
    // ":" or "|" to a secret (see secret_after_id). It ends at `limit`.
    std::size_t joined_token_end(
        std::string_view s, std::size_t token, std::size_t end, std::size_t limit)
    {
        auto is_sign = [](char c) {
            return c != ':' && c != '|' && kJoinsToken[static_cast<unsigned char>(c)];
        };
        const bool digits = std::all_of(s.begin() + token, s.begin() + end, is_digit);
        std::size_t joined_end = end;
        std::size_t signs = 0;
        bool at = false;
        auto count_sign = [&](char c) {
            signs += c != '@' ? 1 : 0;
            at = at || c == '@';
        };
        bool colons = false;
        bool shaped = false;
        while (joined_end + 1 < limit) {
            const char c = s[joined_end];
            const char next = s[joined_end + 1];
            if (is_sign(c) && (is_token_char(next) || is_sign(next))) {
                count_sign(c);
            } else if (digits && joined_end == end && (c == ':' || c == '|')) {
                if (!secret_after_id(s, joined_end + 1))
                    break;
                shaped = true;
            } else if (c == ':' && !digits && is_token_char(next) && next != '/') {
                if (!colons)
                    shaped = shaped_as_credential(s, token);
                colons = true;
                shaped = shaped || shaped_as_credential(s, joined_end + 1);
            } else {
                break;
            }
            ++joined_end;
            for (; joined_end < limit; ++joined_end) {
                const char d = s[joined_end];
                if (is_sign(d))
                    count_sign(d);
                else if (!is_token_char(d))
                    break;
            }
        }
        if (joined_end == end)
            return end;
        if (shaped
            || (signs > 1
                || (signs == 1
                    && (joined_ends_as_value(s, joined_end)
                        || !only_english_words(s, token, joined_end))))
            || (at
                && (holds_mixed_part(s, token, joined_end) || quote_at(s, joined_end).length != 0)))
            return joined_end;
        if (!colons)
            return end;
        return letters_read_as_random(s, token, joined_end) ? joined_end : end;
    }

    // Where the user's name ends that follows the last home directory's prefix in [begin, end)
    // (see home_prefix_length), when it runs on past `end`: the scrubber replaces it up to the
    // next "/" or white space, and with it the quote and whatever follows up to there, which a
    // second scrub then no longer finds. npos otherwise.
    std::size_t home_user_name_end_past(std::string_view s, std::size_t begin, std::size_t end)
    {
        // Every prefix starts with "/": only those are asked, the last first.
        const std::string_view word = s.substr(begin, end - begin);
        for (std::size_t at = word.rfind('/'); at != npos;
             at = at == 0 ? npos : word.rfind('/', at - 1)) {
            const std::size_t prefix = home_prefix_length(s, begin + at);
            if (prefix != 0) {
                const std::size_t name_end = home_user_name_end(s, begin + at + prefix);
                return name_end > end ? name_end : npos;
            }
        }
        return npos;
    }

    // Where the quoted bearer token whose characters are [token, end), opened by `open`, ends: at
    // `run`, where the signs that join tokens and the token's characters after them end, when its
    // closing quote, or one that closes a string around it, stands there ("bearer
    // \"7|Xk3mPq...\"", "bearer \"P@ss99word\"", "{\"msg\": \"bearer \\\"7|Xk3mPq...\"}"); at `end`
    // otherwise, and when `run` is `end` (a second scheme word ends the run); npos when the quoted
    // word is a key of its own. Kept out of line, its value left to the caller to write: the
    // bearer rule's pass reads a token at every "bearer", and a value that a call may write is
    // kept in memory at every character.
    [[gnu::noinline]] std::size_t quoted_bearer_token_end(std::string_view s, std::size_t token,
        std::size_t end, std::size_t run, const Quote& open)
    {
        if (run > end && kJoinsToken[static_cast<unsigned char>(s[end])]) {
            const Quote close = quote_at(s, run);
            if (close.quote == open.quote && close.level <= open.level)
                return run;
        }
        const Quote close = quote_at(s, end);
        const std::size_t after = skip_whitespace(s, end + close.length, false);
        // A quoted word before a sign is a key of its own ("bearer \"password\": ..."), unless it
        // is made like a credential, or it ends in a sign of its own ("bearer \"key=\"="), whose
        // value the name's rule takes apart, so that a second scrub, which finds the placeholder
        // after it, reads it the same. One that holds a home directory whose user's name the
        // scrubber replaces with the quote and the sign after it is no key once scrubbed
        // ("bearer 'x/home/bob_key': y" would read "bearer 'x/home/<user> 'y" to a second scrub):
        // the token goes on to where that name ends.
        if (close.quote == open.quote && after < s.size() && (s[after] == ':' || s[after] == '=')
            && s[end - 1] != '=' && !token_reads_as_random(s, token, end))
            return home_user_name_end_past(s, token, end);
        return end;
    }

    // A bearer token in backticks, as Markdown writes code, at `tick` after its "bearer" ("bearer
    // `ghp_...`"): the token characters up to the closing backtick, with "=" only as padding at
    // their end, when they are as long as the tokens services issue and one of their parts reads
    // as random (see reads_as_random). Code spans hold names, words, file names and paths ("the
    // bearer `access_token` field", "bearer `HS256`", "bearer `md5sum`", "bearer
    // `WebKitWebView`", "bearer `X86TargetParser.h`", "bearer `/usr/include/gtk-3.0/gtkwindow.h`"),
    // which stay, a path to be scrubbed as one later. Kept out of line: few texts have one.
    [[gnu::noinline]] bool backticked_bearer_token(
        std::string_view s, std::size_t tick, Span& value)
    {
        constexpr std::size_t kShortest = 16;
        const std::size_t begin = tick + 1;
        std::size_t end = begin;
        while (end < s.size() && is_token_char(s[end]) && s[end] != '=')
            ++end;
        std::size_t padded = end;
        while (padded < s.size() && s[padded] == '=')
            ++padded;
        if (end == begin || padded - begin < kShortest || padded >= s.size() || s[padded] != '`'
            || is_path_word(s, begin))
            return false;
        // A file name ends in its extension: a full stop and a few letters in lower case.
        const std::string_view token = s.substr(begin, end - begin);
        const std::size_t dot = token.rfind('.');
        if (dot != npos) {
            const std::string_view extension = token.substr(dot + 1);
            if (!extension.empty() && extension.size() <= 4
                && std::all_of(extension.begin(), extension.end(), is_lower_letter))
                return false;
        }
        if (!some_part(s, begin, end, [&](std::size_t part, std::size_t part_end) {
                return reads_as_random(s, part, part_end);
            }))
            return false;
        value = { begin, padded };
        return true;
    }

    // The token after the sign at `start` that ends at `sign_end`, right before a quote: the quoted
    // token ("=\"x\""), or the token after an empty pair of quotes ("=\"\"x"), with the sign and
    // the quotes. None when the quotes hold nothing that reads as a credential.
    bool signed_quoted_bearer_token(
        std::string_view s, std::size_t start, std::size_t sign_end, Span& value)
    {
        const Quote open = quote_at(s, sign_end);
        std::size_t token = sign_end + open.length;
        const Quote close = quote_at(s, token);
        if (close.length != 0 && close.quote == open.quote)
            token += close.length;
        std::size_t end = token;
        while (end < s.size() && is_token_char(s[end]))
            ++end;
        // Neither a sign nor the scheme word is a token ("=\"=\"", "=\"Bearer \"x").
        const std::string_view word = s.substr(token, end - token);
        if (word.find_first_not_of('=') == npos || is_word(word, "bearer")
            || !looks_like_credential(s, token, end))
            return false;
        const Quote after = quote_at(s, end);
        if (close.length == 0 && after.length != 0 && after.quote == open.quote) {
            // What runs on from the closing quote is the token's too ("=\"x\"y"), up to a scheme
            // word run into it, which brings a token of its own ("=\"x\"Bearer y").
            const std::size_t closed = end + after.length;
            end = closed;
            while (end < s.size() && is_token_char(s[end]))
                ++end;
            end = std::max(closed, end_before_joined_scheme(s, token, end));
        }
        value = { start, end };
        return true;
    }

    // challenge_parameter_run_on_end past the parameter's name and sign (see there).
    [[gnu::noinline]] std::size_t challenge_parameter_quote_run_on_end(
        std::string_view s, std::size_t i, std::size_t sign)
    {
        const std::size_t close = sign + 2;
        if (close + 1 >= s.size() || s[close] != s[sign + 1] || !is_token_char(s[close + 1])
            || !token_made_as_credential(s, close + 1))
            return npos;
        std::size_t end = close + 1;
        while (end < s.size() && is_token_char(s[end]))
            ++end;
        end = end_before_joined_scheme(s, i, end);
        // A drive's letter run into it starts a path, whose user name the scrubber then finds
        // ("realm=\"\"xC:\\Users\\bob").
        if (end > close + 2 && end + 1 < s.size() && s[end] == ':' && s[end + 1] == '\\'
            && (is_upper_letter(s[end - 1]) || is_lower_letter(s[end - 1])))
            --end;
        return end > close + 1 ? end : npos;
    }

    // Where what runs on from a challenge's parameter at `i`, whose sign is at `sign`, ends when
    // its empty quotes run on into a token made as credentials are ("realm=\"\"x"): no
    // parameter that a challenge writes, but a token, its quotes and all, up to a scheme word run
    // into it. npos otherwise, as where a quoted value of its own or a word runs on
    // ("realm=\"api\"OAuth2Provider", "realm=\"\"unknown"). Asked at every name given a value
    // after "bearer": what most names are is told inline.
    [[gnu::always_inline]] inline std::size_t challenge_parameter_run_on_end(
        std::string_view s, std::size_t i, std::size_t sign)
    {
        if (sign + 2 >= s.size() || s[sign] != '=' || !is_quote(s[sign + 1])
            || !is_challenge_parameter(s.substr(i, sign + 1 - i)))
            return npos;
        return challenge_parameter_quote_run_on_end(s, i, sign);
    }

    // A bearer token after "bearer" at [.., pos): white space (line breaks and escapes included,
    // as folded, wrapped or serialised texts separate it), an optional opening quote and the
    // token's characters. A token that starts with the placeholder and goes on is a value like any
    // other, and so that the placeholder never ends up before more of them, a token that ends in
    // "=" before a quote takes the quoted text and what follows it along ("bearer
    // password=\"...\"..."), unless that only ends a string. What would take another rule's
    // name from it is no token: a quoted word followed by ":" or "=" ("bearer \"password\": ..."),
    // a second "bearer" ("Bearer Bearer abc"), or a header's name ("bearer authorization: ...",
    // where the token ends before it). On the next line, only what reads as a credential is one,
    // never an assignment or a header line ("scheme = Bearer\npassword = x", "WWW-Authenticate:
    // Bearer\r\nContent-Length: 0"); nor is a parameter of a challenge ("Bearer
    // error=\"invalid_token\"", see kChallengeParameters).
    // Nor is a path, which the scrubber replaces whole later, user name and all.
    // Inlined into its rule's pass, which calls it at every "bearer": left to itself, the
    // compiler stops doing so as the file grows, and texts of many such words pay for the call.
    [[gnu::always_inline]] inline bool find_bearer_token(
        std::string_view s, std::size_t pos, OwnLines& own_lines, Span& value)
    {
        const std::size_t after_blank = skip_whitespace(s, pos, true);
        if (after_blank == pos || own_lines.contains(after_blank))
            return false;
        // A second "bearer" is no token ("Bearer Bearer abc", "bearer\nbearer"), whatever follows
        // it: the cheapest reading goes first.
        if (word_at(s, after_blank, "bearer")
            && (after_blank + 6 >= s.size() || !is_token_char(s[after_blank + 6])))
            return false;
        const Quote open = quote_at(s, after_blank);
        const std::size_t start = after_blank + open.length;
        // The name characters that start a bare token, read once: whether they name an
        // assignment, and the first of the token's characters.
        const std::size_t name = open.length == 0 ? name_end(s, start) : start;
        // Every name reads_as_own_line sees is one of Assignments::All. A quoted one is read
        // below, with the quoted token. A name that the next word of prose follows after one
        // space, as most do, names none: no sign follows it (see assigns_after_name).
        if (open.length == 0
            && (starts_frame_or_status_line(s, after_blank)
                || (name != start
                    && !next_word_of_prose_at(s, name)
                    && assigns_after_name(s, name, Assignments::All)))) {
            const std::size_t run_on = challenge_parameter_run_on_end(s, after_blank, name);
            if (run_on != npos) {
                value = { after_blank, run_on };
                return true;
            }
            // A token made as credentials are is one whatever follows it ("bearer
            // tacJztVSzL-H34qSs: signature mismatch"); whatever reads as a credential by where it
            // ends also is.
            if (!credential_despite_sign(s, after_blank)
                && !names_a_token_on_its_line(s, pos, after_blank))
                return false;
            std::size_t glued = credential_token_end(s, after_blank);
            // What a split leaves of a token shaped as a credential is part of it unless a name
            // starts there ("0123456789ab", but "...JlRWGuM3GCookie").
            if (glued != npos && !is_upper_letter(s[glued]) && shaped_as_credential(s, after_blank))
                glued = npos;
            if (glued == npos) {
                // A credential whose end a second scrub would read otherwise goes whole, up to the
                // end of its token ("bearer A1B2C3D4E5=Basic\"...").
                glued = after_blank;
                while (glued < s.size() && is_token_char(s[glued]))
                    ++glued;
            }
            glued = end_before_joined_scheme(s, after_blank, glued);
            if (glued == after_blank)
                return false;
            // A challenge's parameter that the token runs into runs on as one that starts it
            // ("bearer 8154c45aerror=\"\"x"): its name is the end of the token's.
            if (s[glued - 1] == '=' && glued < s.size() && is_quote(s[glued])) {
                for (const std::string_view parameter_name : kChallengeParameters) {
                    const std::size_t parameter = glued - parameter_name.size();
                    if (glued - after_blank <= parameter_name.size()
                        || !word_at(s, parameter, parameter_name))
                        continue;
                    const std::size_t parameter_end
                        = challenge_parameter_quote_run_on_end(s, parameter, glued - 1);
                    if (parameter_end != npos)
                        glued = parameter_end;
                    break;
                }
            }
            value = { after_blank, glued };
            return true;
        }
        // A path starts with "/" or with a drive's letter and ":": never with two name
        // characters.
        if (open.length == 0 && name <= start + 1 && is_path_word(s, start)
            && whitespace_ends_at(s, start))
            return false;
        const std::size_t token
            = word_at(s, start, kRedactedValue) ? start + kRedactedValue.size() : start;
        // The placeholder before a name is a token an earlier pass redacted.
        if (token != start && names_an_assignment(s, token, Assignments::All))
            return false;
        // A name's characters are a token's too.
        std::size_t end = token == start ? name : token;
        while (end < s.size() && is_token_char(s[end]))
            ++end;
        // The token and what may join more of it end before a second scheme word at their end.
        std::size_t run = end;
        while (run < s.size()
            && (is_token_char(s[run]) || kJoinsToken[static_cast<unsigned char>(s[run])]))
            ++run;
        const std::size_t limit = end_before_joined_scheme(s, token, run);
        end = std::min(end, limit);
        bool joined = false;
        if (end < s.size() && s[end] == ':' && end - token >= kHeaderName.size()
            && word_at(s, end - kHeaderName.size(), kHeaderName)) {
            end -= kHeaderName.size();
        } else if (open.length == 0 && end > token && end + 1 < limit
            && kJoinsToken[static_cast<unsigned char>(s[end])]) {
            const std::size_t joined_end = joined_token_end(s, token, end, limit);
            joined = joined_end != end;
            end = joined_end;
        }
        const std::string_view word = s.substr(token, end - token);
        // Nor is "=" alone ("scheme = Bearer = x"): an assignment's sign, not a token, unless a
        // quote follows it right away, which holds the token or comes before it ("bearer =\"x\"",
        // "bearer =\"\"x"). A token in backticks may follow (see backticked_bearer_token).
        const bool only_signs = word.find_first_not_of('=') == npos;
        if (only_signs && !word.empty() && open.length == 0 && end < s.size() && is_quote(s[end]))
            return signed_quoted_bearer_token(s, start, end, value);
        if (only_signs || is_word(word, "bearer")
            || is_challenge_parameter(word))
            return word.empty() && start < s.size() && s[start] == '`'
                && backticked_bearer_token(s, start, value);
        // A token that a second scheme word bounds is a credential unless it is written as words
        // are ("bearer aQMNNm.bearer", but "bearer note!bearer").
        const bool bounded = end == limit && limit < run && !only_english_words(s, token, end);
        if (open.length == 0 && !joined && !bounded && !looks_like_credential(s, token, end))
            return false;
        if (open.length != 0) {
            end = quoted_bearer_token_end(s, token, end, limit == run ? run : end, open);
            if (end == npos)
                return false;
        } else {
            while (!joined && end < s.size() && s[end - 1] == '=' && is_quote(s[end])) {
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

    // Whether the host of a local URL that the scrubber replaces ends at `i` ("http://localhost",
    // "https://127.0.0.1").
    bool after_local_url_host(std::string_view s, std::size_t i)
    {
        constexpr std::size_t kHost = kLocalUrlHostLength;
        if (i < kHost + 3 || local_url_host_length(s, i - kHost) != kHost
            || s.substr(i - kHost - 3, 3) != "://")
            return false;
        const std::string_view scheme = s.substr(0, i - kHost - 3);
        return scheme.ends_with("http") || scheme.ends_with("https");
    }

    // Whether a word starts at `i`: nothing, or no letter or digit, is before it, or white space
    // written as an escape is ("line\nBearer abc" in a JSON string), or the host of a local URL,
    // which the scrubber writes as "<local_url>" ("http://localhostbearer x").
    bool starts_word(std::string_view s, std::size_t i)
    {
        // The character before tells most: asked at every scheme word.
        if (i == 0 || !is_word_char(s[i - 1]))
            return true;
        return (i >= 2 && escaped_blank_length(s, i - 2) == 2)
            || (i >= 6 && escaped_blank_length(s, i - 6) == 6) || after_local_url_host(s, i);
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

namespace {

    // The union of the values every rule finds. While they are few, they stay a list, each rule's
    // in the order it found them. Once there are more than one for every 128 bytes of text, they
    // go into bitmaps over the text, and each value found after that is marked there at once: a
    // text of many short values then costs at most three eighths of its size, however many values
    // it holds, and nothing grows by copying itself.
    class Values {
    public:
        explicit Values(std::size_t size)
            : m_size(size)
            , m_limit(size / 128 + 64)
        {
        }

        // Starts the next rule's list: each rule finds its values from left to right.
        void next_rule()
        {
            if (m_in.empty() && m_list.size() > m_rule_starts.back())
                m_rule_starts.push_back(m_list.size());
        }

        // Adds a value the current rule found: into the bitmaps once they are made, else to the
        // list. Called at every value: a list with no room left grows out of line (see
        // add_growing).
        void add(Span value)
        {
            ++m_count;
            if (!m_in.empty()) {
                mark(value);
                return;
            }
            if (m_list.size() == m_list.capacity()) [[unlikely]] {
                add_growing(value);
                return;
            }
            m_list.push_back(value);
            if (m_list.size() > m_limit) [[unlikely]]
                mark_listed();
        }

        bool empty() const { return m_count == 0; }

        // How many values the rules found, before any two are joined.
        std::size_t count() const { return m_count; }

        // Calls `f` with each run of values that overlap or touch, as one span, left to right, and
        // with what answers whether more than one value made it (a value ends inside it).
        template <class F> void for_each_union(F&& f)
        {
            if (!m_in.empty()) {
                mark_listed();
                for_each_marked(f);
                return;
            }
            // One merge of the rules' sorted lists.
            const std::size_t rules = m_rule_starts.size();
            std::vector<std::size_t> next(m_rule_starts);
            std::vector<std::size_t> ends(rules);
            for (std::size_t k = 0; k < rules; ++k)
                ends[k] = k + 1 < rules ? m_rule_starts[k + 1] : m_list.size();
            std::optional<Span> open;
            bool joined = false;
            for (;;) {
                std::size_t pick = rules;
                for (std::size_t k = 0; k < rules; ++k) {
                    if (next[k] < ends[k]
                        && (pick == rules || m_list[next[k]].begin < m_list[next[pick]].begin))
                        pick = k;
                }
                if (pick == rules)
                    break;
                const Span span = m_list[next[pick]++];
                if (open && span.begin <= open->end) {
                    joined = joined || span.end != open->end;
                    open->end = std::max(open->end, span.end);
                } else {
                    if (open)
                        f(*open, [joined] { return joined; });
                    open = span;
                    joined = false;
                }
            }
            if (open)
                f(*open, [joined] { return joined; });
        }

    private:
        // add, when the list has no room left: out of line, the growing of the list no longer
        // makes every call save and restore registers of its own.
        [[gnu::noinline]] void add_growing(Span value)
        {
            m_list.push_back(value);
            if (m_list.size() > m_limit)
                mark_listed();
        }

        // Moves the listed values into the bitmaps, which the first call makes; the list is no
        // longer needed.
        void mark_listed()
        {
            if (m_in.empty()) {
                m_in.assign(m_size / 64 + 1, 0);
                m_end_at.assign(m_size / 64 + 1, 0);
            }
            for (const Span value : m_list)
                mark(value);
            std::vector<Span>().swap(m_list);
        }

        // Bit i of `m_in`: byte i is in a value. Bit i of `m_empty_at`: an empty value stands
        // before byte i (or at the text's end). Bit i of `m_end_at`: a value ends before byte i.
        // A value within one word of `m_in`, as most are, is marked in place; an empty one or a
        // longer one out of line (see mark_rest): adding the others then saves and restores no
        // registers.
        void mark(Span value)
        {
            m_end_at[value.end / 64] |= std::uint64_t { 1 } << (value.end % 64);
            const std::size_t first = value.begin / 64;
            if (value.end == value.begin || (value.end - 1) / 64 != first) [[unlikely]] {
                mark_rest(value);
                return;
            }
            const std::uint64_t from_begin = ~std::uint64_t { 0 } << (value.begin % 64);
            const std::uint64_t to_end = ~std::uint64_t { 0 } >> (63 - (value.end - 1) % 64);
            m_in[first] |= from_begin & to_end;
        }

        // Marks an empty value, or one over more than one word of `m_in`.
        [[gnu::noinline]] void mark_rest(Span value)
        {
            if (value.end == value.begin) {
                if (m_empty_at.empty())
                    m_empty_at.assign(m_size / 64 + 1, 0);
                m_empty_at[value.begin / 64] |= std::uint64_t { 1 } << (value.begin % 64);
                return;
            }
            const std::size_t first = value.begin / 64;
            const std::size_t last = (value.end - 1) / 64;
            m_in[first] |= ~std::uint64_t { 0 } << (value.begin % 64);
            std::fill(m_in.begin() + static_cast<std::ptrdiff_t>(first + 1),
                m_in.begin() + static_cast<std::ptrdiff_t>(last), ~std::uint64_t { 0 });
            m_in[last] |= ~std::uint64_t { 0 } >> (63 - (value.end - 1) % 64);
        }

        // The first position from `from` on, below `limit`, whose bit is `set`; `limit` if none.
        static std::size_t next_bit(
            const std::vector<std::uint64_t>& bits, std::size_t from, std::size_t limit, bool set)
        {
            for (std::size_t i = from; i < limit;) {
                std::uint64_t word = bits[i / 64];
                if (!set)
                    word = ~word;
                word >>= i % 64;
                if (word != 0)
                    return std::min(limit, i + static_cast<std::size_t>(std::countr_zero(word)));
                i = (i / 64 + 1) * 64;
            }
            return limit;
        }

        template <class F> void for_each_marked(F&& f) const
        {
            // The next set bit of each map, each found once: a map with none is read through once,
            // and without empty values there is no map of them to read.
            auto next_empty = [&](std::size_t from) {
                return m_empty_at.empty() ? m_size + 1
                                          : next_bit(m_empty_at, from, m_size + 1, true);
            };
            // A value's first and last byte are found by reading `m_in` a word at a time, without
            // next_bit's test of its limit at every word: no bit at or past the text's end is set,
            // so a run of set bits ends before the bit of the text's end, which `m_in` holds.
            auto next_in = [&](std::size_t from) {
                std::size_t at = from / 64;
                std::uint64_t word = m_in[at] & (~std::uint64_t { 0 } << (from % 64));
                while (word == 0) {
                    if (++at == m_in.size())
                        return m_size;
                    word = m_in[at];
                }
                return at * 64 + static_cast<std::size_t>(std::countr_zero(word));
            };
            auto in_end = [&](std::size_t from) {
                std::size_t at = from / 64;
                std::uint64_t word = ~m_in[at] & (~std::uint64_t { 0 } << (from % 64));
                while (word == 0)
                    word = ~m_in[++at];
                return at * 64 + static_cast<std::size_t>(std::countr_zero(word));
            };
            std::size_t in = next_in(0);
            std::size_t empty = next_empty(0);
            for (std::size_t pos = 0; pos <= m_size;) {
                if (in < pos)
                    in = next_in(pos);
                if (empty < pos)
                    empty = next_empty(pos);
                if (in == m_size && empty > m_size)
                    break;
                // An empty value at a run's start or end touches the run.
                const std::size_t begin = std::min(in, empty);
                const std::size_t end = in == begin ? in_end(begin) : begin;
                f(Span { begin, end },
                    [&] { return begin < end && next_bit(m_end_at, begin, end, true) < end; });
                pos = end + 1;
            }
        }

        std::size_t m_size;
        std::size_t m_limit;
        std::size_t m_count = 0;
        std::vector<Span> m_list;
        std::vector<std::size_t> m_rule_starts { 0 };
        std::vector<std::uint64_t> m_in;
        std::vector<std::uint64_t> m_empty_at;
        std::vector<std::uint64_t> m_end_at;
    };

    // The values one rule finds, in one pass from left to right: where it finds a value, it goes on
    // after it, so its own values never overlap and each is read once. `match` answers whether a
    // value of the rule's follows its name at `i`.
    // A rule may also ask to read on from an earlier point than its value's end (`read_on`), in
    // a value that holds a name of its own.
    // `starts` holds the characters the rule's names start with: the rest, most of a text, are
    // passed over in a loop that reads the text through locals of its own, whatever the compiler
    // makes of `match`.
    template <class Match>
    void find_rule_values(std::string_view s, const CharSet& starts, Values& values, Match&& match)
    {
        values.next_rule();
        const char* const text = s.data();
        const std::size_t size = s.size();
        std::size_t i = 0;
        while (i < size) {
            while (i < size && !starts[static_cast<unsigned char>(text[i])])
                ++i;
            if (i == size)
                break;
            Span value;
            std::size_t read_on = npos;
            if (match(i, value, read_on) && value.end > i) {
                // Most values end otherwise, as their last character tells before a call.
                const std::size_t end = value.end;
                if (end < size && text[end - 1] == '=')
                    value.end = before_challenge_parameter(s, value);
                // An empty value marks where an empty one ended (see find_assigned_value): one
                // that was only the parameter is none.
                if (value.end == end || value.end > value.begin)
                    values.add(value);
                i = read_on != npos ? read_on : end;
                continue;
            }
            ++i;
        }
    }

    // Where the last credential header's name that a sign follows starts in `value`, read back
    // from its end, once; npos when none does. Past `after`, where the header's own name ends.
    // The sign may stand past the value's end, as after a quoted value ("\"Authorization\":").
    std::size_t header_written_again(std::string_view s, std::size_t after, Span value)
    {
        const std::size_t size = kHeaderName.size();
        if (value.end <= value.begin || value.end < std::max(value.begin, after) + size)
            return npos;
        for (std::size_t at = value.end - size; at > after && at >= value.begin; --at) {
            if ((s[at] | 0x20) != 'a' || !word_at(s, at, kHeaderName))
                continue;
            const std::size_t sign
                = skip_whitespace(s, at + size + quote_at(s, at + size).length, true);
            if (sign < s.size() && (s[sign] == ':' || s[sign] == '='))
                return at;
        }
        return npos;
    }

    // The values of credential headers ("Authorization", "Proxy-Authorization"). Kept out of
    // line, as find_cookie_values is: inlined into redact_secrets_into with the other rules'
    // passes, it leaves their loops fewer registers, and every text pays for that.
    [[gnu::noinline]] void find_header_values(
        std::string_view s, OwnLines& own_lines, Values& values)
    {
        QuoteCloser closer(s);
        HeaderBlocks blocks(s, &own_lines);
        static constexpr CharSet kStarts = first_characters(std::array { kHeaderName });
        find_rule_values(s, kStarts, values, [&](std::size_t i, Span& value, std::size_t& read_on) {
            const bool found = word_at(s, i, kHeaderName)
                && find_assigned_value(
                    s, i, i + kHeaderName.size(), NameKind::Header, closer, blocks, value);
            const std::size_t on = blocks.take_read_on();
            if (found && on != npos && on > i)
                read_on = on;
            // The header written again in its own value is read as its own too, as its value
            // may go on where this one ended ("Authorization: Authorization: status 'x").
            if (found) {
                const std::size_t again = header_written_again(s, i + kHeaderName.size(), value);
                if (again != npos && again > i && (read_on == npos || again < read_on))
                    read_on = again;
            }
            return found;
        });
    }

    // Bearer tokens wherever they stand.
    void find_bearer_values(std::string_view s, OwnLines& own_lines, Values& values)
    {
        constexpr std::string_view kScheme = "bearer";
        static constexpr CharSet kStarts = first_characters(std::array { kScheme });
        find_rule_values(s, kStarts, values, [&](std::size_t i, Span& value, std::size_t& read_on) {
            if (!(word_at(s, i, kScheme) && starts_word(s, i)
                    && find_bearer_token(s, i + kScheme.size(), own_lines, value)))
                return false;
            // A token that ends in the scheme word, run into a name given it ("...token=bearer
            // x"), is followed by that word's own token: the rule reads on from the word.
            const std::size_t last = value.end - std::min(value.end, kScheme.size());
            if (last > value.begin && s[last - 1] == '=' && word_at(s, last, kScheme))
                read_on = last;
            return true;
        });
    }

    // Whether the "pwd" at `i` is a name of its own, or "OLDPWD": the working directory that
    // shells keep ("PWD=/srv/app", "--pwd=/srv").
    bool names_working_directory(std::string_view s, std::size_t i)
    {
        if (i >= 3 && word_at(s, i - 3, "old"))
            i -= 3;
        return i == 0
            || (s[i - 1] == '-' ? i < 2 || !is_word_char(s[i - 2]) : !is_name_char(s[i - 1]));
    }

    // Where the first "=" or "+" at or after `from` stands, which a password in base64 may hold
    // and a directory does not; the text's end when none does.
    std::size_t next_base64_sign(std::string_view s, std::size_t from)
    {
        return std::min(s.find_first_of("=+", from), s.size());
    }
    using NextBase64Sign = RememberedStop<next_base64_sign>;

    // Whether the path `value` after the "pwd" at `i` is a directory, which the scrubber's path
    // rule replaces whole: after the working directory's names always; after a longer name
    // ("MYSQL_PWD", "HOST_PWD") unless it holds "=" or "+", as a password in base64 that starts
    // with "/" does and directories do not ("MYSQL_PWD=/h2gwJJJ7mRAdn8xYz=").
    bool names_directory(std::string_view s, std::size_t i, Span value, NextBase64Sign& signs)
    {
        return names_working_directory(s, i) || signs.find(s, value.begin) >= value.end;
    }

    // The values of every name ending in "token", "key", "secret", "password", "passwd",
    // "passphrase", "pwd" or "_pass" ("SMTP_PASS"). A path after "pwd" is mostly a directory
    // (see names_directory). Kept out of line, as find_header_values is, for the other rules'
    // loops.
    [[gnu::noinline]] void find_name_values(std::string_view s, Values& values)
    {
        QuoteCloser closer(s);
        HeaderBlocks blocks(s);
        PlainValueEnds plain_ends;
        NextBase64Sign signs;
        static constexpr CharSet kStarts = first_characters(kSecretNameEnds);
        find_rule_values(s, kStarts, values, [&](std::size_t i, Span& value, std::size_t& read_on) {
            const char first = static_cast<char>(s[i] == '_' ? '_' : s[i] | 0x20);
            std::string_view name;
            for (const std::string_view end :
                std::span(kSecretNameEnds).first<kSecretNameEnds.size() - 1>()) {
                if (end[0] == first && word_at(s, i, end)) {
                    name = end;
                    break;
                }
            }
            // "passphrase", the last, is asked only where its fifth letter stands after "pass".
            static_assert(kSecretNameEnds.back() == "passphrase");
            if (name.empty() && first == 'p' && i + 4 < s.size() && (s[i + 4] | 0x20) == 'p'
                && word_at(s, i, kSecretNameEnds.back()))
                name = kSecretNameEnds.back();
            if (name.empty())
                return false;
            // The working directory right after its "=", told before reading the value.
            if (name == "pwd" && i + 4 < s.size() && s[i + 3] == '=' && is_path_word(s, i + 4)
                && names_working_directory(s, i))
                return false;
            if (!find_assigned_value(s, i, i + name.size(), NameKind::Assignment, closer, blocks,
                    value, &read_on, &plain_ends))
                return false;
            // A path that the scrubber replaced already reads the same.
            return name != "pwd"
                || !(is_path_word(s, value.begin) || word_at(s, value.begin, "<path>"))
                || !names_directory(s, i, value, signs);
        });
    }

    // Cookies whose values say how a site looks or speaks and nothing of who is signed in. Every
    // other cookie's value goes: any name may carry a session ("sessionid", "PHPSESSID",
    // "connect.sid", "_gh_sess", "SAPISID"), and a session cookie grants what an Authorization
    // header does.
    constexpr std::array<std::string_view, 6> kPlainCookies
        = { "theme", "lang", "language", "locale", "tz", "timezone" };
    // What Set-Cookie says of its cookie after the cookie itself: no secret.
    constexpr std::array<std::string_view, 9> kCookieAttributes = { "path", "domain", "expires",
        "max-age", "secure", "httponly", "samesite", "partitioned", "priority" };

    // The characters of a cookie's name: visible ASCII but the separators HTTP names. Asked of
    // every character of a header's cookies, by a table.
    constexpr std::array<bool, 256> kCookieNameChars = [] {
        std::array<bool, 256> table {};
        for (int c = '!'; c < 0x7f; ++c)
            table[static_cast<std::size_t>(c)]
                = std::string_view("()<>@,;:\\\"'/[]?={}").find(static_cast<char>(c)) == npos;
        return table;
    }();

    bool is_cookie_name_char(char c)
    {
        return kCookieNameChars[static_cast<unsigned char>(c)];
    }

    // Whether a Cookie header starts at `i`: its name in any case, also run into what is before
    // it (as a credential run into a name is split off), then ":" or "=" after an optional
    // closing quote and white space. The cookies of one header never go past the next one's
    // name, so each text is read once, and what the header's cookies are does not depend on what
    // another rule redacts before it.
    bool sign_follows_cookie(std::string_view s, std::size_t after_name)
    {
        const std::size_t sign
            = skip_whitespace(s, after_name + quote_at(s, after_name).length, true);
        return sign < s.size() && (s[sign] == ':' || s[sign] == '=');
    }

    // Asked about every character of a text: the first letter decides most at once.
    inline bool starts_cookie_header(std::string_view s, std::size_t i)
    {
        return (s[i] == 'c' || s[i] == 'C') && word_at(s, i, "cookie")
            && sign_follows_cookie(s, i + 6);
    }

    // The length of the cookie's name at `i`, up to the next Cookie header.
    std::size_t cookie_name_length(std::string_view s, std::size_t i)
    {
        std::size_t end = i;
        while (end < s.size() && is_cookie_name_char(s[end]) && !starts_cookie_header(s, end))
            ++end;
        return end - i;
    }

    // Whether the line break at `at` folds the next line onto its own: a blank follows it.
    bool folds_at(std::string_view s, std::size_t at)
    {
        const std::size_t next = after_line_break(s, at);
        return next < s.size() && is_blank(s[next]);
    }

    // Where a cookie's value ends: white space, a separator of cookies, a quote, or the
    // backslashes of an escape that a string writes for a quote or white space (sid=x\" in a JSON
    // string, \n), none of which a cookie's value holds. Any other backslash is the value's own,
    // as in a path (dir=C:\Users\bob). A date ("Expires=Wed, 21 Oct 2015 ...") holds blanks and
    // commas (see cookie_date_end).
    bool ends_cookie_value(std::string_view s, std::size_t i, bool date)
    {
        const char c = s[i];
        if (c == ';' || is_quote(c) || starts_cookie_header(s, i))
            return true;
        // A run of backslashes is read at its first, once: inside it the value goes on. Before a
        // file URL it is the value's own too, as the scrubber reads it (see
        // backslashes_before_file_url), and as a second scrub reads it once the scheme is a
        // placeholder.
        if (c == '\\')
            return (i == 0 || s[i - 1] != '\\')
                && (quote_at(s, i).length != 0
                    || (escaped_whitespace_length_at(s, i) != 0
                        && !backslashes_before_file_url(s, i, "file")));
        return !date && (c == ',' || whitespace_length_at(s, i) != 0);
    }

    // Whether a pair of a cookie header starts at `i`, as find_cookie_values goes on with them: a
    // name and "=", or an attribute before the next separator ("Secure;"), but not a header's
    // line ("Expires: 0").
    bool starts_cookie_pair(std::string_view s, std::size_t i)
    {
        const std::size_t end = i + cookie_name_length(s, i);
        if (end < s.size() && s[end] == '=')
            return end != i;
        if (end == i || !is_one_of(s.substr(i, end - i), kCookieAttributes))
            return false;
        const std::size_t after = skip_whitespace(s, end, true);
        return after >= s.size() || s[after] == ';' || s[after] == ',';
    }

    // Where a cookie's date that starts at `begin` ends: where ends_cookie_value says, or at the
    // line break of a run of white space when the run ends in a separator of cookies, or the line
    // after it folds onto its own and starts with a pair, as the pairs go on from there. Over any
    // other line break it runs on, as a second scrub reads it once the first has folded the lines
    // (a folded "Connection: keep-alive; sid=..." is the date's up to its ";"). Each run is read
    // once.
    std::size_t cookie_date_end(std::string_view s, std::size_t begin)
    {
        std::size_t i = begin;
        while (i < s.size() && !ends_cookie_value(s, i, true)) {
            if (whitespace_length_at(s, i) == 0) {
                ++i;
                continue;
            }
            const std::size_t next = skip_whitespace(s, i, false);
            const LineBreak gap = line_break_in(s, i, next);
            if (gap.at != npos
                && ((next < s.size() && (s[next] == ';' || s[next] == ','))
                    || (folds_at(s, gap.at)
                        && starts_cookie_pair(s, skip_whitespace(s, next, true)))))
                return gap.at;
            i = next;
        }
        return i;
    }

    // What the characters of a cookie's value are, as nameless_cookie_is_credential asks, by a
    // table: their kinds, or-ed over the value as it is read.
    enum CookieCharKind : unsigned {
        kCookieToken = 1,
        kCookieOther = 2,
        kCookieSlash = 4,
        kCookieDot = 8,
        kCookieDigit = 16,
        kCookieLower = 32,
        kCookieUpper = 64,
        kCookieAlphanumeric = kCookieDigit | kCookieLower | kCookieUpper,
    };
    constexpr std::array<unsigned char, 256> kCookieCharKinds = [] {
        std::array<unsigned char, 256> table {};
        for (int c = 0; c < 256; ++c) {
            const char ch = static_cast<char>(c);
            unsigned kind = kTokenChars[static_cast<std::size_t>(c)] ? kCookieToken : kCookieOther;
            if (ch == '/')
                kind |= kCookieSlash;
            if (ch == '.')
                kind |= kCookieDot;
            if (ch >= '0' && ch <= '9')
                kind |= kCookieDigit;
            if (ch >= 'a' && ch <= 'z')
                kind |= kCookieLower;
            if (ch >= 'A' && ch <= 'Z')
                kind |= kCookieUpper;
            table[static_cast<std::size_t>(c)] = static_cast<unsigned char>(kind);
        }
        return table;
    }();

    // Whether the run of a cookie without a name ends at `i`, whose character is of `kind`: a
    // token's characters end none but where a Cookie header starts, any other as a cookie's value
    // ends (see ends_cookie_value).
    inline bool ends_nameless_cookie(std::string_view s, std::size_t i, unsigned kind)
    {
        return (kind & kCookieToken) != 0 ? starts_cookie_header(s, i)
                                          : ends_cookie_value(s, i, false);
    }

    // Sessions' values are long; short words with digits are not ("3rdParty", "utf8mb4").
    constexpr std::size_t kShortestNamelessCookie = 12;

    // Whether the value of a cookie without a name, from `begin` to `end`, whose characters are
    // of `kinds`, is a credential: as long as a session's, one token, made as credentials are
    // (see token_made_as_credential), with a part that mixes digits and letters or cases as no
    // word does ("closeddebugconfig" is words run together), and no path: base64 holds "/", a
    // JWT ".", and a path both ("missing/tmp/brx-2r6pvT/cache.db").
    bool nameless_cookie_is_credential(
        std::string_view s, std::size_t begin, std::size_t end, unsigned kinds)
    {
        // Read up to the value's end alone: the token characters after it are another
        // header's, which each header would read again.
        s = s.substr(0, end);
        if (end - begin < kShortestNamelessCookie || (kinds & kCookieOther) != 0
            || (kinds & (kCookieSlash | kCookieDot)) == (kCookieSlash | kCookieDot)
            || is_path_word(s, begin))
            return false;
        // Digits, capitals and lower case all in one long token ("Qv7KHB2V9TJ6aX3d") are how
        // session values are drawn; with fewer of them, the token's parts tell.
        if ((kinds & kCookieAlphanumeric) == kCookieAlphanumeric
            && end - begin >= kShortestNamelessCookie + 4)
            return true;
        // Nor does a word's spelling take turns between digits and letters six times
        // ("a1b2c3d4e5f6", "9f8a7b6c5d4e"), as drawn values do: told before the parts are read.
        const auto letter = [](char c) { return is_lower_letter(c) || is_upper_letter(c); };
        std::size_t turns = 0;
        for (std::size_t i = begin + 1; i < end && turns < 6; ++i) {
            if ((is_digit(s[i]) && letter(s[i - 1])) || (letter(s[i]) && is_digit(s[i - 1])))
                ++turns;
        }
        if (turns >= 6)
            return true;
        return holds_mixed_part(s, begin, end) && token_made_as_credential(s, begin);
    }

    // Where the first cookie of a header ends when it has no name, its value then added to
    // `values`; npos otherwise. Its name's characters run from `begin` to `name_end`. Without a
    // name, the value is all there is of the cookie, alone or after "=" ("Cookie: 4LZS/vyt=",
    // "Cookie: =x"), and a session's when it is made as credentials are; base64 padding after a
    // name leaves none ("Cookie: knnipv+zMYa5RyOBelvfKA=="). A ":" after it is no part of it.
    // Such a cookie may be followed by another on its line, after white space, as a name's value
    // is by what follows it.
    std::size_t nameless_cookie_end(
        std::string_view s, std::size_t begin, std::size_t name_end, Values& values)
    {
        const std::size_t n = s.size();
        std::size_t from = begin;
        if (name_end == begin) {
            while (from < n && s[from] == '=')
                ++from;
            if (from == begin)
                return npos;
            from += quote_at(s, from).length;
        } else if (name_end < n && s[name_end] == '=') {
            std::size_t padding = name_end;
            while (padding < n && s[padding] == '=')
                ++padding;
            if (padding < n
                && (quote_at(s, padding).length != 0 || !ends_cookie_value(s, padding, false)))
                return npos;
        }
        // The run is read at once, for its kinds too, up to the ":" after it.
        std::size_t end = from;
        unsigned kinds = 0;
        unsigned colons = 0;
        while (end < n) {
            const char c = s[end];
            const unsigned kind = kCookieCharKinds[static_cast<unsigned char>(c)];
            if (ends_nameless_cookie(s, end, kind))
                break;
            if (c == ':') {
                colons |= kind;
            } else {
                kinds |= colons | kind;
                colons = 0;
            }
            ++end;
        }
        std::size_t token_end = end;
        while (token_end > from && s[token_end - 1] == ':')
            --token_end;
        if (token_end == from || !nameless_cookie_is_credential(s, from, token_end, kinds))
            return npos;
        // A challenge's parameter at its end is none of it, as after a name's value
        // ("x/error=\"invalid_token\"").
        if (s[token_end - 1] == '=')
            token_end = before_challenge_parameter(s, { from, token_end });
        values.add({ from, token_end });
        return end;
    }

    // Reads the word that starts a cookie at `from` with neither a pair nor a token of a cookie
    // without a name ("Cookie: :x", "Cookie: @x", "Cookie: x{"): up to white space, a separator
    // of cookies or a quote, past the quotes that open it ("Cookie =\"\"x"). Browsers send a
    // cookie set without a name as it was set, signs and all, so what the word's letters and
    // digits span, with base64's padding, is its value, added to `values` where it reads as a
    // session's (see nameless_cookie_is_credential). Signs before it and after it are none of it;
    // a call's parentheses are no signs ("cookie = newSessionId2();" stays), nor are a URL's or a
    // path's parts.
    void read_nameless_cookie_word(std::string_view s, std::size_t from, Values& values)
    {
        const std::size_t n = s.size();
        const auto kind_of = [&](std::size_t at) {
            return kCookieCharKinds[static_cast<unsigned char>(s[at])];
        };
        const auto alphanumeric = [&](std::size_t at) {
            return (kind_of(at) & kCookieAlphanumeric) != 0;
        };
        std::size_t word = from;
        while (word < n && is_quote(s[word]) && !closes_a_string(s, word + 1))
            ++word;
        std::size_t i = word;
        while (i < n && !ends_nameless_cookie(s, i, kind_of(i)))
            ++i;
        std::size_t begin = word;
        while (begin < i && !alphanumeric(begin)) {
            // A path's start ("/tmp/x", "./x", "../x").
            if (s[begin] == '/')
                return;
            ++begin;
        }
        std::size_t end = i;
        while (end > begin && s[end - 1] != ')' && !alphanumeric(end - 1))
            --end;
        while (end > begin && end < i && s[end] == '=')
            ++end;
        unsigned kinds = 0;
        for (std::size_t k = begin; k < end; ++k)
            kinds |= kind_of(k);
        if (begin < end && nameless_cookie_is_credential(s, begin, end, kinds))
            values.add({ begin, end });
    }

    // Reads the pair of a cookie header whose name runs from `name` to `i`, adding its value to
    // `values` and leaving `i` after it: "name=value", its value maybe quoted, or a flag after the
    // first pair ("Secure", "HttpOnly"). False where anything else ends the pairs.
    bool read_cookie_pair(
        std::string_view s, std::size_t name, std::size_t& i, bool first, Values& values)
    {
        const std::size_t n = s.size();
        const std::string_view word = s.substr(name, i - name);
        const bool attribute = !first && is_one_of(word, kCookieAttributes);
        if (i >= n || s[i] != '=')
            return attribute;
        // A quoted value, with its quotes escaped in a string.
        const Quote open = quote_at(s, i + 1);
        const std::size_t begin = i + 1 + open.length;
        i = begin;
        // A value an earlier pass redacted keeps what follows it, as a name's does.
        if (redacted_before(s, begin, false))
            i += kRedactedValue.size();
        else if (attribute && is_word(word, "expires"))
            i = cookie_date_end(s, begin);
        else
            while (i < n && !ends_cookie_value(s, i, false))
                ++i;
        if (i > begin && !attribute && !is_one_of(word, kPlainCookies))
            values.add({ begin, i });
        const Quote close = quote_at(s, i);
        if (open.length != 0 && close.length != 0 && close.quote == open.quote)
            i += close.length;
        return true;
    }

    // The cookies' values of a Cookie or Set-Cookie header, or of "document.cookie = ...", whose
    // name ends at `pos`: an optional closing quote, ":" or "=", white space, an optional opening
    // quote, then "name=value" pairs, each after ";" or "," and white space. The names, the
    // cookies of kPlainCookies and the attributes after the first cookie stay. Between the pairs
    // line breaks count as any white space, so the cookies read the same once the scrubber has
    // folded the lines. Kept out of line, as find_header_values is.
    [[gnu::noinline]] void find_cookie_values(std::string_view s, std::size_t pos, Values& values)
    {
        const std::size_t n = s.size();
        std::size_t i = skip_whitespace(s, pos + quote_at(s, pos).length, true);
        if (i >= n || (s[i] != ':' && s[i] != '='))
            return;
        const std::size_t after_sign = i + 1;
        i = skip_whitespace(s, after_sign, true);
        // An empty value at a line's end takes no pair from the next line, as a credential
        // header's does (see find_assigned_value), but a cookie without a name that starts it,
        // as the line reads once the scrubber has folded it onto this one.
        i += quote_at(s, i).length;
        const LineBreak gap = line_break_in(s, after_sign, i);
        if (gap.at != npos && gap.escaped)
            return;
        const bool line_ended = gap.at != npos && !folds_at(s, gap.at);
        // The first cookie may have no name, and so may one right after such a cookie on its line.
        bool may_be_nameless = true;
        for (bool first = true;; first = false) {
            const std::size_t name = i;
            i += cookie_name_length(s, i);
            // A cookie without a name ("Cookie: 4LZSxRQGSwa/vyt=", "Cookie: =x"), as browsers
            // send what a server set without one (see nameless_cookie_end).
            const std::size_t nameless
                = may_be_nameless ? nameless_cookie_end(s, name, i, values) : npos;
            if (nameless != npos) {
                i = nameless;
            } else if (line_ended && i > name && i < n && s[i] == '=') {
                values.add({ gap.at, gap.at });
                return;
            } else if (i == name || !read_cookie_pair(s, name, i, first, values)) {
                // Where a cookie without a name may stand, any other word is one, and the last
                // read: what follows it reads as no cookie header's ("Cookie:\nok; elapsed=12ms").
                if (may_be_nameless)
                    read_nameless_cookie_word(s, name, values);
                break;
            }
            // On the line after an empty value, the first cookie is all there is of the header, as
            // a second scrub finds it before a placeholder ("Cookie:\nreqId7f3a9c2e; status=200").
            if (line_ended)
                break;
            may_be_nameless = false;
            const std::size_t after = skip_whitespace(s, i, true);
            if (after < n && s[after] != ';' && s[after] != ',') {
                // A folded line goes on with the header's cookies, as HTTP reads it.
                const LineBreak fold = line_break_in(s, i, after);
                if (nameless != npos && after > i && fold.at == npos) {
                    i = after;
                    may_be_nameless = true;
                    continue;
                }
                if (fold.at == npos || fold.escaped || !folds_at(s, fold.at))
                    break;
                i = after;
                continue;
            }
            if (after >= n)
                break;
            // Empty pairs between separators ("Secure,; sid=...", "a=1;; sid=...") are passed
            // over: the pairs go on after them.
            i = skip_whitespace(s, after + 1, true);
            while (i < n && (s[i] == ';' || s[i] == ','))
                i = skip_whitespace(s, i + 1, true);
        }
    }

    // The values of session cookies in Cookie and Set-Cookie headers.
    void find_cookie_header_values(std::string_view s, Values& values)
    {
        values.next_rule();
        const char* const text = s.data();
        const std::size_t size = s.size();
        for (std::size_t i = 0; i < size; ++i) {
            if ((text[i] == 'c' || text[i] == 'C') && starts_cookie_header(s, i))
                find_cookie_values(s, i + 6, values);
        }
    }

    // Whether `text` holds placeholders and white space only, and at least one placeholder.
    bool only_placeholders(std::string_view text)
    {
        bool placeholder = false;
        for (std::size_t i = 0; i < text.size();) {
            if (word_at(text, i, kRedactedValue)) {
                placeholder = true;
                i += kRedactedValue.size();
            } else if (const std::size_t blank = whitespace_length_at(text, i); blank != 0) {
                i += blank;
            } else {
                return false;
            }
        }
        return placeholder;
    }

    // Where the quote that closes a value which opens right after a quote stands in `value`,
    // a run of values that overlap or touch, when more than one value made it (`joined`); npos
    // when the run holds none.
    template <class Joined>
    std::size_t closing_quote_within(std::string_view text, Span value, Joined&& joined)
    {
        if (value.begin == 0 || !is_quote(text[value.begin - 1]) || !joined())
            return npos;
        std::size_t open = value.begin - 1;
        while (open > 0 && text[open - 1] == '\\')
            --open;
        // What quote_at would answer, written out: one more caller of it costs the rules' scans
        // its inlining.
        const Quote opening { value.begin - open, text[value.begin - 1],
            escape_level(value.begin - 1 - open) };
        return closing_quote_before(text, value.begin, value.end, opening).value_or(npos);
    }

    // Makes `out`, whose room was taken at once, ready to be written up to `at` + `more`, and a
    // step further where its room allows (see append_redacted). Kept out of line, its writer's
    // positions left to the caller: it runs once a step, and positions that a call may change
    // are kept in memory at every copy.
    [[gnu::noinline]] void make_ready(std::string& out, std::size_t at, std::size_t more)
    {
        constexpr std::size_t kStep = 64 * 1024;
        out.resize(std::max(at + more, std::min(out.capacity(), at + more + kStep)));
    }

    // Writes at `to` what an earlier pass left in `taken`, placeholders and the white space
    // between them, as it is ("\"<redacted> \""), so a second pass changes nothing; placeholders
    // run together are one, as a later pass reads one before the white space after it
    // ("Authorization:<redacted><redacted>\nx"). Answers where the writing ended, at most
    // `taken`'s length after `to`. Kept out of line: few texts were redacted before.
    [[gnu::noinline]] char* put_placeholders(char* to, std::string_view taken)
    {
        for (std::size_t i = 0; i < taken.size();) {
            const std::size_t blank = whitespace_length_at(taken, i);
            if (blank != 0) {
                std::memcpy(to, taken.data() + i, blank);
                to += blank;
                i += blank;
                continue;
            }
            std::memcpy(to, kRedactedValue.data(), kRedactedValue.size());
            to += kRedactedValue.size();
            i += kRedactedValue.size();
            while (word_at(taken, i, kRedactedValue))
                i += kRedactedValue.size();
        }
        return to;
    }

    // Appends the text with the union of the rules' values redacted: values that overlap or touch
    // become one placeholder, as a later scrub reads them.
    void append_redacted(std::string_view text, Values& values, std::string& out)
    {
        // Room for the longest outcome is taken once, and the text is written into it by a copy of
        // what is before each value and of the placeholder, not by a call per piece: a text of
        // short values has one every few characters. The room is made ready a step at a time as
        // the writing reaches it: most values are shorter than the placeholder it is kept for,
        // and a page of room that is never written is never touched.
        const std::size_t start = out.size();
        out.reserve(start + text.size() + values.count() * kRedactedValue.size());
        char* room = out.data();
        char* write = room + start;
        char* ready = room + out.size();
        auto ensure = [&](std::size_t more) {
            if (static_cast<std::size_t>(ready - write) < more) [[unlikely]] {
                const std::size_t at = static_cast<std::size_t>(write - room);
                make_ready(out, at, more);
                room = out.data();
                write = room + at;
                ready = room + out.size();
            }
        };
        auto put = [&](std::string_view piece) {
            ensure(piece.size());
            // Between short values the text is short too ("'" before each quoted value): up to
            // 16 characters are copied in place, as two copies of a fixed length that may
            // overlap, not by a call.
            const std::size_t n = piece.size();
            const char* const from = piece.data();
            if (n >= 8 && n <= 16) {
                std::memcpy(write, from, 8);
                std::memcpy(write + n - 8, from + n - 8, 8);
            } else if (n >= 4 && n < 8) {
                std::memcpy(write, from, 4);
                std::memcpy(write + n - 4, from + n - 4, 4);
            } else if (n < 4) {
                for (std::size_t k = 0; k < n; ++k)
                    write[k] = from[k];
            } else {
                std::memcpy(write, from, n);
            }
            write += n;
        };
        // A value that starts as a placeholder, or whose room is not ready yet, is written out of
        // line: the calls it may take made the writer of every value save and restore registers.
        auto put_value_slowly = [&] [[gnu::noinline]] (std::size_t begin, std::size_t end) {
            // A value lies within the text: it is viewed without substr's check and the throw
            // behind it, which every value paid for. What an earlier pass left stays as it is
            // (see put_placeholders).
            const std::string_view taken(text.data() + begin, end - begin);
            if (!taken.empty() && taken[0] == '<' && only_placeholders(taken)) [[unlikely]] {
                ensure(taken.size());
                write = put_placeholders(write, taken);
                return;
            }
            ensure(kRedactedValue.size());
            std::memcpy(write, kRedactedValue.data(), kRedactedValue.size());
            write += kRedactedValue.size();
        };
        // Any other value is the placeholder, a copy of a known length written in place rather
        // than by a call. Out of line too: inlined, it changed how the rules' scans compile, and
        // the realistic log took more.
        auto put_value = [&] [[gnu::noinline]] (std::size_t begin, std::size_t end) {
            if ((end > begin && text[begin] == '<')
                || static_cast<std::size_t>(ready - write) < kRedactedValue.size()) [[unlikely]] {
                put_value_slowly(begin, end);
                return;
            }
            std::memcpy(write, kRedactedValue.data(), kRedactedValue.size());
            write += kRedactedValue.size();
        };
        std::size_t copied = 0;
        values.for_each_union([&](Span value, auto joined) {
            put(std::string_view(text.data() + copied, value.begin - copied));
            // A quoted value that another one runs on from keeps the quote that closes it
            // ("key='key=\"'\"'", "password='Authorization:='\n"): its placeholder stands
            // between its quotes, and what ran on has one of its own after them, as a later scrub
            // reads them.
            const std::size_t close = closing_quote_within(text, value, joined);
            if (close == npos) {
                put_value(value.begin, value.end);
            } else {
                put_value(value.begin, close);
                // The quote after the backslashes that escape it.
                std::size_t after = close;
                while (text[after] == '\\')
                    ++after;
                ++after;
                put(text.substr(close, after - close));
                if (after < value.end)
                    put_value(after, value.end);
            }
            copied = value.end;
        });
        put(text.substr(copied));
        out.resize(static_cast<std::size_t>(write - room));
    }

} // namespace

// Every rule reads the same text, as it came, and the union of what they find is redacted: no
// rule's value hides a name or a value another rule needs ("Bearer\npassword = x", an empty
// "Authorization:" before a line that holds a key of its own).
bool redact_secrets_into(std::string_view text, std::string& out)
{
    OwnLines own_lines(text.size());
    Values values(text.size());
    find_header_values(text, own_lines, values);
    find_bearer_values(text, own_lines, values);
    find_name_values(text, values);
    find_cookie_header_values(text, values);
    if (values.empty())
        return false;
    append_redacted(text, values, out);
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
