/*
 * Turns the diagnostics page's feedback JSON into a Sentry envelope. UserFeedback::from_json reads
 * the fields, validate_feedback_for_send checks consent before anything else, then scrubs and
 * rejects a blank message. build_feedback_envelope decodes the screenshot first, derives the
 * feedback id from a hash of the scrubbed message, and writes newline-ended JSON lines, with an
 * optional binary attachment item at the end. Each failure is one FeedbackSendError value, and
 * feedback_error_code maps it to its fixed code text.
 */
#include "issues/user_feedback.h"

#include "core/base64.h"
#include "core/sha256.h"
#include "core/text.h"
#include "issues/scrubber.h"
#include "issues/sentry.h"

namespace brx {

namespace {

    // Only the first 256 scrubbed characters feed the id, so two messages that agree that far and
    // share an associated id get the same id.
    constexpr std::size_t kFeedbackIdMessageChars = 256;

    // Absent or null reads as no category; any other text must be one of the three names exactly,
    // and the error lists the accepted names.
    Result<std::optional<FeedbackCategory>> category_from_json(const Json& obj)
    {
        TRY_ASSIGN(std::optional<std::string> name, json_field::optional_string(obj, "category"));
        if (!name)
            return std::optional<FeedbackCategory> {};
        if (*name == "bug")
            return std::optional<FeedbackCategory> { FeedbackCategory::Bug };
        if (*name == "feature")
            return std::optional<FeedbackCategory> { FeedbackCategory::Feature };
        if (*name == "general")
            return std::optional<FeedbackCategory> { FeedbackCategory::General };
        return fail("unknown variant `" + *name + "`, expected one of `bug`, `feature`, `general`");
    }

} // namespace

std::string_view feedback_category_name(FeedbackCategory category)
{
    // The last case breaks out rather than returning, so every path ends in a return, and a value
    // outside the enum also reads as "general".
    switch (category) {
    case FeedbackCategory::Bug:
        return "bug";
    case FeedbackCategory::Feature:
        return "feature";
    case FeedbackCategory::General:
        break;
    }
    return "general";
}

std::string_view feedback_error_code(FeedbackSendError error)
{
    // As in feedback_category_name, a value outside the enum falls through to "send_failed".
    switch (error) {
    case FeedbackSendError::ConsentDisabled:
        return "consent_disabled";
    case FeedbackSendError::TransportNotConfigured:
        return "transport_not_configured";
    case FeedbackSendError::MissingMessage:
        return "missing_message";
    case FeedbackSendError::ScreenshotTooLarge:
        return "screenshot_too_large";
    case FeedbackSendError::InvalidScreenshot:
        return "invalid_screenshot";
    case FeedbackSendError::SendFailed:
        break;
    }
    return "send_failed";
}

Result<UserFeedback> UserFeedback::from_json(const Json& value)
{
    if (!value.is_object())
        return fail("invalid type: expected struct UserFeedback");
    UserFeedback feedback;
    // "message" is required; TRY_ASSIGN returns its error at once, before the optional fields are
    // read.
    TRY_ASSIGN(feedback.message, json_field::string(value, "message"));
    TRY_ASSIGN(feedback.category, category_from_json(value));
    TRY_ASSIGN(feedback.screenshot_data, json_field::optional_string(value, "screenshot_data"));
    TRY_ASSIGN(
        feedback.associated_event_id, json_field::optional_string(value, "associated_event_id"));
    return feedback;
}

UserFeedback UserFeedback::scrubbed() const
{
    // Starts from a full copy, so the category and the screenshot pass through unchanged.
    UserFeedback out = *this;
    // The user may paste a log line: the scrubber takes its credentials out first.
    out.message = scrub_and_truncate_text(message, kMaxFeedbackMessageChars);
    if (associated_event_id)
        out.associated_event_id
            = scrub_and_truncate_text(*associated_event_id, kMaxFeedbackEventIdChars);
    return out;
}

tl::expected<UserFeedback, FeedbackSendError> validate_feedback_for_send(
    bool consent_enabled, UserFeedback feedback)
{
    if (!consent_enabled)
        return tl::unexpected(FeedbackSendError::ConsentDisabled);
    UserFeedback clean = feedback.scrubbed();
    // The blank test runs on the scrubbed, cut text, so the text checked is the text that is sent.
    if (trim_whitespace(clean.message).empty())
        return tl::unexpected(FeedbackSendError::MissingMessage);
    return clean;
}

std::string compute_feedback_id_hex(const UserFeedback& feedback)
{
    // For message "hi" with no associated id the hashed text is "feedback:hi:". The associated id
    // enters exactly as given, not scrubbed.
    const std::string text = "feedback:"
        + scrub_and_truncate_text(feedback.message, kFeedbackIdMessageChars) + ":"
        + feedback.associated_event_id.value_or("");
    // SHA-256 gives 64 hex digits; the first 32 form an id of Sentry's event-id length.
    return sha256_hex(text).substr(0, 32);
}

tl::expected<std::optional<std::string>, FeedbackSendError> decode_feedback_screenshot(
    const std::optional<std::string>& screenshot_data)
{
    if (!screenshot_data)
        return std::optional<std::string> {};
    std::string_view text = trim_whitespace(*screenshot_data);
    constexpr std::string_view kMarker = "base64,";
    // Accepts both a bare base64 string and a data URL such as "data:image/png;base64,..." by
    // dropping everything up to and including the marker.
    if (const auto at = text.find(kMarker); at != std::string_view::npos)
        text.remove_prefix(at + kMarker.size());
    auto decoded = base64_decode_strict(text);
    if (!decoded)
        return tl::unexpected(FeedbackSendError::InvalidScreenshot);
    // The size limit is checked before emptiness; a screenshot that decodes to zero bytes becomes
    // no attachment rather than an error.
    if (decoded->size() > kMaxScreenshotBytes)
        return tl::unexpected(FeedbackSendError::ScreenshotTooLarge);
    if (decoded->empty())
        return std::optional<std::string> {};
    return std::optional<std::string> { std::move(*decoded) };
}

tl::expected<std::pair<std::string, std::string>, FeedbackSendError> build_feedback_envelope(
    const UserFeedback& feedback)
{
    // The screenshot is decoded before any envelope text is built, so a bad screenshot fails the
    // call without a partial envelope.
    auto screenshot = decode_feedback_screenshot(feedback.screenshot_data);
    if (!screenshot)
        return tl::unexpected(screenshot.error());

    const std::string id = compute_feedback_id_hex(feedback);
    std::string envelope;
    push_json_line(envelope, Json { { "event_id", id } });
    push_json_line(envelope, Json { { "type", "user_report" } });
    Json payload = Json::object();
    payload["category"] = std::string(
        feedback_category_name(feedback.category.value_or(FeedbackCategory::General)));
    payload["comments"] = scrub_and_truncate_text(feedback.message, kMaxFeedbackMessageChars);
    // The report points at the user's associated event when one is given; otherwise it points at
    // its own feedback id.
    payload["event_id"] = feedback.associated_event_id
        ? scrub_and_truncate_text(*feedback.associated_event_id, kMaxFeedbackEventIdChars)
        : id;
    push_json_line(envelope, payload);
    if (*screenshot) {
        const std::string& bytes = **screenshot;
        Json header = Json::object();
        header["content_type"] = "image/png";
        header["filename"] = "screenshot.png";
        // The header gives the exact byte count, so the binary PNG may contain newlines; the
        // newline pushed after the bytes ends the item.
        header["length"] = bytes.size();
        header["type"] = "attachment";
        push_json_line(envelope, header);
        envelope.append(bytes);
        envelope.push_back('\n');
    }
    return std::make_pair(id, std::move(envelope));
}

} // namespace brx
