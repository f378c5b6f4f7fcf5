// Remote issue reporting to Sentry. Nothing leaves the machine unless the user has consented and a
// valid DSN is configured ("BRIVANTA_SENTRY_DSN", else the one a release build carries); the
// environment is read afresh on every call. `report` builds the envelope on the caller's thread
// and hands the POST to a short-lived detached thread, so a slow or dead endpoint never holds up
// the caller; transport failures are swallowed there, since every event is already in the local
// store.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "issues/issue_event.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brx {

struct AppConfig;
struct HttpClientOptions;
struct UserFeedback;

inline constexpr std::string_view kSentryDsnVariable = "BRIVANTA_SENTRY_DSN";
inline constexpr std::string_view kSentryEnvironmentVariable = "BRIVANTA_SENTRY_ENVIRONMENT";
inline constexpr std::string_view kSentryEnvelopeContentType = "application/x-sentry-envelope";
inline constexpr std::size_t kMaxEnvelopeAttachmentBytes = 2097152;

struct SentryDsn {
    std::string public_key;
    std::string host;
    // Kept when the DSN names a port other than its scheme's default, so the endpoint reaches it.
    std::optional<std::uint16_t> port;
    std::string project_id;
    std::string scheme;
    bool operator==(const SentryDsn&) const = default;
};

std::optional<SentryDsn> parse_sentry_dsn(std::string_view text);

// The DSN compiled into this build: empty unless the build set BRX_BUILTIN_SENTRY_DSN.
std::string_view builtin_sentry_dsn();

struct IssueReportingStatus {
    bool consent_enabled = false;
    bool reporter_active = false;
    std::string status; // "consent_disabled", "not_configured" or "active"
    std::string message;
    std::optional<std::string> environment;

    // "environment" is left out when absent.
    Json to_json() const;
};

IssueReportingStatus sentry_config_health(bool consent_enabled);
// The status for a send about to happen: the consent as the settings file holds it now, not as
// `config` was loaded (possibly minutes ago), so a withdrawal stops every send still to come.
IssueReportingStatus sentry_config_health_now(const AppConfig& config);

struct ConsentPromptState {
    bool consent_enabled = false;
    bool prompt_completed = false;

    static ConsentPromptState from_config(const AppConfig& config);
    Json to_json() const;
};

struct EnvelopeAttachment {
    std::string filename;
    std::string content_type;
    std::string_view bytes;
};

class SentryIssueReporter final : public IssueReporter {
public:
    static std::optional<SentryIssueReporter> from_env();

    const std::string& envelope_url() const { return m_envelope_url; }
    const std::optional<std::string>& environment() const { return m_environment; }
    const std::map<std::string, std::string>& default_tags() const { return m_default_tags; }

    // Sends from a detached thread and returns at once.
    void report(IssueEvent event) override;
    // Sends on the calling thread, bounded by the request's 3-second limit.
    void report_before_exit(IssueEvent event) override;

    // The event id and the envelope bytes, or "support_bundle_too_large" for an attachment above
    // 2,097,152 bytes.
    Result<std::pair<std::string, std::string>> build_event_envelope_with_optional_attachment(
        const IssueEvent& event, const EnvelopeAttachment* attachment = nullptr) const;

    // Posts a validated feedback as a user report and waits for the answer. `consent_now` is
    // asked once the envelope is built, right before the request: a "no" answers
    // "consent_disabled" and nothing leaves. The 3-second limit bounds connecting and any stretch
    // without progress, not the whole upload, so a large screenshot on a slow but moving line
    // still arrives. Answers the feedback id, or "screenshot_too_large", "invalid_screenshot",
    // "consent_disabled" (all before any traffic) or "send_failed".
    Result<std::string> capture_feedback(
        const UserFeedback& feedback, const std::function<bool()>& consent_now) const;

    SentryIssueReporter(std::string envelope_url, std::optional<std::string> environment,
        std::map<std::string, std::string> default_tags);

private:
    std::string m_envelope_url;
    std::optional<std::string> m_environment;
    std::map<std::string, std::string> m_default_tags;
};

// The whole send of the page's feedback: consent, the scrub and the message check
// (validate_feedback_for_send), the transport from the environment, then capture_feedback, which
// asks consent once more right before the request: scrubbing a long paste takes a while, and a
// "no" given meanwhile holds. `consent_now` answers the consent as it stands at each call (the
// shell reads the settings file). Errors are the FeedbackSendError codes; a missing transport
// adds ": " and the status message. Answers the feedback id.
Result<std::string> send_feedback(UserFeedback feedback, const std::function<bool()>& consent_now);

// The Sentry reporter when a valid DSN is configured, else the no-op reporter.
std::unique_ptr<IssueReporter> build_issue_reporter_from_env();

// "[issue-reporting:<source>] dropped <kind> because <message>" on standard error.
void log_report_drop(
    std::string_view source, const IssueReportingStatus& status, const IssueEvent& event);

// 32 lower-case hex digits: the first half of SHA-256 over
// "<t_unix_seconds>:<kind>:<shell_version>".
std::string compute_event_id_hex(const IssueEvent& event);
// The id an envelope carries. The first event of a (second, kind, shell version) in this process
// gets compute_event_id_hex; later ones mix in a per-process counter, so two events of one kind in
// the same second stay apart in Sentry (still 32 lower-case hex digits). An event asked for again
// gets the id it got first: the same record (as stored), or for a support report the same report
// id, on a retry too.
std::string allocate_event_id_hex(const IssueEvent& event);
// The id of the newest event in the local store, as its envelope carried it; nothing when the
// store holds no readable event.
std::optional<std::string> last_event_id_hex(const AppConfig& config);

// One compact JSON line with its keys sorted at every level, then a line feed ("{}" when the value
// cannot be written).
void push_json_line(std::string& envelope, const Json& value);

// Sends one envelope; the transport's verdict, for callers that wait. Only a 2xx answer is
// delivery: redirects are not followed, and a 3xx, 4xx or 5xx answer is an error naming the status.
Status deliver_envelope(
    const std::string& envelope_url, const std::string& envelope, const HttpClientOptions& options);
// deliver_envelope bounded by the event sender's 3 seconds for the whole request.
Status post_envelope(const std::string& envelope_url, const std::string& envelope);

} // namespace brx
