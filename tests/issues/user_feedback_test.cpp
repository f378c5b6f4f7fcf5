// The feedback record, its checks and its envelope, without a network.
#include "core/base64.h"
#include "issues/sentry.h"
#include "issues/user_feedback.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

    // One row of the reading table: a label for failure messages, the raw JSON text, and the
    // record expected from it.
    struct ReadCase {
        const char* name;
        const char* json;
        // A nullopt here means the case expects from_json to fail, not an empty record.
        std::optional<UserFeedback> expected; // nullopt: a reading error
    };

    TEST(UserFeedbackTest, ReadsThePagesJson)
    {
        // Explicit nulls and an unknown key read the same as absent fields, while a wrong type, an
        // unknown category or a non-object input is rejected.
        const std::vector<ReadCase> cases = {
            { "message only", R"({"message":"hi"})", UserFeedback { "hi", {}, {}, {} } },
            { "nulls and an unknown key",
                R"({"message":"hi","category":null,"screenshot_data":null,"associated_event_id":null,"x":1})",
                UserFeedback { "hi", {}, {}, {} } },
            { "everything",
                R"({"message":"m","category":"feature","screenshot_data":"QQ==","associated_event_id":"e"})",
                UserFeedback { "m", FeedbackCategory::Feature, "QQ==", "e" } },
            { "missing message", R"({"category":"bug"})", std::nullopt },
            { "message of the wrong type", R"({"message":5})", std::nullopt },
            { "unknown category", R"({"message":"m","category":"praise"})", std::nullopt },
            { "not an object", R"(["m"])", std::nullopt },
        };
        for (const auto& c : cases) {
            // Every input is valid JSON, even the array case, so any failure comes from from_json
            // and not from parsing.
            auto json = parse_json(c.json);
            ASSERT_TRUE(json) << c.name;
            auto read = UserFeedback::from_json(*json);
            if (c.expected) {
                // The error text is printed so a failing row shows why reading was rejected.
                ASSERT_TRUE(read) << c.name << ": " << read.error();
                EXPECT_EQ(*read, *c.expected) << c.name;
            } else {
                EXPECT_FALSE(read) << c.name;
            }
        }
    }

    TEST(UserFeedbackTest, ValidationTestsConsentFirstThenTheScrubbedMessage)
    {
        // An empty message still yields ConsentDisabled, so consent is checked before the message.
        EXPECT_EQ(validate_feedback_for_send(false, UserFeedback { "", {}, {}, {} }).error(),
            FeedbackSendError::ConsentDisabled);
        // A message of only spaces, a newline and a tab counts as missing.
        EXPECT_EQ(validate_feedback_for_send(true, UserFeedback { " \n\t ", {}, {}, {} }).error(),
            FeedbackSendError::MissingMessage);
        auto valid = validate_feedback_for_send(true,
            UserFeedback { "crash in /home/alice/jams/x.wav", FeedbackCategory::Bug, "QQ==",
                std::string(200, 'a') });
        ASSERT_TRUE(valid);
        // The filesystem path in the message is replaced with "<path>", so the returned record is
        // the scrubbed one, not the input.
        EXPECT_EQ(valid->message, "crash in <path>");
        EXPECT_EQ(valid->category, FeedbackCategory::Bug);
        EXPECT_EQ(valid->screenshot_data, "QQ==");
        // The 200-character association is cut to its first 120 characters, followed by the
        // ellipsis and the "(truncated)" suffix.
        EXPECT_EQ(valid->associated_event_id, std::string(120, 'a') + "\u2026(truncated)");

        // Each error has a stable snake_case text code; the table checks all six enumerators
        // listed here.
        const std::vector<std::pair<FeedbackSendError, std::string>> codes = {
            { FeedbackSendError::ConsentDisabled, "consent_disabled" },
            { FeedbackSendError::TransportNotConfigured, "transport_not_configured" },
            { FeedbackSendError::MissingMessage, "missing_message" },
            { FeedbackSendError::ScreenshotTooLarge, "screenshot_too_large" },
            { FeedbackSendError::InvalidScreenshot, "invalid_screenshot" },
            { FeedbackSendError::SendFailed, "send_failed" },
        };
        for (const auto& [code, text] : codes)
            EXPECT_EQ(feedback_error_code(code), text);
    }

    TEST(UserFeedbackTest, EnvelopeWithoutScreenshotIsThreeLines)
    {
        const UserFeedback feedback { "It broke", FeedbackCategory::Bug, {}, {} };
        auto built = build_feedback_envelope(feedback);
        ASSERT_TRUE(built);
        const std::string& id = built->first;
        // The id depends only on the record's content, so recomputing it from the same feedback
        // gives the same 32-character value.
        EXPECT_EQ(id, compute_feedback_id_hex(feedback));
        EXPECT_EQ(id.size(), 32u);
        // Exactly three newline-terminated lines: the envelope header with the id, the item
        // header, then the payload with category, comments and the same id.
        EXPECT_EQ(built->second,
            "{\"event_id\":\"" + id + "\"}\n{\"type\":\"user_report\"}\n{\"category\":\"bug\","
                "\"comments\":\"It broke\",\"event_id\":\"" + id + "\"}\n");

        // The same message and association give the same id; the association is the payload's
        // event id while the header keeps the feedback id.
        const UserFeedback linked { "It broke", {}, {}, "abc" };
        auto first = build_feedback_envelope(linked);
        auto second = build_feedback_envelope(linked);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->first, second->first);
        // Adding an association and dropping the category changes the id, so those fields take
        // part in computing it.
        EXPECT_NE(first->first, id);
        // With no category set, the payload says "general", and the association replaces the
        // feedback id as the payload's event_id.
        EXPECT_NE(first->second.find("{\"category\":\"general\",\"comments\":\"It broke\","
                                     "\"event_id\":\"abc\"}"),
            std::string::npos);
        EXPECT_TRUE(first->second.starts_with("{\"event_id\":\"" + first->first + "\"}\n"));
    }

    // A case ends one of three ways: decoded bytes, no attachment (bytes and error both nullopt),
    // or a specific error.
    struct ScreenshotCase {
        const char* name;
        std::optional<std::string> text;
        // The decoded bytes, nullopt for no attachment; or the error.
        std::optional<std::string> bytes;
        std::optional<FeedbackSendError> error;
    };

    TEST(UserFeedbackTest, ScreenshotDecodingIsStrictAndBounded)
    {
        const std::string png("\x89PNG\r\n\x1a\n", 8);
        const std::string b64 = base64_encode(png);
        // One buffer exactly at the limit and one a byte over it, both base64-encoded below, to
        // show that the bound applies to the decoded size and includes the limit itself.
        const std::string at_limit(kMaxScreenshotBytes, 'x');
        const std::string over_limit(kMaxScreenshotBytes + 1, 'x');
        const std::vector<ScreenshotCase> cases = {
            { "none", std::nullopt, std::nullopt, std::nullopt },
            { "data url", "data:image/png;base64," + b64, png, std::nullopt },
            { "bare text, blanks around", "  " + b64 + "\n", png, std::nullopt },
            { "another image type", "data:image/jpeg;base64," + b64, png, std::nullopt },
            { "empty text is no screenshot", "", std::nullopt, std::nullopt },
            { "blank text is no screenshot", "   ", std::nullopt, std::nullopt },
            { "empty data url is no screenshot", "data:image/png;base64,", std::nullopt,
                std::nullopt },
            { "line break inside", b64.substr(0, 4) + "\n" + b64.substr(4), std::nullopt,
                FeedbackSendError::InvalidScreenshot },
            { "padding missing", "QQ", std::nullopt, FeedbackSendError::InvalidScreenshot },
            { "spare bits set", "QR==", std::nullopt, FeedbackSendError::InvalidScreenshot },
            { "url-safe alphabet", "-_-_", std::nullopt, FeedbackSendError::InvalidScreenshot },
            { "exactly 5,000,000 bytes", base64_encode(at_limit), at_limit, std::nullopt },
            { "5,000,001 bytes", base64_encode(over_limit), std::nullopt,
                FeedbackSendError::ScreenshotTooLarge },
        };
        for (const auto& c : cases) {
            // Absent, empty and blank text, and a data URL with nothing after the comma, all
            // succeed with no bytes rather than failing.
            auto decoded = decode_feedback_screenshot(c.text);
            if (c.error) {
                ASSERT_FALSE(decoded) << c.name;
                EXPECT_EQ(decoded.error(), *c.error) << c.name;
                continue;
            }
            ASSERT_TRUE(decoded) << c.name;
            EXPECT_EQ(*decoded, c.bytes) << c.name;

            // Each accepted text is also sent through the envelope builder to check that the
            // attachment matches the decoded bytes.
            auto built = build_feedback_envelope(UserFeedback { "m", {}, c.text, {} });
            ASSERT_TRUE(built) << c.name;
            // The attachment header is expected to be image/png even for the jpeg data URL case.
            const std::size_t header = built->second.find("{\"content_type\":\"image/png\"");
            if (!c.bytes) {
                // With no decoded bytes, the envelope must carry no attachment item at all.
                EXPECT_EQ(header, std::string::npos) << c.name;
                continue;
            }
            ASSERT_NE(header, std::string::npos) << c.name;
            const std::string expected_header = "{\"content_type\":\"image/png\",\"filename\":"
                                                "\"screenshot.png\",\"length\":"
                + std::to_string(c.bytes->size()) + ",\"type\":\"attachment\"}\n";
            // The attachment is the last item: its header, whose length is the decoded byte count
            // (8 for the PNG signature), then the raw bytes and a final newline.
            EXPECT_EQ(built->second.substr(header), expected_header + *c.bytes + "\n") << c.name;
        }
    }

} // namespace
} // namespace brx
