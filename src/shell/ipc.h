// IPC between the page in the window and the shell.
//
// Wire protocol (the page-interface library in page/ speaks exactly this):
//
// Origin. The page is served by the shell's own URI scheme "brx" under the origin "brx://app"
// ("brx://app/index.html"). Only a top-level document of that origin can reach the shell.
//
// Bridge object. Before any page script runs, the shell injects into the TOP frame of an app-origin
// document (never into frames) a frozen object `window.__BRX_IPC__` with:
//     invoke(cmd, args) -> Promise   resolves with the command's JSON answer, rejects with the
//                                    shell's error text (a plain string, unchanged)
//     setSink(fn)                    fn(message) receives every event / channel message; messages
//                                    that arrive before a sink is set are queued (up to 256) and
//                                    handed over when setSink is called
//     deliver(message)               used by the shell to push a message (see below)
// The object holds a per-load random token that it adds to every call; the shell refuses a call
// without the current token. A web page inside a frame cannot read the token (it is another
// origin), so it cannot forge a call even though WebKit exposes the message handler to all frames.
//
// Call. `invoke` posts to the script message handler named "brx" (registered with replies):
//     {"token": "<hex>", "cmd": "<command key>", "args": "<the arguments as JSON text>"}
// The arguments are always a JSON object (absent -> {}), sent as their JSON text so that the shell
// can check the token and the size before it converts anything: arguments longer than
// `kMaxCallArgsLength` characters are refused ("the arguments of command <cmd> are too large:
// ..."), in the page before they are posted and again in the shell. A string cut inside a
// surrogate pair arrives as a lone "\udXXX" escape and is read as U+FFFD. Keys of application
// commands are camelCase ("positionSeconds", "deviceName"). A channel is passed as an argument
// value of the form
//     {"__brxChannel": <positive integer chosen by the page>}
// Reply (the postMessage promise resolves with this envelope as JSON text; `invoke` parses and
// unwraps it):
//     {"ok": true,  "value": <JSON answer, null for none>}
//     {"ok": false, "error": "<error text>"}
// A call that is not granted to the window (an unknown name included) or that does not come from
// the app's top-level page with the current token answers {"ok": false, "error": "command <cmd> not
// allowed"}; a granted name that no handler serves in this build answers "command <cmd> not found".
// Argument errors name the command and the key: "invalid args `positionSeconds` for command
// `audio_seek`: invalid type: string \"12\", expected f64".
//
// Messages from the shell. The shell evaluates, in the top frame only,
//     window.__BRX_IPC__.deliver(<message>)
// with one of
//     {"kind": "event",   "event": "<name>", "payload": <JSON>}
//     {"kind": "channel", "id": <channel id>, "payload": <JSON>}
// Events are broadcast to the window; the page-interface library filters by its listeners.
// Channel messages of one call arrive in the order the shell sent them.
//
// Command keys. Application commands by their own name ("start_services"). Framework commands as
// "plugin:<facility>|<command>":
//   plugin:event|listen {event} -> listener id (number)      plugin:event|unlisten {event, eventId}
//   plugin:event|emit {event, payload}                       plugin:event|emit_to {target, event,
//   payload} plugin:window|inner_size, outer_size -> {width, height} in physical pixels
//   plugin:window|inner_position, outer_position -> {x, y} physical
//   plugin:window|scale_factor -> number
//   plugin:window|is_maximized, is_minimized, is_fullscreen, is_focused, is_decorated,
//       is_resizable, is_visible, is_maximizable, is_minimizable, is_closable, is_enabled,
//       is_always_on_top -> boolean;  plugin:window|title -> string;  plugin:window|theme ->
//       "light"
//   plugin:window|set_resizable {value: bool}
//   plugin:window|set_min_size {value: {width, height} | null}   logical pixels
//   plugin:window|set_size {value: {width, height}}              logical pixels
//   plugin:window|center, plugin:window|maximize
//   plugin:app|version, name, identifier, framework_version -> string
//   plugin:opener|open_url {url}, plugin:opener|reveal_item_in_dir {path}
//   plugin:dialog|message {message, title?, kind?: "info"|"warning"|"error"} -> null once closed
//   plugin:updater|check {timeout?} -> null, or {rid, currentVersion, version, date, body, rawJson}
//   plugin:updater|download {rid, onEvent: channel, timeout?}, plugin:updater|install {rid},
//   plugin:updater|download_and_install {rid, onEvent: channel, timeout?} -> null once done;
//       progress on the channel: {event: "Started", data: {contentLength}}, {event: "Progress",
//       data: {chunkLength}}, {event: "Finished"} (src/shell/updater/facility.h)
//   plugin:resources|close {rid}
// Window event: "window://resized" with {width, height} (physical pixels) on every size change.
#pragma once

#include "core/json.h"
#include "issues/user_feedback.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _JSCValue JSCValue;

namespace brx::shell {

inline constexpr std::string_view kAppScheme = "brx";
inline constexpr std::string_view kAppOrigin = "brx://app";
inline constexpr std::string_view kAppIndexUrl = "brx://app/index.html";
inline constexpr std::string_view kMessageHandlerName = "brx";
inline constexpr std::string_view kBridgeObjectName = "__BRX_IPC__";
inline constexpr std::string_view kChannelMarker = "__brxChannel";
inline constexpr std::string_view kWindowResizedEvent = "window://resized";

// Where a call came from, as the access check sees it.
enum class CallOrigin {
    AppTopLevel, // the app's own page, top frame, current token
    Remote, // anything else: a frame, another origin, a stale or missing token
};

namespace call_size {
    // JSON.stringify writes one UTF-16 code unit as at most six characters ("\u001f", a lone
    // surrogate as "\udc00").
    inline constexpr std::size_t kMaxEscapedCharsPerUnit = 6;
    // Base64 of `bytes` bytes, padded.
    constexpr std::size_t base64_length(std::size_t bytes)
    {
        return (bytes + 2) / 3 * 4;
    }
    // A data URL's head, "data:<type>/<subtype>;base64,", with a type and subtype of the longest
    // names media types may have (127 characters each); they are plain ASCII, written as is.
    inline constexpr std::size_t kMaxDataUrlHeadLength
        = std::string_view("data:/;base64,").size() + 2 * 127;
    // The feedback call with every field empty: its keys, quotes and braces.
    inline constexpr std::string_view kFeedbackCallSkeleton = R"({"feedback":{"message":"",)"
                                                              R"("screenshot_data":"",)"
                                                              R"("associated_event_id":"",)"
                                                              R"("category":"general"}})";
    // The largest call a command takes: the feedback with the longest message, every character
    // of it escaped, and the largest screenshot as a data URL. Console lines are cut by the page
    // before they are sent, and every other call is a few kilobytes.
    inline constexpr std::size_t kLargestFeedbackCall = kFeedbackCallSkeleton.size()
        + kMaxEscapedCharsPerUnit * (kMaxFeedbackMessageSentChars + kMaxFeedbackEventIdChars)
        + kMaxDataUrlHeadLength + base64_length(kMaxScreenshotBytes);
} // namespace call_size

// The most characters (UTF-16 code units) of JSON text a call's arguments may take: exactly the
// largest call a command takes, so that every such call passes and anything larger (a web UI
// that has the page relay more than any command reads) is refused before the shell converts and
// parses it on the window's thread.
inline constexpr std::size_t kMaxCallArgsLength = call_size::kLargestFeedbackCall;
// The longest command key and token a message may carry; longer ones are not read.
inline constexpr std::size_t kMaxCommandLength = 256;
inline constexpr std::size_t kMaxTokenLength = 128;

// A call as posted, read off the posted value: the token and the command key, which are short,
// and a reader of the arguments' JSON text, which is called only once the call is allowed.
struct PostedCall {
    std::string token; // empty when missing, not a text or too long
    Result<std::string> cmd = fail("missing field `cmd`");
    // "null" when the message has no arguments; refuses text longer than kMaxCallArgsLength.
    std::function<Result<std::string>()> args_text;
};

// Reads a posted message without converting its arguments. Main thread; the arguments' reader
// holds the value and may be called later on the main thread.
PostedCall read_posted_call(JSCValue* message);

// A decoded call from the page.
struct IpcCall {
    std::string cmd;
    Json args = Json::object();
    std::string token;
};

// The arguments of a call from their JSON text: unpaired surrogate escapes become U+FFFD, then
// the strict reader parses the text once; null stands for no arguments. Errors name what is wrong
// ("invalid type for `args`: expected an object").
Result<Json> parse_call_args(std::string text);

// Rewrites every "\uD800".."\uDFFF" escape in the strings of a JSON text that is not one half of a
// high-low pair to "\ufffd", in place (the escapes have the same length). Text that is not JSON
// is left for the reader to refuse.
void replace_unpaired_surrogate_escapes(std::string& json_text);

// The reply envelopes.
Json ipc_ok_reply(Json value);
Json ipc_error_reply(std::string_view error);

// The script that `window.__BRX_IPC__.deliver(...)` is invoked with for an event or a channel
// message; the JSON is embedded as a literal, so no page text is ever evaluated as code.
std::string event_delivery_script(std::string_view event, const Json& payload);
std::string channel_delivery_script(std::uint32_t id, const Json& payload);

// The document-start script that defines the bridge object with the given token.
std::string bridge_bootstrap_script(std::string_view token);

// True when `uri` is a document of the app origin ("brx://app" or "brx://app/...").
bool is_app_origin_uri(std::string_view uri);

// Error texts of refused calls.
std::string not_allowed_text(std::string_view cmd);
std::string not_found_text(std::string_view cmd);
std::string args_too_large_text(std::string_view cmd);

} // namespace brx::shell
