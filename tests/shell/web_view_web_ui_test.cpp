// The embedded page under a real X server (run_with_xvfb.sh) with a stand-in web UI in a frame
// made as the page makes it (its sandbox included), clicked as GTK hands clicks on: the context
// menu, whose WebKit offer is read before the shell sees it and what is offered after; and the
// web UI's new windows, questions and downloads, which work as they did before the sandbox.
#include "gui_loop.h"
#include "shell/app_context.h"
#include "shell/ipc.h"
#include "shell/web_view.h"
#include "support/loopback_server.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace brx::shell {
namespace {

    using gui_test::run_until;

    // Along the top a link into a new window and one that downloads a file; nothing but the page
    // below them. Asked by a message, it puts a question to the user and reports the answer.
    constexpr const char* kWebUiPage = R"(<!doctype html><html><body style="margin:0">
<a target="_blank" href="https://example.invalid/new-window"
   style="position:fixed;left:0;top:0;width:200px;height:100px;display:block">new window</a>
<a download="report.txt" href="/report.txt"
   style="position:fixed;left:200px;top:0;width:200px;height:100px;display:block">download</a>
<a id="self" href="/"
   style="position:fixed;left:0;top:100px;width:200px;height:100px;display:block">itself</a>
<script>document.getElementById("self").href = location.href;</script>
<script>window.addEventListener("message", e => {
  if (e.data === "confirm")
    fetch("/confirmed", { method: "POST", body: JSON.stringify(confirm("Keep this jam?")) });
});</script>
<script>fetch("/loaded", { method: "POST", body: "{}" });</script></body></html>)";

    // One entry of a context menu: a separator, one of WebKit's own actions, or an action of the
    // shell's, by its name.
    struct Entry {
        bool separator = false;
        WebKitContextMenuAction stock = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
        std::string action;

        bool operator==(const Entry&) const = default;
    };

    std::ostream& operator<<(std::ostream& out, const Entry& entry)
    {
        if (entry.separator)
            return out << "separator";
        return out << "stock " << static_cast<int>(entry.stock) << " action '" << entry.action
                   << "'";
    }

    std::vector<Entry> entries_of(WebKitContextMenu* menu)
    {
        std::vector<Entry> entries;
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
            auto* menu_item = WEBKIT_CONTEXT_MENU_ITEM(item->data);
            Entry entry;
            entry.separator = webkit_context_menu_item_is_separator(menu_item);
            entry.stock = webkit_context_menu_item_get_stock_action(menu_item);
            GAction* action = webkit_context_menu_item_get_gaction(menu_item);
            if (action && entry.stock == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM)
                entry.action = g_action_get_name(action);
            entries.push_back(entry);
        }
        return entries;
    }

    // The token the page hands the web UI in its frame's address, as the page draws it.
    constexpr const char* kFrameToken = "0b6f1c1e-5d2a-4c33-9e8f-7a41d2c9b3e0";

    // What WebKit's menu becomes, where no link is, when the four items that move the top window
    // and Open Frame in New Window (whose address carries the page's token) go and Reload is the
    // shell's: the expectation, derived from what WebKit offered.
    std::vector<Entry> expected_from(const std::vector<Entry>& offered)
    {
        std::vector<Entry> kept;
        for (const Entry& entry : offered) {
            if (entry.stock == WEBKIT_CONTEXT_MENU_ACTION_RELOAD)
                kept.push_back({ false, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM, "reload" });
            else if (entry.stock != WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW
                && entry.stock != WEBKIT_CONTEXT_MENU_ACTION_GO_BACK
                && entry.stock != WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD
                && entry.stock != WEBKIT_CONTEXT_MENU_ACTION_STOP)
                kept.push_back(entry);
        }
        std::vector<Entry> tidy;
        for (const Entry& entry : kept) {
            if (entry.separator && (tidy.empty() || tidy.back().separator))
                continue;
            tidy.push_back(entry);
        }
        if (!tidy.empty() && tidy.back().separator)
            tidy.pop_back();
        return tidy;
    }

    class WebViewWebUi : public ::testing::Test {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need a display";
            m_web_ui.get("/webui.html", kWebUiPage, 200, { { "Content-Type", "text/html" } });
            m_web_ui.get("/report.txt", "report", 200, { { "Content-Type", "text/plain" } });
            for (const char* path : { "/loaded", "/confirmed" })
                m_web_ui.post(
                    path, [](const test::RecordedRequest&) { return test::ServerResponse {}; });

            m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_default_size(GTK_WINDOW(m_window), 800, 600);
            m_web = std::make_unique<WebView>(m_context, "token", WebViewOptions {},
                WebViewHandlers { [](const PostedCall&, PageAnswer) {}, [] {},
                    [this](const std::string& uri) { m_opened.push_back(uri); } });
            WebKitWebView* view = m_web->view();
            gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(view));
            g_signal_connect(view, "load-changed",
                G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                    auto* test = static_cast<WebViewWebUi*>(self);
                    const char* uri = webkit_web_view_get_uri(v);
                    if (event == WEBKIT_LOAD_COMMITTED && uri && is_app_origin_uri(uri))
                        ++test->m_page_commits;
                    if (event == WEBKIT_LOAD_FINISHED)
                        test->m_finished = true;
                }),
                this);
            // WebKit's own menu, read before any handler of the view's signal has changed it.
            m_hook = g_signal_add_emission_hook(
                g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0,
                +[](GSignalInvocationHint*, guint, const GValue* values,
                     gpointer self) -> gboolean {
                    auto* menu = WEBKIT_CONTEXT_MENU(g_value_get_object(&values[1]));
                    static_cast<WebViewWebUi*>(self)->m_offered = entries_of(menu);
                    return TRUE;
                },
                this, nullptr);
            // What the shell's handler left: recorded after it, and then not shown.
            g_signal_connect_after(view, "context-menu",
                G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer self) -> gboolean {
                    auto* test = static_cast<WebViewWebUi*>(self);
                    test->m_shown = entries_of(menu);
                    test->forget_handing_on();
                    for (GList* item = webkit_context_menu_get_items(menu); item;
                         item = item->next) {
                        auto* menu_item = WEBKIT_CONTEXT_MENU_ITEM(item->data);
                        GAction* action = webkit_context_menu_item_get_gaction(menu_item);
                        if (action && hands_address_on(menu_item))
                            test->m_handing_on.push_back(G_ACTION(g_object_ref(action)));
                        if (!action || !test->is_shell_reload(menu_item))
                            continue;
                        if (test->m_reload)
                            g_object_unref(test->m_reload);
                        test->m_reload = G_ACTION(g_object_ref(action));
                    }
                    return !test->m_show_menu;
                }),
                this);
            gtk_widget_show_all(m_window);
            gtk_window_present(GTK_WINDOW(m_window));
            m_web->load(std::string(kAppOrigin) + "/index.html");
            ASSERT_TRUE(run_until([&] { return m_finished; }));
            m_web->evaluate(gui_test::web_ui_frame_script("e2e-webui",
                m_web_ui.url("/webui.html") + "?desktop=1&desktopToken=" + kFrameToken, 400, 300));
            ASSERT_TRUE(run_until([&] { return !m_web_ui.requests_to("/loaded").empty(); }));
        }

        void TearDown() override
        {
            g_signal_remove_emission_hook(
                g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), m_hook);
            if (m_reload)
                g_object_unref(m_reload);
            forget_handing_on();
            close_menus();
            if (m_window)
                gtk_widget_destroy(m_window);
        }

        // The shell's Reload: an action of its own named "reload", not WebKit's.
        static bool is_shell_reload(WebKitContextMenuItem* item)
        {
            GAction* action = webkit_context_menu_item_get_gaction(item);
            return action
                && webkit_context_menu_item_get_stock_action(item)
                == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM
                && std::string(g_action_get_name(action)) == "reload";
        }

        // WebKit's items that hand an address to the default browser or to the clipboard.
        static bool hands_address_on(WebKitContextMenuItem* item)
        {
            switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
                return true;
            default:
                return false;
            }
        }

        void forget_handing_on()
        {
            for (GAction* action : m_handing_on)
                g_object_unref(action);
            m_handing_on.clear();
        }

        // Closes a context menu that was shown, so that the next click reaches the view.
        static void close_menus()
        {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* window = toplevels; window; window = window->next) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(window->data));
                if (child && GTK_IS_MENU(child))
                    gtk_menu_shell_deactivate(GTK_MENU_SHELL(child));
            }
            g_list_free(toplevels);
        }

        // Right-clicks at (x, y) of the view; answers whether a menu came to be shown.
        bool right_click(double x, double y)
        {
            m_offered.clear();
            m_shown.reset();
            gui_test::click_at(GTK_WIDGET(m_web->view()), x, y, 3);
            return run_until([&] { return m_shown.has_value(); });
        }

        AppContext m_context = app_context();
        test::LoopbackServer m_web_ui;
        GtkWidget* m_window = nullptr;
        std::unique_ptr<WebView> m_web;
        gulong m_hook = 0;
        bool m_finished = false;
        int m_page_commits = 0;
        std::vector<Entry> m_offered;
        std::optional<std::vector<Entry>> m_shown;
        GAction* m_reload = nullptr;
        std::vector<std::string> m_opened;
        // Whether the menu the shell's handler left is shown, so that its items can be activated.
        bool m_show_menu = false;
        // The actions of the items of the last menu that hand an address on.
        std::vector<GAction*> m_handing_on;
    };

    TEST_F(WebViewWebUi, OffersNothingThatMovesTheTopWindowAndReloadsTheShellsWay)
    {
        struct Place {
            const char* name;
            double x;
            double y;
        };
        for (const Place& place :
            { Place { "the page", 600, 450 }, Place { "the web UI's frame", 200, 250 } }) {
            SCOPED_TRACE(place.name);
            ASSERT_TRUE(right_click(place.x, place.y));
            // WebKit offers its history and loader items here, and the shell takes them away.
            const auto offers = [&](WebKitContextMenuAction stock) {
                for (const Entry& entry : m_offered)
                    if (entry.stock == stock)
                        return true;
                return false;
            };
            EXPECT_TRUE(offers(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
            EXPECT_TRUE(offers(WEBKIT_CONTEXT_MENU_ACTION_RELOAD));
            EXPECT_EQ(*m_shown, expected_from(m_offered));
        }

        // The Reload that is offered loads the page again as the shell's own load: a new
        // document of the app's page commits at the top.
        ASSERT_NE(m_reload, nullptr);
        const int commits = m_page_commits;
        m_finished = false;
        g_action_activate(m_reload, nullptr);
        EXPECT_TRUE(run_until([&] { return m_page_commits == commits + 1 && m_finished; }));
        EXPECT_TRUE(m_web->shows_app_page());
    }

    // The token in the web UI's frame address never leaves the page: none of the menu's items
    // hands that address to the default browser or to the clipboard, neither for the frame nor
    // for a link to it; a link without the token is still offered to open in the default browser.
    // Whatever the menu offers of those items is activated to prove it.
    TEST_F(WebViewWebUi, MenuHandsNoAddressWithTheFrameTokenOn)
    {
        struct Place {
            const char* name;
            double x;
            double y;
            bool token;
        };
        m_show_menu = true;
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, "", -1);
        const auto leaked = [&] {
            for (const std::string& uri : m_opened)
                if (uri.find(kFrameToken) != std::string::npos)
                    return true;
            gchar* text = gtk_clipboard_wait_for_text(clipboard);
            const bool copied = text && std::string(text).find(kFrameToken) != std::string::npos;
            g_free(text);
            return copied;
        };
        for (const Place& place : { Place { "the web UI's frame", 200, 250, true },
                 Place { "a link to the frame's address", 100, 150, true },
                 Place { "a link elsewhere", 100, 50, false } }) {
            SCOPED_TRACE(place.name);
            m_shown.reset();
            gui_test::click_at(GTK_WIDGET(m_web->view()), place.x, place.y, 3);
            ASSERT_TRUE(run_until([&] { return m_shown.has_value(); }));
            if (!place.token) {
                EXPECT_NE(
                    std::find(m_shown->begin(), m_shown->end(),
                        Entry { false, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, "" }),
                    m_shown->end());
                close_menus();
                continue;
            }
            for (GAction* action : m_handing_on)
                g_action_activate(action, nullptr);
            if (!m_handing_on.empty()) {
                EXPECT_FALSE(run_until(leaked)) << "the token left the page";
            }
            EXPECT_TRUE(m_handing_on.empty());
            EXPECT_FALSE(leaked());
            close_menus();
        }
    }

    // The sandbox keeps what the web UI does besides as it was: a link into a new window,
    // clicked, goes to the system's default handler; a question it asks reaches the user (here
    // it is answered No); a file it downloads starts downloading (here it is cancelled).
    TEST_F(WebViewWebUi, NewWindowsQuestionsAndDownloadsOfTheWebUiWorkAsBefore)
    {
        gui_test::click_at(GTK_WIDGET(m_web->view()), 100, 50, 1);
        ASSERT_TRUE(run_until([&] { return !m_opened.empty(); }));
        EXPECT_EQ(m_opened.front(), "https://example.invalid/new-window");

        std::string asked;
        g_signal_connect(m_web->view(), "script-dialog",
            G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer out) -> gboolean {
                *static_cast<std::string*>(out) = webkit_script_dialog_get_message(dialog);
                webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                return TRUE;
            }),
            &asked);
        m_web->evaluate("document.getElementById('e2e-webui').contentWindow.postMessage("
                        "'confirm', '*')");
        ASSERT_TRUE(run_until([&] { return !m_web_ui.requests_to("/confirmed").empty(); }));
        EXPECT_EQ(asked, "Keep this jam?");
        EXPECT_EQ(m_web_ui.requests_to("/confirmed")[0].body, "false");

        std::string downloaded;
        WebKitWebContext* web_context = webkit_web_view_get_context(m_web->view());
        g_signal_connect(web_context, "download-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer out) {
                WebKitURIRequest* request = webkit_download_get_request(download);
                *static_cast<std::string*>(out) = webkit_uri_request_get_uri(request);
                webkit_download_cancel(download);
            }),
            &downloaded);
        gui_test::click_at(GTK_WIDGET(m_web->view()), 300, 50, 1);
        const bool started = run_until([&] { return !downloaded.empty(); });
        g_signal_handlers_disconnect_by_data(web_context, &downloaded);
        ASSERT_TRUE(started);
        EXPECT_EQ(downloaded, m_web_ui.url("/report.txt"));
        EXPECT_TRUE(m_web->shows_app_page());
    }

} // namespace
} // namespace brx::shell
