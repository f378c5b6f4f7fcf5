/*
 * Chooses a Sentry DSN (the run-time variable, else the one built in), parses it into parts and
 * turns it into the project's envelope URL, then sends feedback and issue events there as HTTP
 * POSTs. parse_sentry_dsn is the single gate: the health status, SentryIssueReporter::from_env and
 * build_issue_reporter_from_env all re-read the environment and re-parse on each call. Once built,
 * a reporter holds only the finished URL, the environment name and its default tags. Events go out
 * on a detached thread or, before exit, inline; feedback is sent inline and checks consent a
 * second time just before it is posted.
 */
#include "issues/sentry.h"

#include "config/app_config.h"
#include "core/http_client.h"
#include "core/text.h"
#include "issues/scrubber.h"
#include "issues/user_feedback.h"
#include "platform/platform.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace brx {

namespace {

// The DSN of the product's own Sentry project. Only a release build carries one, through the
// CMake cache variable BRX_BUILTIN_SENTRY_DSN; any other build has none, so a consenting user's
// events stay local and the status says reporting is not configured. "BRIVANTA_SENTRY_DSN"
// overrides either at run time.
#ifdef BRX_BUILTIN_SENTRY_DSN
    constexpr std::string_view kBuiltInSentryDsn = BRX_BUILTIN_SENTRY_DSN;
#else
    // An empty DSN trims to nothing, which parse_sentry_dsn rejects, so such a build reports
    // "not_configured".
    constexpr std::string_view kBuiltInSentryDsn = "";
#endif

    constexpr std::string_view kDefaultEnvironment = "production";
    // Used as connect and total timeout for events, and as connect and stall timeout for feedback.
    constexpr auto kSendTimeout = std::chrono::seconds(3);

    // Unset variables and values that are not valid UTF-8 both read as absent.
    std::optional<std::string> unicode_env(std::string_view name)
    {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value || !is_valid_utf8(value))
            return std::nullopt;
        return std::string(value);
    }

    // A set variable wins even when it does not parse; the built-in DSN is used only when the
    // variable is absent.
    std::string selected_dsn_text()
    {
        if (auto value = unicode_env(kSentryDsnVariable))
            return *value;
        return std::string(kBuiltInSentryDsn);
    }

    // The value passes through scrub_and_truncate_text with a limit of 64, and a result that is
    // blank after trimming falls back to "production".
    std::string selected_environment()
    {
        const std::string raw
            = unicode_env(kSentryEnvironmentVariable).value_or(std::string(kDefaultEnvironment));
        std::string scrubbed = scrub_and_truncate_text(raw, 64);
        if (trim_whitespace(scrubbed).empty())
            return std::string(kDefaultEnvironment);
        return scrubbed;
    }

    bool is_ascii_alpha(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    bool is_ascii_digit(char c)
    {
        return c >= '0' && c <= '9';
    }

    // Percent-encodes the bytes a URL parser encodes in that component: controls, blanks, non-ASCII
    // and the listed punctuation.
    std::string percent_encode(std::string_view text, std::string_view also_encode)
    {
        // Each byte is encoded on its own, as "%" and its two upper-case hex digits: a space gives
        // "%20", "@" gives "%40", and a two-byte UTF-8 character gives two triplets.
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (char ch : text) {
            const auto b = static_cast<unsigned char>(ch);
            if (b <= 0x20 || b >= 0x7F || also_encode.find(ch) != std::string_view::npos) {
                out.push_back('%');
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 0x0F]);
            } else {
                out.push_back(ch);
            }
        }
        return out;
    }

    // The userinfo set also covers ":", "@", "/" and the brackets, so an encoded key cannot change
    // where the URL's parts begin and end.
    constexpr std::string_view kUserinfoEncodeSet = "\"#<>?`{}/:;=@[\\]^|";
    constexpr std::string_view kPathEncodeSet = "\"#<>?`{}";

    // Resolves "." and ".." segments the way a URL parser does for http(s) paths.
    std::string normalise_path(std::string_view path)
    {
        std::vector<std::string_view> segments;
        std::size_t pos = 0;
        bool trailing_slash = false;
        if (!path.empty() && path[0] == '/')
            pos = 1;
        // The `<=` lets the text after the last slash be read as a segment, even when it is empty.
        while (pos <= path.size()) {
            std::size_t end = path.find('/', pos);
            if (end == std::string_view::npos)
                end = path.size();
            const std::string_view segment = path.substr(pos, end - pos);
            const bool last = end == path.size();
            if (segment == "..") {
                if (!segments.empty())
                    segments.pop_back();
                trailing_slash = last;
            } else if (segment == ".") {
                trailing_slash = last;
            } else {
                segments.push_back(segment);
                trailing_slash = false;
            }
            pos = end + 1;
        }
        std::string out;
        for (std::string_view segment : segments) {
            out.push_back('/');
            out.append(segment);
        }
        if (trailing_slash || out.empty())
            out.push_back('/');
        return out;
    }

} // namespace

std::string_view builtin_sentry_dsn()
{
    return kBuiltInSentryDsn;
}

std::optional<SentryDsn> parse_sentry_dsn(std::string_view input)
{
    std::string_view trimmed = trim_whitespace(input);
    if (trimmed.empty())
        return std::nullopt;
    // A URL parser drops tabs and line breaks anywhere in the text.
    std::string text;
    for (char c : trimmed) {
        if (c != '\t' && c != '\n' && c != '\r')
            text.push_back(c);
    }

    // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    std::size_t colon = text.find(':');
    // Rejects texts with no colon, ":x" (empty scheme) and schemes not starting with a letter,
    // before the scheme is checked character by character.
    if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(text[0]))
        return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    const std::string scheme = to_lower_ascii(std::string_view(text).substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return std::nullopt;

    // Special schemes tolerate any run of slashes and backslashes before the authority.
    std::size_t pos = colon + 1;
    // Any run of slashes and backslashes is skipped, so "https:\\host/1" and "https:host/1" reach
    // the same authority.
    while (pos < text.size() && (text[pos] == '/' || text[pos] == '\\'))
        ++pos;
    std::size_t authority_end = pos;
    while (authority_end < text.size() && text[authority_end] != '/' && text[authority_end] != '\\'
        && text[authority_end] != '?' && text[authority_end] != '#')
        ++authority_end;
    std::string_view authority = std::string_view(text).substr(pos, authority_end - pos);

    std::string_view userinfo;
    std::string_view host_port = authority;
    // The last "@" separates userinfo from host, so "a@b@host" has userinfo "a@b", later encoded
    // as the key "a%40b".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
    }
    // Only the part before the first ":" is kept as the key; anything after it is dropped.
    const std::string_view user = userinfo.substr(0, userinfo.find(':'));

    // Host and optional port; an IPv6 literal keeps its brackets.
    std::string_view host = host_port;
    std::string_view port_text;
    if (!host_port.empty() && host_port[0] == '[') {
        const std::size_t close = host_port.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = host_port.substr(0, close + 1);
        std::string_view rest = host_port.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return std::nullopt;
            port_text = rest.substr(1);
        }
    } else {
        // The last colon starts the port; "host:" leaves the port text empty, which is accepted as
        // no port.
        const std::size_t port_colon = host_port.rfind(':');
        if (port_colon != std::string_view::npos) {
            host = host_port.substr(0, port_colon);
            port_text = host_port.substr(port_colon + 1);
        }
    }
    if (host.empty())
        return std::nullopt;
    // Only the bracket branch can produce a leading "[": the literal needs at least one character
    // between the brackets, drawn from hex letters, digits, ":" and ".".
    if (host[0] == '[') {
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        for (char c : host.substr(1, host.size() - 2)) {
            if (!is_ascii_digit(c) && !is_ascii_alpha(c) && c != ':' && c != '.')
                return std::nullopt;
        }
    } else {
        for (char c : host) {
            const auto b = static_cast<unsigned char>(c);
            if (b <= 0x20 || b == 0x7F
                || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
                return std::nullopt;
        }
    }
    std::optional<std::uint16_t> port;
    if (!port_text.empty()) {
        // from_chars rejects signs and text that is not a number, the end check rejects trailing
        // text such as "80x", and the bound rejects values above 65535.
        unsigned value = 0;
        const auto [end, ec]
            = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
            return std::nullopt;
        const unsigned default_port = scheme == "https" ? 443 : 80;
        if (value != default_port)
            port = static_cast<std::uint16_t>(value);
    }

    // The host and port are validated before the key, so a DSN with no key still fails here even
    // when its host is well formed.
    if (user.empty())
        return std::nullopt;

    // Path: up to the query or fragment, backslashes read as slashes, dot segments resolved.
    std::size_t path_end = authority_end;
    while (path_end < text.size() && text[path_end] != '?' && text[path_end] != '#')
        ++path_end;
    std::string path(std::string_view(text).substr(authority_end, path_end - authority_end));
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    // Resolving dot segments before stripping slashes means "/7/.." leaves nothing and is
    // rejected, while "/42" gives the project id "42".
    path = percent_encode(normalise_path(path), kPathEncodeSet);
    std::string_view stripped = path;
    while (!stripped.empty() && stripped.front() == '/')
        stripped.remove_prefix(1);
    while (!stripped.empty() && stripped.back() == '/')
        stripped.remove_suffix(1);
    if (stripped.empty())
        return std::nullopt;

    SentryDsn dsn;
    dsn.public_key = percent_encode(user, kUserinfoEncodeSet);
    dsn.host = to_lower_ascii(host);
    dsn.port = port;
    dsn.project_id = std::string(stripped.substr(0, stripped.find('/')));
    dsn.scheme = scheme;
    return dsn;
}

Json IssueReportingStatus::to_json() const
{
    Json j = Json::object();
    j["consent_enabled"] = consent_enabled;
    j["reporter_active"] = reporter_active;
    j["status"] = status;
    j["message"] = message;
    // "environment" appears in the JSON only when it is set, which sentry_config_health does only
    // for an active reporter.
    if (environment)
        j["environment"] = *environment;
    return j;
}

IssueReportingStatus sentry_config_health(bool consent_enabled)
{
    IssueReportingStatus s;
    s.consent_enabled = consent_enabled;
    // Consent is checked first, so with consent off the status is "consent_disabled" whatever the
    // DSN holds.
    if (!consent_enabled) {
        s.status = "consent_disabled";
        s.message = "Optional issue reporting is disabled by user consent.";
        return s;
    }
    if (!parse_sentry_dsn(selected_dsn_text())) {
        s.status = "not_configured";
        s.message = "Remote issue reporting is not configured: invalid Sentry DSN.";
        return s;
    }
    const std::string environment = selected_environment();
    s.reporter_active = true;
    s.status = "active";
    s.message = "Remote issue reporting is active. Environment: " + environment + ".";
    s.environment = environment;
    return s;
}

IssueReportingStatus sentry_config_health_now(const AppConfig& config)
{
    // Consent comes from issue_reporting_opt_in_now over config.vexmold_home, not from the
    // issue_reporting_opt_in field that from_config copies.
    return sentry_config_health(issue_reporting_opt_in_now(config.vexmold_home));
}

ConsentPromptState ConsentPromptState::from_config(const AppConfig& config)
{
    return { config.issue_reporting_opt_in, config.issue_reporting_prompt_shown };
}

Json ConsentPromptState::to_json() const
{
    Json j = Json::object();
    j["consent_enabled"] = consent_enabled;
    j["prompt_completed"] = prompt_completed;
    return j;
}

SentryIssueReporter::SentryIssueReporter(std::string envelope_url,
    std::optional<std::string> environment, std::map<std::string, std::string> default_tags)
    : m_envelope_url(std::move(envelope_url))
    , m_environment(std::move(environment))
    , m_default_tags(std::move(default_tags))
{
}

std::optional<SentryIssueReporter> SentryIssueReporter::from_env()
{
    auto dsn = parse_sentry_dsn(selected_dsn_text());
    if (!dsn)
        return std::nullopt;
    std::string url = dsn->scheme + "://" + dsn->host;
    if (dsn->port)
        url += ":" + std::to_string(*dsn->port);
    url += "/api/" + dsn->project_id + "/envelope/?sentry_key=" + dsn->public_key
        + "&sentry_client=brivanta-desktop/" + std::string(platform::kShellVersion);
    std::map<std::string, std::string> tags {
        { "platform", std::string(platform::kPlatform) },
        { "arch", std::string(platform::kArch) },
    };
    return SentryIssueReporter(std::move(url), selected_environment(), std::move(tags));
}

Status deliver_envelope(
    const std::string& envelope_url, const std::string& envelope, const HttpClientOptions& options)
{
    // Redirects are turned off on a copy; every other option the caller gave is kept.
    HttpClientOptions bounded = options;
    bounded.follow_redirects = false;
    TRY_ASSIGN(HttpClient client, HttpClient::create(std::move(bounded)));
    HttpRequest request;
    request.method = "POST";
    request.url = envelope_url;
    request.body = envelope;
    request.content_type = std::string(kSentryEnvelopeContentType);
    // The status line alone decides: the envelope has arrived once the endpoint says so, however
    // large, slow or endless the body that follows, so the body is never read.
    TRY_ASSIGN(const HttpResponseHead final_head, client.final_head(request));
    if (final_head.is_success())
        return ok();
    // error_for_status may turn the status into its own error; if it lets the status through, the
    // failure still names the status and the URL.
    TRY(error_for_status(final_head));
    return fail("HTTP status " + std::to_string(final_head.status) + " is not delivery for url ("
        + envelope_url + ")");
}

Status post_envelope(const std::string& envelope_url, const std::string& envelope)
{
    HttpClientOptions options;
    options.total_timeout = kSendTimeout;
    options.connect_timeout = kSendTimeout;
    return deliver_envelope(envelope_url, envelope, options);
}

// The envelope is built before consent is asked, so consent withdrawn after validation still stops
// the send; the total timeout is cleared and a stall timeout bounds the upload instead.
Result<std::string> SentryIssueReporter::capture_feedback(
    const UserFeedback& feedback, const std::function<bool()>& consent_now) const
{
    auto built = build_feedback_envelope(feedback);
    if (!built)
        return fail(std::string(feedback_error_code(built.error())));
    if (!consent_now())
        return fail(std::string(feedback_error_code(FeedbackSendError::ConsentDisabled)));
    HttpClientOptions options;
    options.connect_timeout = kSendTimeout;
    options.stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(kSendTimeout);
    options.total_timeout.reset();
    if (!deliver_envelope(m_envelope_url, built->second, options))
        return fail(std::string(feedback_error_code(FeedbackSendError::SendFailed)));
    // On success the caller gets the first part of the build result; the second part is what was
    // posted.
    return std::move(built->first);
}

Result<std::string> send_feedback(UserFeedback feedback, const std::function<bool()>& consent_now)
{
    // consent_now is called here and again inside capture_feedback, so the consent answer is read
    // twice per send.
    auto valid = validate_feedback_for_send(consent_now(), std::move(feedback));
    if (!valid)
        return fail(std::string(feedback_error_code(valid.error())));
    auto reporter = SentryIssueReporter::from_env();
    if (!reporter)
        return fail(std::string(feedback_error_code(FeedbackSendError::TransportNotConfigured))
            + ": " + sentry_config_health(true).message);
    return reporter->capture_feedback(*valid, consent_now);
}

void SentryIssueReporter::report(IssueEvent event)
{
    auto built = build_event_envelope_with_optional_attachment(event);
    if (!built)
        return;
    try {
        // The thread holds its own copy of the URL and takes the body by move, so it does not
        // depend on the reporter or the event after report returns; the delivery result is
        // discarded.
        std::thread([url = m_envelope_url, body = std::move(built->second)] {
            (void)post_envelope(url, body);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to send with: the event is already in the local store, which is enough.
    }
}

// Sends on the calling thread, so the caller waits up to kSendTimeout for connect and for the
// whole exchange.
void SentryIssueReporter::report_before_exit(IssueEvent event)
{
    auto built = build_event_envelope_with_optional_attachment(event);
    if (!built)
        return;
    (void)post_envelope(m_envelope_url, built->second);
}

std::unique_ptr<IssueReporter> build_issue_reporter_from_env()
{
    if (auto reporter = SentryIssueReporter::from_env())
        return std::make_unique<SentryIssueReporter>(std::move(*reporter));
    // Without a usable DSN the no-op reporter is returned, so callers always get a reporter.
    return std::make_unique<NoopIssueReporter>();
}

void log_report_drop(
    std::string_view source, const IssueReportingStatus& status, const IssueEvent& event)
{
    // Example: "[issue-reporting:startup] dropped " then the event kind's label, " because " and
    // the status message, ending in a line break.
    std::string line = "[issue-reporting:" + std::string(source) + "] dropped "
        + std::string(event_kind_label(event.kind)) + " because " + status.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace brx
