#include "shell/ipc.h"

#include <gtest/gtest.h>

namespace brx::shell {
namespace {

    TEST(IpcMessageTest, ParsesCallsAndRejectsMalformedOnes)
    {
        struct Case {
            const char* text;
            bool ok;
            const char* cmd;
            const char* error;
        };
        const Case cases[] = {
            { R"({"token":"t","cmd":"start_services","args":{}})", true, "start_services", "" },
            { R"({"token":"t","cmd":"audio_seek","args":{"positionSeconds":2}})", true,
                "audio_seek", "" },
            { R"({"cmd":"check_migration"})", true, "check_migration", "" },
            { R"({"cmd":"check_migration","args":null})", true, "check_migration", "" },
            { R"({"args":{}})", false, "", "missing field `cmd`" },
            { R"({"cmd":""})", false, "", "an IPC message needs a command" },
            { R"({"cmd":"x","args":[1]})", false, "",
                "invalid type for `args`: expected an object" },
            { R"("start_services")", false, "", "an IPC message must be a JSON object" },
        };
        for (const auto& c : cases) {
            auto json = parse_json(c.text);
            ASSERT_TRUE(json) << c.text;
            auto call = parse_ipc_call(*json);
            ASSERT_EQ(call.has_value(), c.ok) << c.text;
            if (c.ok) {
                EXPECT_EQ(call->cmd, c.cmd);
                EXPECT_TRUE(call->args.is_object());
            } else {
                EXPECT_EQ(call.error(), c.error);
            }
        }
    }

    TEST(IpcMessageTest, RepliesAndDeliveryScriptsEmbedJsonAsLiterals)
    {
        EXPECT_EQ(to_json_compact(ipc_ok_reply(Json(nullptr))), R"({"ok":true,"value":null})");
        EXPECT_EQ(to_json_compact(ipc_error_reply("Services not running")),
            R"({"ok":false,"error":"Services not running"})");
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
        std::string script = bridge_bootstrap_script("0123abcd");
        EXPECT_NE(script.find("\"0123abcd\""), std::string::npos);
        EXPECT_NE(script.find("window.top !== window"), std::string::npos);
        EXPECT_NE(script.find("location.protocol !== \"brx:\""), std::string::npos);
        EXPECT_NE(script.find("\"__BRX_IPC__\""), std::string::npos);
    }

} // namespace
} // namespace brx::shell
