#include "secret_forms.h"

#include "core/json.h"

#include <cstdint>
#include <random>
#include <string_view>

namespace brx::test {

namespace {

    constexpr std::string_view kCanaryPrefix = "SEKRIT";

    struct Form {
        const char* name;
        // "{s}" stands for the separator, "{c}" for a canary (a new one each time).
        const char* pattern;
        // Whether the form is one only with something between its parts ("Bearer" and a token).
        bool needs_separator = false;
        // Whether a line break may separate its parts: not after a scheme nobody knows, where
        // nothing tells a credential on the next line from the next line of the log.
        bool line_breaks = true;
    };

    const Form kForms[] = {
        { "bearer header", "Authorization:{s}Bearer{s}{c}" },
        { "basic header, padded", "Authorization: Basic{s}{c}==" },
        { "basic assignment, padded", "authorization={s}Basic{s}{c}=" },
        { "digest proxy header",
            "Proxy-Authorization:{s}Digest{s}username=\"bob\", nonce=\"{c}\", response=\"{c}\"" },
        { "negotiate header", "Authorization: Negotiate{s}{c}" },
        { "ntlm header", "Authorization: NTLM{s}{c}" },
        { "token parameter", "Authorization: Token{s}token=\"{c}\"" },
        { "apikey header", "Authorization: ApiKey{s}{c}" },
        { "dpop header", "Authorization: DPoP{s}{c}" },
        { "hoba header", "Authorization: HOBA{s}result=\"{c}\"" },
        { "mutual header", "Authorization: Mutual{s}sid={c}, data=\"{c}\"" },
        { "signature header",
            "Authorization: AWS4-HMAC-SHA256{s}Credential={c}/20240101/us-east-1/s3/aws4_request, "
            "SignedHeaders=host, Signature={c}" },
        { "unknown scheme", "authorization: Custom{s}a={c}", false, false },
        { "quoted credential", "Authorization:{s}Bearer{s}\"{c}\"" },
        { "header as a JSON member", "\"Authorization\":{s}\"Bearer{s}{c}\"" },
        { "bearer token", "Bearer{s}{c}", true },
        { "quoted bearer token", "bearer{s}\"{c}\"", true },
        { "bearer token after the placeholder", "Bearer{s}<redacted>{c}", true },
        { "token", "token={s}{c}" },
        { "api key, spaced", "api_key{s}={s}{c}" },
        { "client secret", "client_secret={c}" },
        { "quoted password", "password={s}\"{c} x\"" },
        { "JSON token", "\"access_token\":{s}\"{c}\"" },
        { "single-quoted key", "'private_key':{s}'{c}'" },
        { "key over several lines", "private_key=\"-----BEGIN KEY-----\n{c}\n-----END KEY-----\"" },
        { "value that starts like the placeholder", "password=<redacted>{c}" },
        { "value running into a home path", "password={s}{c}/home/bob/x" },
        { "URL credentials", "https://user:{c}@h.example/p" },
        { "URL credentials, escaped slashes", "https:\\/\\/user:{c}@h.example\\/p" },
        { "URL query", "https://h.example/p?sig={c}&x=1" },
        { "URL query, escaped slashes", "https:\\/\\/h.example\\/p?sig={c}" },
        // A bearer token and what follows it on its line.
        { "bearer JWT before a colon", "verify failed for bearer{s}eyJ{c}9.eyJ{c}9.{c}9: mismatch",
            true },
        { "bearer token before a comma", "Bearer{s}ghp_{c}9, retry", true },
        { "bearer token before a full stop", "bearer{s}sk_live_{c}9. Retry", true },
        { "bearer token before a semicolon", "bearer{s}{c}9x; next", true },
        { "bearer tokens before brackets", "(bearer{s}ghp_{c}9) [Bearer{s}ghp_{c}9]", true },
        { "bearer tokens before quotes", "\"Bearer{s}ghp_{c}9\" 'bearer{s}ghp_{c}9'", true },
        // A credential header's value, whatever it looks like.
        { "header value like a key", "Authorization: password:{s}{c}" },
        { "header value like an assignment", "Proxy-Authorization: user{s}={s}{c}", false, false },
        // A credential run into what follows, and values with signs in them or after them.
        { "mixed-case credential run into a header", "api_key=AB12CD34EFl{c}Cookie: theme=dark" },
        { "value holding a sign", "password{s}={s}x{c}=def", false, false },
        { "value after a sign in it", "client_secret{s}={s}aB3={c} next", false, false },
        { "quoted value before a colon", "\"token\":{s}\"{c}\": x", false, false },
        // Keys as settings files, environment dumps and YAML write them.
        { "colon form", "password:{s}{c}", true },
        { "colon form, quoted", "api_key:{s}'{c}'" },
        { "colon form in YAML", "db:\n  host: db.local\n  password:{s}{c}\n  port: 5432", true },
        // Session cookies; the lines after an empty "Cookie:" are lines of their own.
        { "session cookie", "Cookie:{s}sessionid={c}; theme=dark", false, false },
        { "session cookie set", "Set-Cookie: session={c};{s}Path=/; HttpOnly" },
        // The other names of passwords.
        { "passwd", "passwd={s}{c}" },
        { "pwd in a connection string", "Uid=sa;Pwd={c};" },
        { "a name ending in _PASS", "SMTP_PASS={s}{c}" },
        { "a quoted name ending in _pass", "export db_pass='{c}'" },
    };

    struct Separator {
        const char* name;
        const char* text;
        bool line_break = false;
    };

    const Separator kSeparators[] = {
        { "space", " " },
        { "tab", "\t" },
        { "line feed", "\n", true },
        { "CR LF", "\r\n", true },
        { "CR", "\r", true },
        { "folded line", "\n  ", true },
        { "folded CR LF", "\r\n\t", true },
        { "NBSP", "\u00a0" },
        { "ideographic space", "\u3000" },
        { "line separator", "\u2028" },
        { "VT", "\v" },
        { "FF", "\f" },
        { "none", "" },
    };

    std::string json_string(const std::string& text)
    {
        return Json(text).dump();
    }

    struct Surrounding {
        const char* name;
        // The text around a form; `other` is a canary for a secret the surrounding holds itself.
        std::string (*wrap)(const std::string& form, const std::string& other);
    };

    const Surrounding kSurroundings[] = {
        { "plain line",
            [](const std::string& f, const std::string&) { return "at 12:00 " + f + "\ndone"; } },
        { "JSON string",
            [](const std::string& f, const std::string& other) {
                return "{\"msg\":" + json_string(f) + ",\"client_secret\":\"" + other + "\"}";
            } },
        { "spaced JSON string",
            [](const std::string& f, const std::string& other) {
                return "{\"msg\": " + json_string(f) + ", \"password\": \"" + other + "\"}";
            } },
        { "escaped JSON",
            [](const std::string& f, const std::string& other) {
                return "{\"body\":"
                    + json_string(
                        "{\"msg\":" + json_string(f) + ",\"access_token\":\"" + other + "\"}")
                    + "}";
            } },
        { "after a URL",
            [](const std::string& f, const std::string&) {
                return "GET https://h.example/p?x=1 " + f + " HTTP/1.1";
            } },
        { "after a URL query in a JSON string",
            [](const std::string& f, const std::string&) {
                return "{\"msg\":" + json_string("GET https://h.example/p?x=1\n" + f) + "}";
            } },
        { "in a URL fragment",
            [](const std::string& f, const std::string&) {
                return "see https://h.example/cb#" + f;
            } },
        { "header line",
            [](const std::string& f, const std::string&) {
                return "POST /v1 HTTP/1.1\r\nHost: h.example\r\n" + f + "\r\nAccept: */*\r\n";
            } },
        { "folded header",
            [](const std::string& f, const std::string&) {
                return "X-Note: see\r\n\t" + f + "\r\n more\r\nHost: h.example";
            } },
        { "next to placeholders",
            [](const std::string& f, const std::string&) {
                return "<redacted>" + f + "<user> <path>";
            } },
        { "before another key",
            [](const std::string& f, const std::string& other) {
                return "{\"h\":\"" + f + "\",\"client_secret\":\"" + other + "\"}";
            } },
        { "before another assignment",
            [](const std::string& f, const std::string& other) {
                return f + " \"password\": \"" + other + "\"";
            } },
    };

    // Lines a log, a settings file or an HTTP dump holds before a line with a secret: some end in
    // a scheme word or an empty value, which must take nothing from the next line.
    const char* const kLinesBefore[] = {
        "[api]",
        "scheme = Bearer",
        "AUTH_SCHEME=Bearer",
        "token_type: Bearer",
        "WWW-Authenticate: Bearer",
        "WWW-Authenticate: Bearer realm=\"api\", error=\"invalid_token\"",
        "Authorization:",
        "password=",
        "api_key =",
        "GET /v1/items HTTP/1.1",
        "HTTP/1.1 401 Unauthorized",
        "authorization: none",
        "INFO auth scheme Bearer",
        "user: bob",
        "Cookie:",
        "Set-Cookie: theme=dark; Path=/",
        "password:",
        "db:",
        "SMTP_PASS=",
    };

    // Lines that hold a secret; "{c}" stands for a canary.
    const char* const kSecretLines[] = {
        "password = {c}",
        "API_KEY=sk_live_{c}",
        "\"x-api-key\": \"{c}\"",
        "'private_key': '{c}'",
        "client_secret={c}",
        "Authorization: Bearer {c}",
        "Proxy-Authorization: Basic {c}==",
        "Authorization: Digest username=\"bob\", nonce=\"{c}\"",
        "Bearer {c}",
        "PRIVATE_KEY=\"-----BEGIN KEY-----\n{c}\n-----END KEY-----\"",
        "https://user:{c}@h.example/p",
        "https://h.example/p?sig={c}",
        "password: {c}",
        "api_key: '{c}'",
        "Cookie: sessionid={c}; theme=dark",
        "SMTP_PASS={c}",
        "bearer ghp_{c}9: 401",
        "Authorization: token: {c}",
    };

    // What separates the two lines of a pair; an escaped one puts the pair in a JSON string.
    struct PairSeparator {
        const char* name;
        const char* text;
        bool escaped = false;
    };

    const PairSeparator kPairSeparators[] = {
        { "line feed", "\n" },
        { "CR LF", "\r\n" },
        { "folded line", "\n  " },
        { "folded CR LF", "\r\n\t" },
        { "space", " " },
        { "escaped line feed", "\n", true },
        { "escaped CR LF", "\r\n", true },
        { "escaped folded line", "\n  ", true },
    };

    class Canaries {
    public:
        std::string next()
        {
            static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
            std::string canary(kCanaryPrefix);
            for (int i = 0; i < 8; ++i)
                canary.push_back(kAlphabet[m_random() % kAlphabet.size()]);
            return canary;
        }

    private:
        std::mt19937 m_random { 20240607 };
    };

    // The form's pattern with the separator and fresh canaries put in.
    std::string fill(std::string_view pattern, std::string_view separator, Canaries& canaries,
        std::vector<std::string>& used)
    {
        std::string out;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            if (pattern.substr(i, 3) == "{s}") {
                out.append(separator);
                i += 2;
            } else if (pattern.substr(i, 3) == "{c}") {
                used.push_back(canaries.next());
                out.append(used.back());
                i += 2;
            } else {
                out.push_back(pattern[i]);
            }
        }
        return out;
    }

} // namespace

const std::vector<SecretText>& generated_secret_texts()
{
    static const std::vector<SecretText> table = [] {
        std::vector<SecretText> out;
        Canaries canaries;
        for (const Form& form : kForms) {
            const bool has_slot = std::string_view(form.pattern).find("{s}") != std::string::npos;
            for (const Separator& separator : kSeparators) {
                if ((form.needs_separator && *separator.text == '\0')
                    || (!form.line_breaks && separator.line_break))
                    continue;
                for (const Surrounding& surrounding : kSurroundings) {
                    SecretText text;
                    text.name
                        = std::string(form.name) + ", " + separator.name + ", " + surrounding.name;
                    const std::string filled
                        = fill(form.pattern, separator.text, canaries, text.canaries);
                    text.canaries.push_back(canaries.next());
                    text.text = surrounding.wrap(filled, text.canaries.back());
                    out.push_back(std::move(text));
                }
                // A form without a separator in it is the same for every separator.
                if (!has_slot)
                    break;
            }
        }
        // Line pairs: a line of a log or settings file, then a line with a secret.
        for (const char* before : kLinesBefore) {
            for (const char* secret : kSecretLines) {
                for (const PairSeparator& separator : kPairSeparators) {
                    SecretText text;
                    text.name
                        = std::string("pair: ") + before + " | " + secret + ", " + separator.name;
                    const std::string pair = before + std::string(separator.text)
                        + fill(secret, "", canaries, text.canaries);
                    text.text = separator.escaped ? "{\"msg\":" + json_string(pair) + "}" : pair;
                    out.push_back(std::move(text));
                }
            }
        }
        // Documents of several lines, some with secrets, in an order drawn from the seed.
        std::mt19937 draw(4141);
        for (int document = 0; document < 400; ++document) {
            SecretText text;
            text.name = "document " + std::to_string(document);
            std::string body;
            const int lines = 3 + static_cast<int>(draw() % 4);
            for (int line = 0; line < lines; ++line) {
                if (draw() % 3 == 0)
                    body += kLinesBefore[draw() % std::size(kLinesBefore)];
                else
                    body += fill(kSecretLines[draw() % std::size(kSecretLines)], "", canaries,
                        text.canaries);
                body += kPairSeparators[draw() % std::size(kPairSeparators)].text;
            }
            text.text = draw() % 4 == 0 ? "{\"msg\":" + json_string(body) + "}" : body;
            out.push_back(std::move(text));
        }
        return out;
    }();
    return table;
}

const std::vector<OrdinaryText>& ordinary_texts()
{
    static const std::vector<OrdinaryText> table = [] {
        const std::vector<OrdinaryText> texts = {
            { "prose", "The key of the song is E minor; the token count was 12.", {} },
            { "YAML under a header name", "server:\n  authorization: none\n  timeout: 30\n",
                { "timeout", "30" } },
            { "INI", "[database]\nhost = db.local\nscheme = Bearer\nport = 5432\nuser = app",
                { "port", "5432", "user", "app" } },
            { ".env", "AUTH_SCHEME=Bearer\nLOG_LEVEL=debug\nREGION=eu",
                { "LOG_LEVEL=debug", "REGION=eu" } },
            { "properties", "app.auth.scheme=Bearer\napp.timeout=30", { "app.timeout=30" } },
            { "stack trace after a header",
                "Authorization: Bearer\n    at send (client.js:4:2)\n    at run (main.js:9:1)",
                { "send", "(client.js:4:2)", "run" } },
            { "HTTP response",
                "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\n"
                "Content-Length: 0\r\nDate: Mon",
                { "Content-Length:", "0", "Date:" } },
            { "challenge",
                "WWW-Authenticate: Bearer realm=\"api\", error=\"invalid_token\", "
                "error_description=\"The access token expired\"",
                { "realm=\"api\",", "error=\"invalid_token\",", "expired\"" } },
            { "proxy challenge", "Proxy-Authenticate: Bearer scope=\"read write\"",
                { "scope=\"read", "write\"" } },
            { "JSON log line", "{\"msg\":\"auth scheme Bearer\\nretry in 5s\"}",
                { "in", "5s\"}" } },
            { "escaped challenge", "{\"msg\":\"WWW-Authenticate: Bearer\\r\\nContent-Length: 0\"}",
                { "Bearer\\r\\nContent-Length:" } },
            { "settings after a scheme", "scheme = Bearer\ntimeout=30s\ncharset=utf-8",
                { "timeout=30s", "charset=utf-8" } },
            { "header names after a challenge",
                "WWW-Authenticate: Bearer\r\nX-Request-Id: 7d2f1a3c\r\n"
                "Content-Security-Policy: default-src",
                { "X-Request-Id:", "Content-Security-Policy:" } },
            { "upper-case escape", "copied to share\\Bearer\\Tools\\x",
                { "share\\Bearer\\Tools\\x" } },
            { "environment dump",
                "SHELL=/bin/bash\nPWD=/srv/app\nOLDPWD=/srv\nLANG=en_US.UTF-8\nAUTH_SCHEME=Bearer",
                { "PWD=/srv/app", "OLDPWD=/srv", "LANG=en_US.UTF-8" } },
            { "empty header in an HTTP request",
                "GET /v1 HTTP/1.1\r\nAuthorization:\r\nHost: h.example\r\nAccept: */*",
                { "Host:", "h.example", "Accept:" } },
            { "cookie without a session",
                "Set-Cookie: theme=dark; Path=/; Max-Age=3600; SameSite=Lax",
                { "theme=dark;", "Path=/;", "Max-Age=3600;", "SameSite=Lax" } },
            { "header names after a challenge",
                "WWW-Authenticate: Bearer\r\nX-Request-Id: 7f3c9a1b2d4e\r\nx-amzn-trace-id: "
                "Root=1-57",
                { "X-Request-Id:", "7f3c9a1b2d4e", "x-amzn-trace-id:" } },
            { "exception after a scheme word",
                "auth scheme Bearer\njava.lang.IllegalStateException: token expired",
                { "java.lang.IllegalStateException:" } },
            { "prose about cookies and keys",
                "The cookie banner shows once; the API key rotation runs on Sundays.",
                { "banner", "rotation", "Sundays." } },
            { "terse colons in settings",
                "bind hotkey:ctrl+shift+s\nzoo monkey:banana\n"
                "index primary_key:id sort_key:created_at\nlog keyboard.key:Enter pressed",
                { "hotkey:ctrl+shift+s", "monkey:banana", "primary_key:id", "sort_key:created_at",
                    "keyboard.key:Enter" } },
            { "typed parameters and quoted words",
                "def check(password:str, token:str):\nmsg=\"token:refreshed\" Secret:Santa",
                { "token:str):", "msg=\"token:refreshed\"", "Secret:Santa" } },
            { "a password file's line", "read passwd:x:0:0:root", { "passwd:x:0:0:root" } },
            { "Ruby symbols", "validates :password => :required", { ":required" } },
            { "YAML key without a value", "tls:\n  key:\n    path: /etc/tls/k.pem\n  port: 443",
                { "path:", "port:", "443" } },
            { "a list after a key in prose", "To get a token:\n- open the settings\n- pick New",
                { "open", "the", "settings", "pick", "New" } },
            { "a list of prose after a key", "Password:\n- at least 8 characters\n- one digit",
                { "at", "least", "8", "characters", "one", "digit" } },
        };
        std::vector<OrdinaryText> out;
        // Each text alone, after a log line, and with a secret-free line after it.
        for (const OrdinaryText& text : texts) {
            out.push_back(text);
            out.push_back(
                { text.name + ", after a log line", "at 12:00 sent\n" + text.text, text.words });
            out.push_back(
                { text.name + ", before a log line", text.text + "\nretry in 5s", text.words });
        }
        return out;
    }();
    return table;
}

bool leaks_canary(const SecretText& text, const std::string& scrubbed)
{
    if (scrubbed.find(kCanaryPrefix) != std::string::npos)
        return true;
    for (const std::string& canary : text.canaries) {
        if (scrubbed.find(canary.substr(kCanaryPrefix.size())) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace brx::test
