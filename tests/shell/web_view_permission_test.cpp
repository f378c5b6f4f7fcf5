// The window's web view under a real X server (run_with_xvfb.sh) with WebKit's stand-in capture
// devices: the embedded page, a stand-in web UI in a frame made as the page makes it (sandbox
// and permissions alike), and the permission question answered by pressing its buttons.
#include "core/json.h"
#include "gui_loop.h"
#include "shell/app_context.h"
#include "shell/ipc.h"
#include "shell/web_view.h"
#include "support/loopback_server.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace brx::shell {
namespace {

    using gui_test::run_until;

    // Asks for a device when the page posts {capture: kind} or when the user clicks anywhere in
    // it (capturing the screen needs a click), and reports the outcome; after {arm:
    // "pointer-lock"} a click asks to lock the pointer instead. Holds a frame of another loopback
    // origin that it grants nothing.
    std::string web_ui_page(const std::string& other_origin)
    {
        return R"(<!doctype html><html><body style="margin:0">
<button id="share" style="position:fixed;inset:0;width:100%;height:100%">Share screen</button>
<script>
async function capture(kind) {
  const out = { kind: kind };
  try {
    const devices = navigator.mediaDevices;
    const stream = kind === "display" ? await devices.getDisplayMedia({ video: true })
      : kind === "camera" ? await devices.getUserMedia({ video: true })
      : await devices.getUserMedia({ audio: true });
    out.ok = true;
    out.tracks = stream.getTracks().map(t => t.kind);
    stream.getTracks().forEach(t => t.stop());
  } catch (e) { out.ok = false; out.error = e.name; }
  fetch("/media", { method: "POST", body: JSON.stringify(out) });
}
let armed = "display";
document.getElementById("share").addEventListener("click", () => {
  if (armed !== "pointer-lock") return capture("display");
  const report = () => fetch("/media", { method: "POST", body: JSON.stringify(
    { kind: "pointer-lock", ok: document.pointerLockElement !== null }) });
  document.addEventListener("pointerlockchange", report, { once: true });
  document.addEventListener("pointerlockerror", report, { once: true });
  try { document.body.requestPointerLock(); } catch (e) { report(); }
});
window.addEventListener("message", e => {
  if (e.data && e.data.capture) capture(e.data.capture);
  if (e.data && e.data.arm) armed = e.data.arm;
});
const nested = document.createElement("iframe");
nested.src = ")" + other_origin
            + R"(/nested.html";
document.body.appendChild(nested);
</script></body></html>)";
    }

    constexpr const char* kNestedPage = R"(<!doctype html><script>
navigator.mediaDevices.getUserMedia({ audio: true }).then(
  s => { s.getTracks().forEach(t => t.stop()); return { kind: "nested", ok: true }; },
  e => ({ kind: "nested", ok: false, error: e.name })
).then(out => fetch("/media", { method: "POST", body: JSON.stringify(out) }));
</script>)";

    GtkWidget* open_question()
    {
        GtkWidget* found = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
            if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
                found = GTK_WIDGET(w->data);
        g_list_free(windows);
        return found;
    }

    std::string property_text(GtkWidget* dialog, const char* property)
    {
        gchar* text = nullptr;
        g_object_get(dialog, property, &text, nullptr);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }

    void press(GtkWidget* dialog, GtkResponseType response)
    {
        gtk_button_clicked(
            GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
    }

    std::vector<Json> reports(const test::LoopbackServer& a, const test::LoopbackServer& b,
        const std::string& kind)
    {
        std::vector<Json> found;
        for (const auto* server : { &a, &b })
            for (const auto& request : server->requests_to("/media"))
                if (auto body = parse_json(request.body); body && (*body)["kind"] == kind)
                    found.push_back(*body);
        return found;
    }

    class WebViewPermissions : public ::testing::Test {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need a display";
            const test::HeaderList html { { "Content-Type", "text/html" } };
            auto ok = [](const test::RecordedRequest&) { return test::ServerResponse {}; };
            m_other.get("/nested.html", kNestedPage, 200, html);
            m_other.post("/media", ok);
            std::string other_origin = m_other.url("");
            if (!other_origin.empty() && other_origin.back() == '/')
                other_origin.pop_back();
            m_web_ui.get("/webui.html", web_ui_page(other_origin), 200, html);
            m_web_ui.post("/media", ok);

            m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_default_size(GTK_WINDOW(m_window), 800, 600);
            m_web = std::make_unique<WebView>(m_context, "token",
                WebViewOptions { false, true },
                WebViewHandlers { [](const PostedCall&, PageAnswer) {}, [] {},
                    [](const std::string&) {} });
            gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_web->view()));
            g_signal_connect(m_web->view(), "load-changed",
                G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
                    if (event == WEBKIT_LOAD_FINISHED)
                        *static_cast<bool*>(loaded) = true;
                }),
                &m_loaded);
            gtk_widget_show_all(m_window);
            gtk_window_present(GTK_WINDOW(m_window));
            m_web->load(std::string(kAppOrigin) + "/index.html");
            ASSERT_TRUE(run_until([&] { return m_loaded; }));
            m_web->evaluate(
                gui_test::web_ui_frame_script("e2e-webui", m_web_ui.url("/webui.html"), 600, 400));
        }

        void TearDown() override
        {
            if (m_window)
                gtk_widget_destroy(m_window);
        }

        void ask_from_web_ui(const std::string& kind)
        {
            m_web->evaluate("document.getElementById('e2e-webui').contentWindow.postMessage("
                            "{ capture: '"
                + kind + "' }, '*')");
        }

        // Runs until the web UI has reported `count` outcomes of `kind`; answers whether a
        // question was shown meanwhile.
        bool wait_for_reports(const std::string& kind, std::size_t count)
        {
            bool asked = false;
            EXPECT_TRUE(run_until([&] {
                asked = asked || open_question() != nullptr;
                return reports(m_web_ui, m_other, kind).size() >= count;
            })) << kind;
            return asked;
        }

        // A click of the primary button in the middle of the web UI's frame, as GTK hands it on.
        void click_in_web_ui() { gui_test::click_at(GTK_WIDGET(m_web->view()), 300, 200, 1); }

        AppContext m_context = app_context();
        test::LoopbackServer m_web_ui;
        test::LoopbackServer m_other;
        GtkWidget* m_window = nullptr;
        std::unique_ptr<WebView> m_web;
        bool m_loaded = false;
    };

    TEST_F(WebViewPermissions, TheWebUiAsksTheUserOncePerKindAndNothingElseGetsADevice)
    {
        // A frame of another origin inside the web UI: refused without a question.
        EXPECT_FALSE(wait_for_reports("nested", 1));
        EXPECT_EQ(reports(m_web_ui, m_other, "nested")[0]["ok"], false);

        ask_from_web_ui("microphone");
        ASSERT_TRUE(run_until([] { return open_question() != nullptr; }));
        GtkWidget* question = open_question();
        EXPECT_EQ(property_text(question, "text"), "Allow the web UI to use your microphone?");
        EXPECT_EQ(property_text(question, "secondary-text"),
            "The web UI asks for the sound of your microphone. Your answer holds until "
            "BRIVANTIX is closed.");
        // What the user sees, kept for a look.
        bool drawn = false;
        g_signal_connect_after(question, "draw",
            G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return FALSE;
            }),
            &drawn);
        gtk_widget_queue_draw(question);
        ASSERT_TRUE(run_until([&] { return drawn; }));
        GdkWindow* surface = gtk_widget_get_window(question);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(
            surface, 0, 0, gdk_window_get_width(surface), gdk_window_get_height(surface));
        ASSERT_NE(shot, nullptr);
        const std::filesystem::path out = std::filesystem::path(BRX_BINARY_DIR) / "test-output";
        std::filesystem::create_directories(out);
        EXPECT_TRUE(gdk_pixbuf_save(
            shot, (out / "permission-dialog.png").c_str(), "png", nullptr, nullptr));
        g_object_unref(shot);
        press(question, GTK_RESPONSE_ACCEPT);

        wait_for_reports("microphone", 1);
        auto microphone = reports(m_web_ui, m_other, "microphone");
        EXPECT_EQ(microphone[0]["ok"], true) << microphone[0].dump();
        EXPECT_EQ(microphone[0]["tracks"], Json::array({ "audio" }));

        // The answer holds: asked again, it is not put to the user again.
        ask_from_web_ui("microphone");
        EXPECT_FALSE(wait_for_reports("microphone", 2));
        EXPECT_EQ(reports(m_web_ui, m_other, "microphone")[1]["ok"], true);

        // The camera is not among what the frame may ask for.
        ask_from_web_ui("camera");
        EXPECT_FALSE(wait_for_reports("camera", 1));
        EXPECT_EQ(reports(m_web_ui, m_other, "camera")[0]["ok"], false);

        // Capturing the screen, on the user's click: asked, denied, and denied again unasked.
        click_in_web_ui();
        ASSERT_TRUE(run_until([&] {
            return open_question() != nullptr || !reports(m_web_ui, m_other, "display").empty();
        }));
        ASSERT_NE(open_question(), nullptr)
            << reports(m_web_ui, m_other, "display")[0].dump();
        EXPECT_EQ(property_text(open_question(), "text"),
            "Allow the web UI to capture your screen?");
        press(open_question(), GTK_RESPONSE_REJECT);
        wait_for_reports("display", 1);
        EXPECT_EQ(reports(m_web_ui, m_other, "display")[0]["error"], "NotAllowedError");
        click_in_web_ui();
        EXPECT_FALSE(wait_for_reports("display", 2));
        EXPECT_EQ(reports(m_web_ui, m_other, "display")[1]["error"], "NotAllowedError");
    }

    TEST_F(WebViewPermissions, TheWebUiCannotLockThePointer)
    {
        // The web UI has loaded once the frame it holds has reported.
        wait_for_reports("nested", 1);
        m_web->evaluate("document.getElementById('e2e-webui').contentWindow.postMessage("
                        "{ arm: 'pointer-lock' }, '*')");
        // The web UI has the message once it has answered the one after it: a camera, refused.
        ask_from_web_ui("camera");
        EXPECT_FALSE(wait_for_reports("camera", 1));
        click_in_web_ui();
        EXPECT_FALSE(wait_for_reports("pointer-lock", 1));
        EXPECT_EQ(reports(m_web_ui, m_other, "pointer-lock")[0]["ok"], false);
    }

} // namespace
} // namespace brx::shell
