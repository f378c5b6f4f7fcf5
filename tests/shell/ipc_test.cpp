/*
 * Tests how the shell reads a message the page posts. One shared engine context evaluates a
 * JavaScript expression, and read_posted_call turns the value into a PostedCall: a token, a
 * command or its error, and an arguments text given only when args_text is asked. parse_call_args
 * then turns that text into JSON. Further tests cover the bounds on command, token and argument
 * length, the repair of lone surrogate escapes, the reply and delivery scripts, the app origin
 * check and the bootstrap script.
 */
#include "core/base64.h"
#include "issues/user_feedback.h"
#include "shell/ipc.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <string>

namespace brx::shell {
namespace {

    // A JavaScript context of its own stands in for the one WebKit hands the posted value in. It
    // lives as long as the process: the engine's teardown runs its own copies of library templates
    // that the sanitizer build instruments, and reports them as faults of ours.
    class PostedMessage : public ::testing::Test {
    protected:
        // The context is made on the first call and never released, so every test shares one and
        // the engine's teardown never runs.
        static JSCContext* context()
        {
            static JSCContext* shared = jsc_context_new();
            return shared;
        }

        PostedCall read(const std::string& expression)
        {
            // The parentheses make an object literal such as "{ cmd: 'x' }" an expression; without
            // them the engine would read the braces as a block. A length of -1 means the text ends
            // at its NUL.
            JSCValue* value = jsc_context_evaluate(context(), ("(" + expression + ")").c_str(), -1);
            PostedCall call = read_posted_call(value);
            // The evaluated value is released here, once it has been read into the PostedCall.
            g_object_unref(value);
            return call;
        }
    };

    TEST_F(PostedMessage, ReadsTheTokenAndTheCommandAndTheArgumentsOnlyWhenAsked)
    {
        struct Case {
            const char* message;
            const char* token;
            const char* cmd; // or the error, when `ok` is false
            bool ok;
            const char* args; // the arguments after parsing, or their error
        };
        // Each string is one character over its bound, wrapped in quotes as a JavaScript literal.
        const std::string long_cmd = "'" + std::string(kMaxCommandLength + 1, 'c') + "'";
        const std::string long_token = "'" + std::string(kMaxTokenLength + 1, 't') + "'";
        const std::string with_long_cmd = "{ cmd: " + long_cmd + " }";
        const std::string with_long_token = "{ token: " + long_token + ", cmd: 'x' }";
        // Per these cases, a missing or non-string token reads as "", and so does a token over its
        // bound, while the call itself still goes through. Missing arguments, null and the text
        // "null" all read as "{}". A command that is absent, empty, not a string or too long is
        // refused with its own text.
        const Case cases[] = {
            { R"({ token: "t", cmd: "start_services", args: "{}" })", "t", "start_services", true,
                "{}" },
            { R"({ token: "t", cmd: "audio_seek", args: '{"positionSeconds":2}' })", "t",
                "audio_seek", true, R"({"positionSeconds":2})" },
            { R"({ cmd: "check_migration" })", "", "check_migration", true, "{}" },
            { R"({ cmd: "check_migration", args: null })", "", "check_migration", true, "{}" },
            { R"({ cmd: "check_migration", args: "null" })", "", "check_migration", true, "{}" },
            { R"({ token: 7, cmd: "x", args: "{}" })", "", "x", true, "{}" },
            { with_long_token.c_str(), "", "x", true, "{}" },
            { R"({ args: "{}" })", "", "missing field `cmd`", false, "" },
            { R"({ cmd: "" })", "", "an IPC message needs a command", false, "" },
            { R"({ cmd: 5 })", "", "invalid type for `cmd`: expected a string", false, "" },
            { with_long_cmd.c_str(), "", "the command is longer than 256 characters", false, "" },
            { R"("start_services")", "", "an IPC message must be a JSON object", false, "" },
            { R"([1, 2])", "", "an IPC message must be a JSON object", false, "" },
            { R"({ cmd: "x", args: "[1]" })", "", "x", true,
                "invalid type for `args`: expected an object" },
            { R"({ cmd: "x", args: "{\"a\":1} x" })", "", "x", true, "trailing" },
            // Arguments that are not their JSON text (an object posted past the page's bridge).
            { R"({ cmd: "x", args: { a: 1 } })", "", "x", true,
                "invalid type for `args`: expected the arguments' JSON text" },
        };
        // A refused command is checked by its error text alone. Otherwise the arguments text is
        // asked for separately and then parsed. A failure at either step is matched by a part of
        // its error, such as "trailing" for `{"a":1} x`.
        for (const auto& c : cases) {
            PostedCall call = read(c.message);
            EXPECT_EQ(call.token, c.token) << c.message;
            ASSERT_EQ(call.cmd.has_value(), c.ok) << c.message;
            if (!c.ok) {
                EXPECT_EQ(call.cmd.error(), c.cmd) << c.message;
                continue;
            }
            EXPECT_EQ(*call.cmd, c.cmd);
            auto text = call.args_text();
            auto args = text ? parse_call_args(*text) : Result<Json>(fail(text.error()));
            if (args)
                EXPECT_EQ(to_json_compact(*args), c.args) << c.message;
            else
                EXPECT_NE(args.error().find(c.args), std::string::npos)
                    << c.message << ": " << args.error();
        }
    }

    TEST_F(PostedMessage, ACommandWithALoneSurrogateIsAnsweredWithValidJson)
    {
        // The token and the command each end in a lone surrogate. The error reply built from the
        // command must still parse as JSON with "ok" false.
        PostedCall call = read(R"({ token: "\ud800", cmd: "x\ud83d" })");
        ASSERT_TRUE(call.cmd);
        auto reply = parse_json(to_json_compact(ipc_error_reply(not_allowed_text(*call.cmd))));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["ok"], false);
    }

    TEST_F(PostedMessage, ArgumentsOverTheBoundAreRefusedBeforeTheyAreConverted)
    {
        // The arguments text is a JSON string of bound − 2 x's plus its two quotes. With a bound
        // of N that is (N − 2) + 2 = N characters, exactly at the bound.
        const std::string fits = "'\"" + std::string(kMaxCallArgsLength - 2, 'x') + "\"'";
        PostedCall call = read("{ cmd: 'log_browser_event', args: " + fits + " }");
        auto text = call.args_text();
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(text->size(), kMaxCallArgsLength);

        // Here the engine builds N − 1 x's plus two quotes, N + 1 characters, so the text is
        // refused with the bound's message.
        call = read("{ cmd: 'log_browser_event', args: '\"' + 'x'.repeat("
            + std::to_string(kMaxCallArgsLength - 1) + ") + '\"' }");
        text = call.args_text();
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(),
            "the arguments of command log_browser_event are too large: more than "
                + std::to_string(kMaxCallArgsLength) + " characters of JSON");
    }

    // The feedback call as the page's bridge writes it (JSON.stringify in the engine), read as
    // the shell reads it: a real screenshot of the largest size the page and the shell allow
    // passes with its bytes intact, and so does the call with every field at its largest and
    // every character of its texts escaped; one character more is refused with the bound's text.
    TEST_F(PostedMessage, TheLargestFeedbackCallPassesAndOneCharacterMoreIsRefused)
    {
        // The bytes come from an xorshift generator (shifts 13, 17, 5) that keeps the top byte of
        // each state. This makes the screenshot varied and the same on every run.
        std::string screenshot(kMaxScreenshotBytes, '\0');
        std::uint32_t seed = 2463534242u;
        for (char& byte : screenshot) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            byte = static_cast<char>(seed >> 24);
        }
        // The Base64 text goes straight into a JavaScript string literal; its alphabet holds no
        // quote or backslash.
        const std::string base64 = base64_encode(screenshot);
        struct Case {
            const char* name;
            std::string message; // JavaScript expressions
            std::string media_type;
            std::string event_id;
            bool passes;
            bool at_bound; // the call is exactly as long as the bound
        };
        const std::string longest_message
            = "'\\u0001'.repeat(" + std::to_string(kMaxFeedbackMessageSentChars) + ")";
        const std::string longest_id
            = "'\\u0001'.repeat(" + std::to_string(kMaxFeedbackEventIdChars) + ")";
        // The media type is 127 + 1 + 127 = 255 characters.
        const std::string longest_type = "'t'.repeat(127) + '/' + 's'.repeat(127)";
        // The third case adds one plain 'x' to the second. The second is exactly at the bound, so
        // the third gives N + 1 characters and must be refused.
        const Case cases[] = {
            { "a screenshot of the largest size", "'The mixer froze.'", "'image/png'",
                "'0123456789abcdef0123456789abcdef'", true, false },
            { "every field at its largest", longest_message, longest_type, longest_id, true, true },
            { "one character more", longest_message + " + 'x'", longest_type, longest_id, false,
                false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The arguments are JSON.stringify of the feedback object, as the page's bridge writes
            // them, so args is posted as text.
            PostedCall call = read("{ cmd: 'send_user_feedback', args: JSON.stringify({ feedback: {"
                                   " message: "
                + c.message + ", screenshot_data: 'data:' + " + c.media_type + " + ';base64,"
                + base64 + "', associated_event_id: " + c.event_id
                + ", category: 'general' } }) }");
            auto text = call.args_text();
            if (!c.passes) {
                ASSERT_FALSE(text);
                EXPECT_EQ(text.error(),
                    "the arguments of command send_user_feedback are too large: more than "
                        + std::to_string(kMaxCallArgsLength) + " characters of JSON");
                continue;
            }
            ASSERT_TRUE(text) << text.error();
            // Only the case with every field at its largest may reach the bound exactly; the
            // screenshot case must stay below it.
            EXPECT_EQ(text->size() == kMaxCallArgsLength, c.at_bound) << text->size();
            auto args = parse_call_args(std::move(*text));
            ASSERT_TRUE(args) << args.error();
            auto feedback = UserFeedback::from_json((*args)["feedback"]);
            ASSERT_TRUE(feedback) << feedback.error();
            // The decoding is checked twice: first that it succeeded, then that a screenshot was
            // present. Only then are the bytes compared with the original.
            auto decoded = decode_feedback_screenshot(feedback->screenshot_data);
            ASSERT_TRUE(decoded);
            ASSERT_TRUE(decoded->has_value());
            EXPECT_TRUE(**decoded == screenshot);
        }
    }

    TEST(IpcArgumentsTest, UnpairedSurrogatesAreReadAsReplacementCharacters)
    {
        struct Case {
            const char* text;
            const char* repaired;
        };
        const Case cases[] = {
            { R"({"m":"cut \ud83d"})", R"({"m":"cut \ufffd"})" },
            { R"({"m":"\ud83d\ude00 whole"})", R"({"m":"\ud83d\ude00 whole"})" },
            { R"({"m":"\uD83D\uDE00"})", R"({"m":"\uD83D\uDE00"})" },
            { R"({"m":"\ude00 low first"})", R"({"m":"\ufffd low first"})" },
            { R"({"m":"\ud83d\ud83d\ude00"})", R"({"m":"\ufffd\ud83d\ude00"})" },
            { R"({"m":"\ud83d\u0041"})", R"({"m":"\ufffd\u0041"})" },
            { R"({"m":"\ud83d\n"})", R"({"m":"\ufffd\n"})" },
            { R"({"\udbff":1})", R"({"\ufffd":1})" },
            // An escaped backslash followed by "ud83d" is text, not an escape.
            { R"({"m":"\\ud83d"})", R"({"m":"\\ud83d"})" },
            { R"({"m":"\"\ud83d"})", R"({"m":"\"\ufffd"})" },
            // Cut short or not JSON: left for the reader to refuse.
            { R"({"m":"\ud8)", R"({"m":"\ud8)" },
            { R"({"m":"\ud83d)", R"({"m":"\ufffd)" },
            { R"(\ud83d)", R"(\ud83d)" },
        };
        // The text is repaired in place.
        for (const auto& c : cases) {
            std::string text = c.text;
            replace_unpaired_surrogate_escapes(text);
            EXPECT_EQ(text, c.repaired) << c.text;
        }
        // parse_call_args accepts the lone surrogate and yields U+FFFD, whose UTF-8 bytes are EF
        // BF BD.
        auto args = parse_call_args(R"({"level":"info","message":"a cut emoji \ud83d"})");
        ASSERT_TRUE(args) << args.error();
        EXPECT_EQ((*args)["message"], "a cut emoji \xEF\xBF\xBD");
        // The strict reader itself still refuses a lone surrogate in any other document.
        EXPECT_FALSE(parse_json(R"({"m":"\ud83d"})"));
    }

    TEST(IpcMessageTest, RepliesAndDeliveryScriptsEmbedJsonAsLiterals)
    {
        // A reply is an object with "ok" and then "value" or "error".
        EXPECT_EQ(to_json_compact(ipc_ok_reply(Json(nullptr))), R"({"ok":true,"value":null})");
        EXPECT_EQ(to_json_compact(ipc_error_reply("Services not running")),
            R"({"ok":false,"error":"Services not running"})");
        // Each delivery script calls deliver only if window.__BRX_IPC__ exists, and passes a
        // "kind" of "event" or "channel" with the payload.
        EXPECT_EQ(event_delivery_script("brivanta://open-help", Json(nullptr)),
            R"(window.__BRX_IPC__&&window.__BRX_IPC__.deliver({"kind":"event","event":"brivanta://open-help","payload":null});)");
        EXPECT_EQ(channel_delivery_script(7, Json { { "chunk", 10 } }),
            R"(window.__BRX_IPC__&&window.__BRX_IPC__.deliver({"kind":"channel","id":7,"payload":{"chunk":10}});)");
        // A payload cannot break out of the literal: quotes are escaped by JSON, and the two line
        // separators that JSON allows raw are escaped for JavaScript.
        std::string hostile = "\");alert(1);(\"\xE2\x80\xA8</script>";
        std::string script = event_delivery_script("x", Json(hostile));
        EXPECT_NE(script.find(R"(\");alert(1);(\")"), std::string::npos);
        EXPECT_NE(script.find("\\u2028"), std::string::npos);
        EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
    }

    TEST(IpcOriginTest, OnlyTheAppOriginCounts)
    {
        struct Case {
            const char* uri;
            bool app;
        };
        // Per these cases, the host must be exactly "app", ended by the end of the text, "/" or
        // "?". Names that only begin with "app", and other schemes, do not count.
        const Case cases[] = {
            { "brx://app", true },
            { "brx://app/", true },
            { "brx://app/index.html", true },
            { "brx://app?x=1", true },
            { "brx://application/", false },
            { "brx://app.evil/", false },
            { "brx://apps", false },
            { "http://127.0.0.1:3001/", false },
            { "about:blank", false },
        };
        for (const auto& c : cases)
            EXPECT_EQ(is_app_origin_uri(c.uri), c.app) << c.uri;
    }

    TEST(IpcBootstrapTest, CarriesTheTokenAndGuardsTheTopFrame)
    {
        // These are substring checks: the token appears as a JSON string, along with the top-frame
        // guard, the brx: protocol guard and the bridge's property name.
        std::string script = bridge_bootstrap_script("0123abcd");
        EXPECT_NE(script.find("\"0123abcd\""), std::string::npos);
        EXPECT_NE(script.find("window.top !== window"), std::string::npos);
        EXPECT_NE(script.find("location.protocol !== \"brx:\""), std::string::npos);
        EXPECT_NE(script.find("\"__BRX_IPC__\""), std::string::npos);
    }

} // namespace
} // namespace brx::shell
