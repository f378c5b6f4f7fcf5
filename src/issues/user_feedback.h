// User feedback: a short message from the diagnostics screen, with an optional category, an
// optional screenshot and optionally the id of the user's latest issue event. It is sent once, while
// the user waits, as a Sentry "user_report" envelope (the screenshot as a PNG attachment), and never
// stored or queued on this machine.
//
// Flow (send_feedback in sentry.h): read the page's JSON (UserFeedback::from_json), check consent
// and scrub (validate_feedback_for_send), then SentryIssueReporter::capture_feedback builds the
// envelope, reads consent once more (the scrub of a long paste takes a while) and posts it.
// Failures are the fixed code texts of FeedbackSendError, raised in this order: consent, blank
// message, no transport (with the status text), screenshot, consent again, HTTP.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace brx {

enum class FeedbackCategory { Bug, Feature, General };

// "bug", "feature", "general".
std::string_view feedback_category_name(FeedbackCategory category);

enum class FeedbackSendError {
    ConsentDisabled,
    TransportNotConfigured,
    MissingMessage,
    ScreenshotTooLarge,
    InvalidScreenshot,
    SendFailed,
};

// "consent_disabled", "transport_not_configured", "missing_message", "screenshot_too_large",
// "invalid_screenshot", "send_failed".
std::string_view feedback_error_code(FeedbackSendError error);

inline constexpr std::size_t kMaxFeedbackMessageChars = 2000;
// The longest message (in UTF-16 code units, as the page counts) that a feedback call is sized
// for. The page sends the text as typed or pasted; secrets are redacted before it is cut to
// kMaxFeedbackMessageChars, so the shell takes a long pasted log whole rather than refusing it.
inline constexpr std::size_t kMaxFeedbackMessageSentChars = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxFeedbackEventIdChars = 120;
inline constexpr std::size_t kMaxScreenshotBytes = 5000000;
inline constexpr std::string_view kFeedbackSentMessage = "Feedback sent. Thank you!";

struct UserFeedback {
    std::string message;
    std::optional<FeedbackCategory> category;
    std::optional<std::string> screenshot_data;
    std::optional<std::string> associated_event_id;

    // Unknown keys are ignored; a missing "message", a value of the wrong type or an unknown
    // category name is an error. Null reads as absent.
    static Result<UserFeedback> from_json(const Json& value);

    // The message cut to 2000 characters (its secrets redacted) and the associated id to 120, both
    // scrubbed; the rest as it is.
    UserFeedback scrubbed() const;

    bool operator==(const UserFeedback&) const = default;
};

// Consent first (the message is not looked at when it is off), then the scrubbed message must hold
// more than white space. Answers the scrubbed feedback.
tl::expected<UserFeedback, FeedbackSendError> validate_feedback_for_send(
    bool consent_enabled, UserFeedback feedback);

// The feedback id: the first 32 hex digits of SHA-256 over
// "feedback:<message scrubbed to 256>:<associated id or nothing>".
std::string compute_feedback_id_hex(const UserFeedback& feedback);

// The decoded screenshot: nothing when there is none or it decodes to no bytes (Sentry's own
// envelope parser refuses an empty attachment item), else its bytes; "invalid_screenshot" or
// "screenshot_too_large" otherwise. The text is trimmed and cut after the first "base64,".
tl::expected<std::optional<std::string>, FeedbackSendError> decode_feedback_screenshot(
    const std::optional<std::string>& screenshot_data);

// The feedback id and the envelope bytes of a validated feedback, or the screenshot's error.
tl::expected<std::pair<std::string, std::string>, FeedbackSendError> build_feedback_envelope(
    const UserFeedback& feedback);

} // namespace brx
