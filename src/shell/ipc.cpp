/*
 * Reads calls posted by the page and builds what goes back to it. read_posted_call takes the token
 * and command from the posted JavaScript object, measuring each string's UTF-16 length before
 * converting it, and defers the arguments to a closure. parse_call_args then rewrites lone
 * surrogate escapes and parses that text. Answers are wrapped in ok or error envelopes. Messages
 * from the shell become scripts that call the bridge object's deliver with the JSON embedded as a
 * literal. bridge_bootstrap_script fills the page-side script with the token, and with the same
 * length limit and error text the shell enforces, so both sides refuse at the same size.
 */
#include "shell/ipc.h"

#include <jsc/jsc.h>
#include <memory>
#include <optional>

namespace brx::shell {

namespace {

    // The length of a JavaScript string in UTF-16 code units, measured without converting it;
    // nullopt when the value is not a string.
    std::optional<std::size_t> string_length(JSCValue* value)
    {
        if (!value || !jsc_value_is_string(value))
            return std::nullopt;
        // The length is read by calling a JavaScript function, so it counts UTF-16 units as the
        // page does and no UTF-8 copy is made. The function is evaluated anew on each call and
        // released before returning.
        JSCValue* measure = jsc_context_evaluate(
            jsc_value_get_context(value), "(function (s) { return s.length; })", -1);
        JSCValue* length = jsc_value_function_call(measure, JSC_TYPE_VALUE, value, G_TYPE_NONE);
        std::optional<std::size_t> result;
        // Only a numeric result gives a length; anything else leaves nullopt.
        if (length && jsc_value_is_number(length))
            result = static_cast<std::size_t>(jsc_value_to_double(length));
        if (length)
            g_object_unref(length);
        g_object_unref(measure);
        return result;
    }

    std::string utf8_of(JSCValue* value)
    {
        char* text = jsc_value_to_string(value);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }

    // A property of the message, or null when the message has none.
    JSCValue* property(JSCValue* message, const char* name)
    {
        // Both undefined and null count as absent, so {"cmd": null} reads the same as a message
        // without "cmd".
        JSCValue* value = jsc_value_object_get_property(message, name);
        if (value && (jsc_value_is_undefined(value) || jsc_value_is_null(value))) {
            g_object_unref(value);
            return nullptr;
        }
        return value;
    }

    bool is_high_surrogate(unsigned unit)
    {
        return unit >= 0xD800 && unit <= 0xDBFF;
    }
    bool is_low_surrogate(unsigned unit)
    {
        return unit >= 0xDC00 && unit <= 0xDFFF;
    }

    // The code unit of the four hex digits at `at`, or nullopt.
    std::optional<unsigned> hex_unit(const std::string& text, std::size_t at)
    {
        // Needs four characters left after `at`. Example: "00e9" builds 0, 0, 0xe, 0xe9, giving
        // 0x00E9; any non-hex digit gives nullopt.
        if (at + 4 > text.size())
            return std::nullopt;
        unsigned unit = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            unit <<= 4;
            if (c >= '0' && c <= '9')
                unit |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                unit |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                unit |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return unit;
    }

} // namespace

PostedCall read_posted_call(JSCValue* message)
{
    PostedCall call;
    // Arrays are objects in JavaScript, so they are excluded explicitly.
    if (!message || !jsc_value_is_object(message) || jsc_value_is_array(message)) {
        call.cmd = fail("an IPC message must be a JSON object");
        return call;
    }
    if (JSCValue* token = property(message, "token")) {
        // A token that is not a string or is longer than the limit leaves the token empty, and an
        // empty token never equals the 32-digit current token.
        if (auto length = string_length(token); length && *length <= kMaxTokenLength)
            call.token = utf8_of(token);
        g_object_unref(token);
    }
    // When "cmd" is absent, cmd keeps its default error "missing field `cmd`".
    if (JSCValue* cmd = property(message, "cmd")) {
        auto length = string_length(cmd);
        if (!length)
            call.cmd = fail("invalid type for `cmd`: expected a string");
        else if (*length == 0)
            call.cmd = fail("an IPC message needs a command");
        else if (*length > kMaxCommandLength)
            call.cmd = fail(
                "the command is longer than " + std::to_string(kMaxCommandLength) + " characters");
        else
            call.cmd = utf8_of(cmd);
        g_object_unref(cmd);
    }
    // A copy for the closure's error text; it stays empty when the command itself failed.
    std::string cmd = call.cmd ? *call.cmd : std::string();
    // A shared_ptr with a releasing deleter makes the closure copyable, as std::function requires;
    // the value is unreffed once the last copy goes, and an absent "args" stays null.
    std::shared_ptr<JSCValue> args(property(message, "args"), [](JSCValue* value) {
        if (value)
            g_object_unref(value);
    });
    call.args_text = [args, cmd]() -> Result<std::string> {
        if (!args)
            return std::string("null");
        auto length = string_length(args.get());
        if (!length)
            return fail("invalid type for `args`: expected the arguments' JSON text");
        if (*length > kMaxCallArgsLength)
            return fail(args_too_large_text(cmd));
        return utf8_of(args.get());
    };
    return call;
}

void replace_unpaired_surrogate_escapes(std::string& text)
{
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\' || i + 1 >= text.size())
            continue;
        if (text[i + 1] != 'u') {
            ++i; // a two-character escape, "\\" included
            continue;
        }
        const auto unit = hex_unit(text, i + 2);
        if (!unit) {
            ++i;
            continue;
        }
        // i + 7 < size keeps text[i + 7] in range; hex_unit checks that the low half's four digits
        // are there.
        if (is_high_surrogate(*unit) && i + 7 < text.size() && text[i + 6] == '\\'
            && text[i + 7] == 'u') {
            if (auto next = hex_unit(text, i + 8); next && is_low_surrogate(*next)) {
                i += 11; // the whole pair
                continue;
            }
        }
        // The replacement has the same length, so every index after it stays valid.
        if (is_high_surrogate(*unit) || is_low_surrogate(*unit))
            text.replace(i + 2, 4, "fffd");
        i += 5;
    }
}

Result<Json> parse_call_args(std::string text)
{
    replace_unpaired_surrogate_escapes(text);
    TRY_ASSIGN(Json args, parse_json(text));
    // No arguments, or "null" sent as text, become an empty object.
    if (args.is_null())
        return Json::object();
    if (!args.is_object())
        return fail("invalid type for `args`: expected an object");
    return args;
}

Json ipc_ok_reply(Json value)
{
    Json reply = Json::object();
    reply["ok"] = true;
    reply["value"] = std::move(value);
    return reply;
}

Json ipc_error_reply(std::string_view error)
{
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = std::string(error);
    return reply;
}

namespace {

    // JSON is not quite JavaScript: U+2028 and U+2029 are legal in JSON strings but end a line in
    // older JavaScript parsers, so they are escaped before the text is embedded in a script.
    std::string js_literal(const Json& value)
    {
        // The replace error handler makes invalid UTF-8 in strings come out as U+FFFD instead of
        // failing the dump.
        std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            // U+2028 and U+2029 are three UTF-8 bytes each. Each becomes a six-character escape,
            // and i += 2 skips the rest of the sequence.
            if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2
                && static_cast<unsigned char>(text[i + 1]) == 0x80
                && (static_cast<unsigned char>(text[i + 2]) == 0xA8
                    || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
                continue;
            }
            out += text[i];
        }
        return out;
    }

    std::string delivery(const Json& message)
    {
        // The "&&" guard makes the script do nothing in a document where the bridge object was
        // never defined, instead of throwing.
        return "window." + std::string(kBridgeObjectName) + "&&window."
            + std::string(kBridgeObjectName) + ".deliver(" + js_literal(message) + ");";
    }

} // namespace

std::string event_delivery_script(std::string_view event, const Json& payload)
{
    Json message = Json::object();
    message["kind"] = "event";
    message["event"] = std::string(event);
    message["payload"] = payload;
    return delivery(message);
}

std::string channel_delivery_script(std::uint32_t id, const Json& payload)
{
    Json message = Json::object();
    message["kind"] = "channel";
    message["id"] = id;
    message["payload"] = payload;
    return delivery(message);
}

std::string bridge_bootstrap_script(std::string_view token)
{
    // Runs at document start in the top frame only. The location check keeps the token out of any
    // top-level document that is not the app's own page.
    std::string script = R"JS((function () {
  if (location.protocol !== "brx:" || location.host !== "app" || window.top !== window) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brx;
  if (!handler) return;
  var token = "@TOKEN@";
  var sink = null;
  var queue = [];
  var post = handler.postMessage.bind(handler);
  var maxArgs = @MAX_ARGS@;
  var tooLarge = @TOO_LARGE@;
  function invoke(cmd, args) {
    var name = String(cmd);
    var text;
    try {
      text = JSON.stringify(args == null ? {} : args);
    } catch (e) {
      return Promise.reject("invalid IPC message: " + (e && e.message ? e.message : String(e)));
    }
    if (typeof text !== "string") text = "null";
    if (text.length > maxArgs) return Promise.reject(tooLarge.split("@CMD@").join(name));
    var message = { token: token, cmd: name, args: text };
    return post(message).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  function deliver(message) {
    if (sink) { try { sink(message); } catch (e) { console.error(e); } return; }
    if (queue.length < 256) queue.push(message);
  }
  function setSink(fn) {
    sink = typeof fn === "function" ? fn : null;
    if (!sink) return;
    var pending = queue; queue = [];
    pending.forEach(deliver);
  }
  Object.defineProperty(window, "@NAME@", {
    value: Object.freeze({ invoke: invoke, deliver: deliver, setSink: setSink }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
    // Replaces only the first occurrence of each placeholder; the "@CMD@" left in the too-large
    // text is filled in later by the page script's split and join, for each call.
    auto replace = [&](std::string_view what, std::string_view with) {
        auto at = script.find(what);
        script.replace(at, what.size(), with);
    };
    replace("@TOKEN@", token);
    replace("@MAX_ARGS@", std::to_string(kMaxCallArgsLength));
    // Dumped as JSON, so the text lands in the script as a quoted string literal.
    replace("@TOO_LARGE@", Json(args_too_large_text("@CMD@")).dump());
    replace("@NAME@", kBridgeObjectName);
    return script;
}

bool is_app_origin_uri(std::string_view uri)
{
    if (uri.substr(0, kAppOrigin.size()) != kAppOrigin)
        return false;
    if (uri.size() == kAppOrigin.size())
        return true;
    char next = uri[kAppOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

std::string not_allowed_text(std::string_view cmd)
{
    return "command " + std::string(cmd) + " not allowed";
}
std::string not_found_text(std::string_view cmd)
{
    return "command " + std::string(cmd) + " not found";
}
std::string args_too_large_text(std::string_view cmd)
{
    return "the arguments of command " + std::string(cmd) + " are too large: more than "
        + std::to_string(kMaxCallArgsLength) + " characters of JSON";
}

} // namespace brx::shell
