#include "shell/ipc.h"

namespace brx::shell {

Result<IpcCall> parse_ipc_call(const Json& message)
{
    if (!message.is_object())
        return fail("an IPC message must be a JSON object");
    IpcCall call;
    TRY_ASSIGN(call.cmd, json_field::string(message, "cmd"));
    if (call.cmd.empty())
        return fail("an IPC message needs a command");
    auto token = message.find("token");
    if (token != message.end() && token->is_string())
        call.token = token->get<std::string>();
    auto args = message.find("args");
    if (args != message.end() && !args->is_null()) {
        if (!args->is_object())
            return fail("invalid type for `args`: expected an object");
        call.args = *args;
    }
    return call;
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
        std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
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
  function invoke(cmd, args) {
    var message = { token: token, cmd: String(cmd), args: args == null ? {} : args };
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
    auto replace = [&](std::string_view what, std::string_view with) {
        auto at = script.find(what);
        script.replace(at, what.size(), with);
    };
    replace("@TOKEN@", token);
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

} // namespace brx::shell
