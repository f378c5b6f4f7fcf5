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
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace brx::shell {
namespace {

    using gui_test::run_until;

    // Along the top a link into a new window and one that downloads a file; below them a link to
    // the frame's own address, and ways that address leaves with more on it: a "_top" link, a
    // "_top" form, a "_blank" link and window.open. The spot at (200, 250) holds nothing. Asked by
    // a message, it puts a question to the user and reports the answer, or goes to its second
    // page. Every page says when it is shown, by a beacon sent in a task after its load event:
    // until that event's task is done the frame is still loading, and WebKit's menu offers Stop in
    // place of Reload (a fetch, or a beacon sent while loading, would keep it loading longer).
    constexpr const char* kWebUiPage = R"(<!doctype html><html><body style="margin:0">
<style>a, button, form { position:fixed; width:100px; height:100px; display:block; margin:0 }</style>
<a target="_blank" href="https://example.invalid/new-window"
   style="left:0;top:0;width:200px">new window</a>
<a download="report.txt" href="/report.txt" style="left:200px;top:0;width:200px">download</a>
<a id="self" href="/" style="left:0;top:100px;width:200px">itself</a>
<a id="top" target="_top" href="/" style="left:200px;top:100px">to the top</a>
<form target="_top" action="/webui.html" style="left:300px;top:100px">
  <input type="hidden" name="desktopToken" id="form-token"><input type="hidden" name="q" value="a b">
  <button style="position:static;width:100px;height:100px">send</button></form>
<a id="blank" target="_blank" href="/" style="left:0;top:200px">new window with the token</a>
<img id="image" src="/pixel.png" style="position:fixed;left:100px;top:200px;width:80px;height:100px">
<button id="open" style="left:300px;top:200px">window.open</button>
<script>
const token = new URLSearchParams(location.search).get("desktopToken");
document.getElementById("self").href = location.href;
document.getElementById("top").href = location.href + "&after=%2Fx#part";
document.getElementById("blank").href = location.href.replace("?", "?first=1;");
document.getElementById("form-token").value = token;
document.getElementById("image").src = "/pixel.png" + location.search;
document.getElementById("open").addEventListener("click",
  () => window.open(location.href + "&via=open", "_blank"));
</script>
<script>window.addEventListener("message", e => {
  if (e.data === "confirm")
    fetch("/confirmed", { method: "POST", body: JSON.stringify(confirm("Keep this jam?")) });
  if (e.data === "page2") location.href = "/page2.html";
  if (e.data && e.data.top) {
    document.getElementById("top").href = e.data.top;
    fetch("/top", { method: "POST", body: e.data.top });
  }
  if (e.data === "reach") {
    const handlers = window.webkit && window.webkit.messageHandlers;
    fetch("/reach", { method: "POST", body: String(!!(handlers && handlers.brxmenu)) });
  }
});</script>
<script>window.addEventListener("pageshow",
  () => setTimeout(() => navigator.sendBeacon("/shown", "webui")));</script></body></html>)";

    // A red pixel.
    const std::string kPixelPng(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
        "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
        "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
        "\x42\x60\x82",
        69);

    constexpr const char* kWebUiSecondPage = R"(<!doctype html><html><body><p>page 2</p>
<script>window.addEventListener("pageshow",
  () => setTimeout(() => navigator.sendBeacon("/shown", "page2")));
</script></body></html>)";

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

    bool is_history_or_loader(WebKitContextMenuAction stock)
    {
        return stock == WEBKIT_CONTEXT_MENU_ACTION_GO_BACK
            || stock == WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD
            || stock == WEBKIT_CONTEXT_MENU_ACTION_STOP
            || stock == WEBKIT_CONTEXT_MENU_ACTION_RELOAD;
    }

    // What WebKit's menu becomes on the shell's own page, where Back, Forward, Stop and Reload
    // would act on the top window: the same without them, and without the separators they leave
    // standing alone. The expectation, derived from what WebKit offered.
    std::vector<Entry> expected_on_the_shells_page(const std::vector<Entry>& offered)
    {
        std::vector<Entry> tidy;
        for (const Entry& entry : offered) {
            if (is_history_or_loader(entry.stock))
                continue;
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
            open_window();
            if (HasFatalFailure())
                return;
            m_frame_address
                = m_web_ui.url("/webui.html") + "?desktop=1&desktopToken=" + kFrameToken;
            m_web->evaluate(gui_test::web_ui_frame_script("e2e-webui", m_frame_address, 400, 300));
            ASSERT_TRUE(run_until([&] { return shown_pages("webui") == 1; }));
        }

        // What the shell answers the page's calls; here, nothing.
        virtual void answer_page(const PostedCall&, PageAnswer) { }

        // The window with the shell's page loaded in its web view, and the web UI's server.
        void open_window()
        {
            ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need a display";
            m_web_ui.get("/webui.html", kWebUiPage, 200, { { "Content-Type", "text/html" } });
            m_web_ui.get("/page2.html", kWebUiSecondPage, 200, { { "Content-Type", "text/html" } });
            m_web_ui.get("/report.txt", "report", 200, { { "Content-Type", "text/plain" } });
            m_web_ui.get("/pixel.png", kPixelPng, 200, { { "Content-Type", "image/png" } });
            for (const char* path : { "/confirmed", "/shown", "/reach", "/top" })
                m_web_ui.post(
                    path, [](const test::RecordedRequest&) { return test::ServerResponse {}; });

            m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_default_size(GTK_WINDOW(m_window), 800, 600);
            m_web = std::make_unique<WebView>(m_context, "token", WebViewOptions {},
                WebViewHandlers { [this](const PostedCall& call, PageAnswer answer) {
                                     answer_page(call, std::move(answer));
                                 },
                    [] {}, [this](const std::string& uri) { m_opened.push_back(uri); } });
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
            // The shell page's word that a menu is for it, counted as it reaches the shell.
            g_signal_connect_after(webkit_web_view_get_user_content_manager(view),
                "script-message-received::brxmenu",
                G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
                    ++static_cast<WebViewWebUi*>(self)->m_shell_page_words;
                }),
                this);
            // WebKit's own menu, read before any handler of the view's signal has changed it, and
            // held to read what the shell's handler left of it once the signal is done, when the
            // signal ended at the shell's handler (a menu left empty is not shown).
            m_hook = g_signal_add_emission_hook(
                g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0,
                +[](GSignalInvocationHint*, guint, const GValue* values,
                     gpointer self) -> gboolean {
                    auto* test = static_cast<WebViewWebUi*>(self);
                    auto* menu = WEBKIT_CONTEXT_MENU(g_value_get_object(&values[1]));
                    test->m_offered = entries_of(menu);
                    test->forget_menu();
                    test->m_menu = WEBKIT_CONTEXT_MENU(g_object_ref(menu));
                    return TRUE;
                },
                this, nullptr);
            // What the shell's handler left, read after it; shown only when the test picks items.
            g_signal_connect_after(view, "context-menu",
                G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer self) -> gboolean {
                    auto* test = static_cast<WebViewWebUi*>(self);
                    test->m_shown = entries_of(menu);
                    return !test->m_show_menu;
                }),
                this);
            gtk_widget_show_all(m_window);
            gtk_window_present(GTK_WINDOW(m_window));
            m_web->load(std::string(kAppOrigin) + "/index.html");
            ASSERT_TRUE(run_until([&] { return m_finished; }));
        }

        void TearDown() override
        {
            g_signal_remove_emission_hook(
                g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), m_hook);
            forget_menu();
            close_menus();
            if (m_window)
                gtk_widget_destroy(m_window);
        }

        void forget_menu()
        {
            if (m_menu)
                g_object_unref(m_menu);
            m_menu = nullptr;
        }

        // The context menus on the screen.
        static std::vector<GtkMenuShell*> shown_menus()
        {
            std::vector<GtkMenuShell*> menus;
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* window = toplevels; window; window = window->next) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(window->data));
                if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(child))
                    menus.push_back(GTK_MENU_SHELL(child));
            }
            g_list_free(toplevels);
            return menus;
        }

        // Closes a context menu that was shown, so that the next click reaches the view.
        static void close_menus()
        {
            for (GtkMenuShell* menu : shown_menus())
                gtk_menu_shell_deactivate(menu);
        }

        // Right-clicks at (x, y) of the view; answers whether WebKit brought a menu, and reads
        // what the shell left of it.
        bool right_click(double x, double y)
        {
            close_menus();
            forget_menu();
            m_offered.clear();
            m_shown.reset();
            gui_test::click_at(GTK_WIDGET(m_web->view()), x, y, 3);
            if (!run_until([&] { return m_menu != nullptr; }))
                return false;
            if (!m_shown)
                m_shown = entries_of(m_menu);
            return true;
        }

        bool shown_has(const Entry& entry) const
        {
            return m_shown && std::find(m_shown->begin(), m_shown->end(), entry) != m_shown->end();
        }

        bool shown_has(WebKitContextMenuAction stock) const
        {
            return shown_has(Entry { false, stock, "" });
        }

        // Picks the item of the menu on the screen, as the user does; false if it has none. The
        // screen's menu holds the items of the shell's menu in their order.
        bool activate(const Entry& entry)
        {
            if (!m_shown || !run_until([] { return shown_menus().size() == 1; }))
                return false;
            std::vector<Entry> items;
            for (const Entry& shown : *m_shown)
                if (!shown.separator)
                    items.push_back(shown);
            const auto at = std::find(items.begin(), items.end(), entry);
            if (at == items.end())
                return false;
            std::vector<GtkWidget*> widgets;
            GList* children = gtk_container_get_children(GTK_CONTAINER(shown_menus().front()));
            for (GList* child = children; child; child = child->next)
                if (!GTK_IS_SEPARATOR_MENU_ITEM(child->data))
                    widgets.push_back(GTK_WIDGET(child->data));
            g_list_free(children);
            if (widgets.size() != items.size())
                return false;
            gtk_menu_item_activate(GTK_MENU_ITEM(widgets[at - items.begin()]));
            return true;
        }

        bool activate(WebKitContextMenuAction stock)
        {
            return activate(Entry { false, stock, "" });
        }

        // How many times the web UI's frame showed a page of that name.
        std::size_t shown_pages(const std::string& name) const
        {
            std::size_t count = 0;
            for (const auto& request : m_web_ui.requests_to("/shown"))
                count += request.body == name;
            return count;
        }

        std::string clipboard_text()
        {
            gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            std::string copied = text ? text : "";
            g_free(text);
            return copied;
        }

        AppContext m_context = app_context();
        test::LoopbackServer m_web_ui;
        std::string m_frame_address;
        GtkWidget* m_window = nullptr;
        std::unique_ptr<WebView> m_web;
        gulong m_hook = 0;
        bool m_finished = false;
        int m_page_commits = 0;
        int m_shell_page_words = 0;
        std::vector<Entry> m_offered;
        std::optional<std::vector<Entry>> m_shown;
        std::vector<std::string> m_opened;
        // Whether the menu the shell's handler left is shown, so that its items can be activated.
        bool m_show_menu = false;
        // WebKit's last menu, as the shell's handler left it.
        WebKitContextMenu* m_menu = nullptr;
    };

    constexpr double kShellsPageX = 600, kShellsPageY = 450;
    constexpr double kEmptyFrameX = 200, kEmptyFrameY = 250;

    // On the shell's own page WebKit's Back, Forward, Stop and Reload would act on the top window,
    // where only the shell's loads commit, and are not offered; in the web UI's frame WebKit's menu
    // is offered as WebKit makes it (nothing of the shell's own, no Reload of the shell's page).
    TEST_F(WebViewWebUi, HistoryAndReloadAreOfferedInTheWebUiAndNotOnTheShellsPage)
    {
        struct Place {
            const char* name;
            double x;
            double y;
            bool shells_page;
        };
        for (const Place& place : { Place { "the page", kShellsPageX, kShellsPageY, true },
                 Place { "the web UI's frame", kEmptyFrameX, kEmptyFrameY, false },
                 Place { "the page again", kShellsPageX, kShellsPageY, true },
                 Place { "the web UI's frame again", kEmptyFrameX, kEmptyFrameY, false } }) {
            SCOPED_TRACE(place.name);
            ASSERT_TRUE(right_click(place.x, place.y));
            // WebKit offers its history and loader items in both places.
            const auto offers = [&](WebKitContextMenuAction stock) {
                return std::find(m_offered.begin(), m_offered.end(), Entry { false, stock, "" })
                    != m_offered.end();
            };
            EXPECT_TRUE(offers(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
            EXPECT_TRUE(offers(WEBKIT_CONTEXT_MENU_ACTION_RELOAD));
            EXPECT_EQ(
                *m_shown, place.shells_page ? expected_on_the_shells_page(m_offered) : m_offered);
        }
    }

    // The menu key, with the page focused, brings WebKit's menu for what lies at the view's top
    // left corner, though its event reaches the page (at the frame element): where that corner
    // holds the web UI, the menu is the web UI's and keeps Back, Forward and Reload for its frame;
    // where it holds the page, it is the page's and has none of them.
    TEST_F(WebViewWebUi, TheMenuKeyBringsTheMenuOfWhatLiesAtTheCorner)
    {
        m_show_menu = true;
        const int commits = m_page_commits;
        struct Case {
            const char* name;
            guint keyval;
            guint state;
            // Where the web UI's frame lies, so that an empty spot of it, or the page, is at the
            // view's top left corner.
            const char* frame_at;
            bool shells_page;
        };
        // Each case focuses the page by a click of its own spot: WebKit counts clicks at one spot
        // close in time as a double or triple click, which selects text, and the menu key then
        // brings the selection's menu.
        double focus_x = kShellsPageX;
        for (const Case& c : {
                 Case { "Shift+F10 over the page", GDK_KEY_F10, GDK_SHIFT_MASK,
                     "left:100px;top:100px", true },
                 Case { "Shift+F10 over the web UI", GDK_KEY_F10, GDK_SHIFT_MASK,
                     "left:-190px;top:-240px", false },
                 Case { "the Menu key over the web UI", GDK_KEY_Menu, 0, "left:-190px;top:-240px",
                     false },
             }) {
            SCOPED_TRACE(c.name);
            m_web->evaluate(std::string("document.getElementById('e2e-webui').style.cssText += '")
                + c.frame_at + "'; document.activeElement.blur();");
            close_menus();
            gui_test::click_at(GTK_WIDGET(m_web->view()), focus_x, kShellsPageY, 1);
            focus_x += 40;
            forget_menu();
            m_shown.reset();
            gtk_widget_grab_focus(GTK_WIDGET(m_web->view()));
            gui_test::press_key(GTK_WIDGET(m_web->view()), c.keyval, c.state);
            ASSERT_TRUE(run_until([&] { return m_menu != nullptr; }));
            if (!m_shown)
                m_shown = entries_of(m_menu);
            EXPECT_NE(std::find(m_offered.begin(), m_offered.end(),
                          Entry { false, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "" }),
                m_offered.end())
                << ::testing::PrintToString(m_offered);
            EXPECT_EQ(*m_shown, c.shells_page ? expected_on_the_shells_page(m_offered) : m_offered);
            if (c.shells_page)
                continue;
            // Its Reload reloads the web UI, not the shell's page.
            const std::size_t shown = shown_pages("webui");
            ASSERT_TRUE(activate(WEBKIT_CONTEXT_MENU_ACTION_RELOAD));
            EXPECT_TRUE(run_until([&] { return shown_pages("webui") == shown + 1; }));
            close_menus();
        }
        EXPECT_EQ(m_page_commits, commits);
    }

    // In the web UI, Back and Forward move its own history and Reload reloads its document, as
    // WebKit has them: page 2, Back to page 1, Forward to page 2, Reload of page 2. The shell's
    // page is never loaded again (a second start-up run would restart the services).
    TEST_F(WebViewWebUi, HistoryAndReloadInTheWebUiActOnItsFrame)
    {
        m_show_menu = true;
        const int commits = m_page_commits;
        m_web->evaluate("document.getElementById('e2e-webui').contentWindow.postMessage("
                        "'page2', '*')");
        ASSERT_TRUE(run_until([&] { return shown_pages("page2") == 1; }));

        struct Step {
            WebKitContextMenuAction item;
            const char* shows;
        };
        for (const Step& step : { Step { WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "webui" },
                 Step { WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "page2" },
                 Step { WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "page2" } }) {
            SCOPED_TRACE(static_cast<int>(step.item));
            ASSERT_TRUE(right_click(kEmptyFrameX, kEmptyFrameY));
            const std::size_t before = shown_pages(step.shows);
            ASSERT_TRUE(activate(step.item));
            EXPECT_TRUE(run_until([&] { return shown_pages(step.shows) == before + 1; }));
            close_menus();
        }
        EXPECT_EQ(m_page_commits, commits);
        EXPECT_TRUE(m_web->shows_app_page());
    }

    // A right-click on the shell's page whose menu the page prevented leaves nothing behind: the
    // next right-click, in the web UI, gets the web UI's menu.
    TEST_F(WebViewWebUi, APreventedMenuOnTheShellsPageLeavesNothingForTheWebUi)
    {
        m_web->evaluate("window.addEventListener('contextmenu', e => e.preventDefault(),"
                        " { once: true })");
        const int words = m_shell_page_words;
        gui_test::click_at(GTK_WIDGET(m_web->view()), kShellsPageX, kShellsPageY, 3);
        ASSERT_TRUE(run_until([&] { return m_shell_page_words == words + 1; }));
        ASSERT_TRUE(right_click(kEmptyFrameX, kEmptyFrameY));
        EXPECT_EQ(*m_shown, m_offered);
        EXPECT_TRUE(shown_has(WEBKIT_CONTEXT_MENU_ACTION_RELOAD));
        EXPECT_EQ(m_shell_page_words, words + 1);
    }

    // The word that a menu is for the shell's page comes from the shell's own script world alone:
    // neither the web UI in its frame nor the page's own scripts can reach its handler, so none
    // of them can take the web UI's Back, Forward and Reload away.
    TEST_F(WebViewWebUi, NeitherTheWebUiNorThePagesScriptsCanSayAMenuIsTheShells)
    {
        m_web->evaluate("const h = window.webkit && window.webkit.messageHandlers;"
                        "fetch('"
            + m_web_ui.url("/reach")
            + "', { method: 'POST', body: String(!!(h && h.brxmenu)) });"
              "document.getElementById('e2e-webui').contentWindow.postMessage('reach', '*');");
        ASSERT_TRUE(run_until([&] { return m_web_ui.requests_to("/reach").size() == 2; }));
        for (const auto& request : m_web_ui.requests_to("/reach"))
            EXPECT_EQ(request.body, "false");
        ASSERT_TRUE(right_click(kEmptyFrameX, kEmptyFrameY));
        EXPECT_EQ(*m_shown, m_offered);
        EXPECT_TRUE(shown_has(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
    }

    // WebKit's Open Link loads a link in its target past the frame's sandbox: from a "_top" link
    // to about:blank it would replace the shell's page (and the page loaded again would run the
    // start-up anew). It is not offered, for any link; Open Link in New Window is.
    TEST_F(WebViewWebUi, NoLinkIsOpenedInPlaceFromTheMenu)
    {
        m_web->evaluate("document.getElementById('e2e-webui').contentWindow.postMessage("
                        "{ top: 'about:blank' }, '*')");
        ASSERT_TRUE(run_until([&] { return !m_web_ui.requests_to("/top").empty(); }));
        for (const auto& [name, x, y] : { std::tuple { "a _top link to about:blank", 250.0, 150.0 },
                 std::tuple { "a link to the frame's address", 100.0, 150.0 },
                 std::tuple { "a link elsewhere", 100.0, 50.0 } }) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(right_click(x, y));
            EXPECT_FALSE(shown_has(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK));
            EXPECT_TRUE(shown_has(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW));
        }
    }

    // Every way an address of the web UI leaves for the default browser takes the frame's token
    // out and keeps the rest: a "_top" link and a "_top" form (new windows to the engine, the
    // frame being without top navigation), a "_blank" link, window.open.
    TEST_F(WebViewWebUi, AddressesLeaveForTheBrowserWithoutTheFrameToken)
    {
        const std::string page = m_web_ui.url("/webui.html");
        struct Click {
            const char* name;
            double x;
            double y;
            std::string leaves;
        };
        for (const Click& click : {
                 Click { "a _top link", 250, 150, page + "?desktop=1&after=%2Fx#part" },
                 Click { "a _top form", 350, 150, page + "?q=a+b" },
                 Click { "a _blank link", 50, 250, page + "?first=1;desktop=1" },
                 Click { "window.open", 350, 250, page + "?desktop=1&via=open" },
                 Click { "a link elsewhere", 100, 50, "https://example.invalid/new-window" },
             }) {
            SCOPED_TRACE(click.name);
            m_opened.clear();
            gui_test::click_at(GTK_WIDGET(m_web->view()), click.x, click.y, 1);
            ASSERT_TRUE(run_until([&] { return !m_opened.empty(); }));
            EXPECT_EQ(m_opened, std::vector<std::string> { click.leaves });
        }
        EXPECT_TRUE(m_web->shows_app_page());
    }

    // The menu's items that hand an address on are offered for the web UI's own address again,
    // and what they hand on carries no token: Open Link, Open Frame and Open Image in New Window
    // go to the default browser without it; Copy Link and Copy Image Address are the shell's own
    // copy of the address without it, made for that menu's item alone. A link elsewhere keeps
    // WebKit's own items.
    TEST_F(WebViewWebUi, MenuItemsHandAddressesOnWithoutTheFrameToken)
    {
        m_show_menu = true;
        const std::string page = m_web_ui.url("/webui.html");
        const Entry shell_copy { false, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM, "copy-address" };
        struct Place {
            const char* name;
            double x;
            double y;
            WebKitContextMenuAction open;
            std::string leaves;
        };
        for (const Place& place :
            {
                Place { "a link to the frame's address", 100, 150,
                    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, page + "?desktop=1" },
                Place { "a _top link", 250, 150, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                    page + "?desktop=1&after=%2Fx#part" },
                Place { "the web UI's frame", kEmptyFrameX, kEmptyFrameY,
                    WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, page + "?desktop=1" },
                Place { "a picture whose address has the token", 140, 250,
                    WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
                    m_web_ui.url("/pixel.png") + "?desktop=1" },
            }) {
            SCOPED_TRACE(place.name);
            ASSERT_TRUE(right_click(place.x, place.y));
            m_opened.clear();
            ASSERT_TRUE(activate(place.open));
            ASSERT_TRUE(run_until([&] { return !m_opened.empty(); }));
            EXPECT_EQ(m_opened, std::vector<std::string> { place.leaves });
            if (place.open == WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW)
                continue;
            // A menu of its own for each link: the copy is this link's, never the one before.
            // WebKit's own copy items, which would copy the address as it is (Copy Image with
            // the picture), are not offered.
            ASSERT_TRUE(right_click(place.x, place.y));
            EXPECT_FALSE(shown_has(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD));
            EXPECT_FALSE(shown_has(WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD));
            EXPECT_FALSE(shown_has(WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD));
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "", -1);
            ASSERT_TRUE(activate(shell_copy));
            EXPECT_TRUE(run_until([&] { return clipboard_text() == place.leaves; }))
                << clipboard_text();
        }

        ASSERT_TRUE(right_click(100, 50));
        EXPECT_TRUE(shown_has(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW));
        EXPECT_TRUE(shown_has(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD));
        EXPECT_FALSE(shown_has(shell_copy));
        for (const std::string& uri : m_opened)
            EXPECT_EQ(uri.find(kFrameToken), std::string::npos) << uri;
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

    // A stand-in of the web UI that speaks to the shell's page as the web UI does: each page it
    // shows asks the page's relay, with the token of its own address, for the downloads folder,
    // and says by a beacon when the answer came; each page says it is shown, with its address and
    // the length of the history it sees. Asked by a message, it opens its second page (the query,
    // token and all, kept), steps back through history, or asks again; or it steps back and from
    // then on steps back again each time a page of it is shown.
    constexpr const char* kRelayedWebUiPage = R"(<!doctype html><html><body style="margin:0">
<p>web UI</p><script>
const token = new URLSearchParams(location.search).get("desktopToken");
function nest() {
  const frame = document.createElement("iframe");
  frame.src = "/nested.html";
  document.body.appendChild(frame);
}
if (sessionStorage.getItem("nest")) nest();
function ask() {
  parent.postMessage({ type: "tauri-invoke", id: String(Math.random()),
                       cmd: "get_downloads_folder_path", args: {}, desktopToken: token }, "*");
}
window.addEventListener("message", e => {
  if (e.data && e.data.type === "tauri-invoke-result")
    navigator.sendBeacon("/answered", location.href);
  if (e.data === "page2") {
    sessionStorage.removeItem("back");
    sessionStorage.removeItem("nest");
    sessionStorage.removeItem("wander");
    location.href = "/app2.html" + location.search;
  }
  if (e.data === "back") history.back();
  if (e.data === "nest") { sessionStorage.setItem("nest", "1"); nest(); }
  if (e.data === "push") history.pushState(null, "", location.href + "#pushed");
  if (e.data === "ask") ask();
  if (e.data === "back-as-it-loads") { sessionStorage.setItem("back", "1"); history.back(); }
  if (e.data === "wander") {
    sessionStorage.setItem("wander", "1");
    location.href = "/app2.html" + location.search;
  }
});
window.addEventListener("pageshow", () => setTimeout(() => {
  if (sessionStorage.getItem("back")) history.back();
  navigator.sendBeacon("/seen", JSON.stringify({ page: location.pathname, href: location.href,
                                                 length: history.length }));
  ask();
  if (sessionStorage.getItem("wander")) {
    if (location.pathname === "/app.html") location.href = "/app2.html" + location.search;
    else history.go(-2);
  }
}));
</script></body></html>)";

    // A frame inside the web UI that steps back each time it has loaded.
    constexpr const char* kNestedPage = R"(<!doctype html><p>nested</p>
<script>window.addEventListener("load", () => setTimeout(() => history.back()));</script>)";

    // A page the web UI showed, as it said.
    struct Seen {
        std::string page;
        std::string href;
        int length = 0;
    };

    std::string token_of(const std::string& href)
    {
        const std::string key = "desktopToken=";
        const auto at = href.find(key);
        return at == std::string::npos ? "" : href.substr(at + key.size(), 36);
    }

    // Every way the web UI is shown anew. The shell loads its page again: the menu bar's Restart
    // Services (what it loads), and the page loaded again after an empty document took the top.
    // The page gives its frame a new address, with a new token, as it runs the start-up again:
    // the diagnostics screen's Restart Services button, the crash notice's Restart, and Retry
    // after a start that failed.
    struct Restart {
        const char* name;
        std::function<void(class WebViewRestarts&)> run;
        // The shell loaded its page: the history begins at the web UI's first page.
        bool page_loaded;
    };

    // The shell's page as it runs: its own start-up, its own web UI frame with a token of its own
    // for each showing, its relay, its diagnostics screen and crash notice, against a stand-in of
    // the shell's side that answers what the page asks on the way (the services start at once and
    // report healthy; a start can be made to fail) and the web UI's relayed question.
    class WebViewRestarts : public WebViewWebUi {
    protected:
        void SetUp() override
        {
            m_web_ui.get("/app.html", kRelayedWebUiPage, 200, { { "Content-Type", "text/html" } });
            m_web_ui.get("/app2.html", kRelayedWebUiPage, 200, { { "Content-Type", "text/html" } });
            m_web_ui.get("/nested.html", kNestedPage, 200, { { "Content-Type", "text/html" } });
            for (const char* path : { "/seen", "/answered" })
                m_web_ui.post(
                    path, [](const test::RecordedRequest&) { return test::ServerResponse {}; });
            open_window();
            if (HasFatalFailure())
                return;
            // The steps through history the window is asked to take, counted before the shell
            // decides each.
            m_step_hook = g_signal_add_emission_hook(
                g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                +[](GSignalInvocationHint*, guint, const GValue* values,
                     gpointer self) -> gboolean {
                    auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
                    if (g_value_get_enum(&values[2])
                            == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                        && webkit_navigation_action_get_navigation_type(
                               webkit_navigation_policy_decision_get_navigation_action(
                                   WEBKIT_NAVIGATION_POLICY_DECISION(decision)))
                            == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
                        auto* test = static_cast<WebViewRestarts*>(self);
                        ++test->m_history_steps;
                        const char* uri
                            = webkit_uri_request_get_uri(webkit_navigation_action_get_request(
                                webkit_navigation_policy_decision_get_navigation_action(
                                    WEBKIT_NAVIGATION_POLICY_DECISION(decision))));
                        test->m_step_targets.push_back(uri ? uri : "");
                        if (std::exchange(test->m_hold_next_step, false))
                            test->hold_idle_work_until_pushed();
                    }
                    return TRUE;
                },
                this, nullptr);
            ASSERT_TRUE(run_until([&] { return !seen().empty(); }));
        }

        void TearDown() override
        {
            if (m_step_hook)
                g_signal_remove_emission_hook(
                    g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), m_step_hook);
            // A hold still waiting would spin on after this test, and the idle work of every
            // later one (the shell's take-backs among it) would never run.
            release_hold();
            forget_pushed_entry();
            WebViewWebUi::TearDown();
        }

        void answer_page(const PostedCall& call, PageAnswer answer) override
        {
            const std::string cmd = call.cmd ? *call.cmd : "";
            auto args_text
                = call.args_text ? call.args_text() : Result<std::string>(std::string("null"));
            auto args = parse_call_args(args_text ? *args_text : "null");
            Json value;
            if (cmd == "get_startup_info") {
                value = Json { { "config", Json::object() }, { "needs_first_run", false },
                    { "bundled", true },
                    { "startup_recovery",
                        Json { { "current_shell_version", "0.2.23" },
                            { "pending_shell_update_version", nullptr },
                            { "last_auto_attempted_shell_update_version", nullptr },
                            { "last_auto_attempted_payload_version", nullptr } } } };
            } else if (cmd == "get_issue_reporting_prompt_state") {
                value = Json { { "consent_enabled", true }, { "prompt_completed", true } };
            } else if (cmd == "plugin:event|listen") {
                value = ++m_listeners;
            } else if (cmd == "plugin:event|unlisten" || cmd == "restart_services") {
                value = Json::array();
            } else if (cmd == "start_services") {
                if (m_failing_starts > 0) {
                    --m_failing_starts;
                    answer(to_json_compact(ipc_error_reply("Failed to start analysis: held")));
                    return;
                }
                const Json run_id = args && args->is_object() && args->contains("runId")
                    ? (*args)["runId"]
                    : Json();
                m_web->evaluate(event_delivery_script("brivanta://health-update",
                    Json { { "run_id", run_id }, { "analysis", true }, { "control_plane", true },
                        { "web", true }, { "all_healthy", true } }));
                value = Json::array();
            } else if (cmd == "get_web_url") {
                value = m_web_ui.url("/app.html");
            } else if (cmd == "get_downloads_folder_path") {
                value = "/downloads";
            } else {
                answer(to_json_compact(ipc_error_reply(not_found_text(cmd))));
                return;
            }
            answer(to_json_compact(ipc_ok_reply(std::move(value))));
        }

        std::vector<Seen> seen() const
        {
            std::vector<Seen> pages;
            for (const auto& request : m_web_ui.requests_to("/seen")) {
                auto report = parse_json(request.body);
                if (!report || !report->is_object())
                    continue;
                pages.push_back(Seen {
                    (*report)["page"].is_string() ? (*report)["page"].get<std::string>() : "",
                    (*report)["href"].is_string() ? (*report)["href"].get<std::string>() : "",
                    (*report)["length"].is_number_integer() ? (*report)["length"].get<int>() : 0 });
            }
            return pages;
        }

        // The answers the web UI had from the page's relay while showing a page with this token.
        std::size_t answered(const std::string& token) const
        {
            std::size_t count = 0;
            for (const auto& request : m_web_ui.requests_to("/answered"))
                count += token_of(request.body) == token;
            return count;
        }

        void tell_web_ui(const std::string& message)
        {
            m_web->evaluate("document.getElementById('web-frame').contentWindow.postMessage('"
                + message + "', '*')");
        }

        // Waits until the web UI has said it shows `page` once more than `before` pages were seen.
        bool shows_next(const std::string& page, std::size_t before)
        {
            return run_until([&] {
                const auto pages = seen();
                return pages.size() > before && pages.back().page == page;
            });
        }

        // Whether WebKit's item for this action is in the menu the shell left, and can be chosen.
        bool can_choose(WebKitContextMenuAction stock) const
        {
            if (!m_menu)
                return false;
            for (GList* entry = webkit_context_menu_get_items(m_menu); entry; entry = entry->next) {
                auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
                if (webkit_context_menu_item_get_stock_action(item) != stock)
                    continue;
                GAction* action = webkit_context_menu_item_get_gaction(item);
                return action && g_action_get_enabled(action);
            }
            return false;
        }

        // The web UI goes to its second page, and the page or the shell renews the web UI in one
        // of the ways it does; answers what the web UI then showed first.
        std::optional<Seen> page2_then(const std::function<void()>& restart)
        {
            const std::size_t before = seen().size();
            tell_web_ui("page2");
            if (!shows_next("/app2.html", before))
                return std::nullopt;
            const std::string old_token = token_of(seen().back().href);
            const std::size_t shown = seen().size();
            restart();
            if (!run_until([&] {
                    const auto pages = seen();
                    return pages.size() > shown && token_of(pages.back().href) != old_token;
                }))
                return std::nullopt;
            return seen().back();
        }

        // The restart, then the web UI's history.back(), then page 2, Back and Forward from the
        // menu.
        void step_back_after(const Restart& restart)
        {
            const auto first = page2_then([&] { restart.run(*this); });
            ASSERT_TRUE(first);
            const std::string token = token_of(first->href);
            ASSERT_TRUE(run_until([&] { return answered(token) >= 1; }));
            const int commits = m_page_commits;

            // The shell's own load began a history of its own, with nothing to step back to.
            // Within the page, the step into the earlier showing is refused and the web UI shows
            // its first page again.
            std::size_t before = seen().size();
            const std::size_t asked = answered(token);
            tell_web_ui("back");
            if (restart.page_loaded) {
                EXPECT_EQ(first->length, 1);
                tell_web_ui("ask");
            } else {
                ASSERT_TRUE(run_until([&] { return seen().size() > before; }));
                EXPECT_EQ(seen().back().href, first->href);
            }
            EXPECT_TRUE(run_until([&] { return answered(token) > asked; }));
            for (std::size_t i = before; i < seen().size(); ++i)
                EXPECT_EQ(token_of(seen()[i].href), token) << seen()[i].href;

            // Page 2, Back to the first page, where the menu offers no Back, Forward to page 2.
            before = seen().size();
            tell_web_ui("page2");
            ASSERT_TRUE(shows_next("/app2.html", before));
            for (const auto& [item, page] :
                { std::pair { WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "/app.html" },
                    std::pair { WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "/app2.html" } }) {
                ASSERT_TRUE(right_click(kEmptyFrameX, kEmptyFrameY));
                before = seen().size();
                ASSERT_TRUE(activate(item));
                ASSERT_TRUE(run_until([&] { return seen().size() > before; }));
                EXPECT_EQ(seen().back().page, page);
                EXPECT_EQ(token_of(seen().back().href), token);
                close_menus();
                if (item == WEBKIT_CONTEXT_MENU_ACTION_GO_BACK) {
                    ASSERT_TRUE(right_click(kEmptyFrameX, kEmptyFrameY));
                    EXPECT_FALSE(can_choose(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
                    close_menus();
                }
            }
            EXPECT_EQ(m_page_commits, commits);
            EXPECT_TRUE(m_web->shows_app_page());
        }

        // For each way the page gives the web UI's frame a new address (the shell's page stays),
        // run after the web UI's second page: `then` goes on from the new showing's first page,
        // once the page has answered it.
        void after_each_renewal(
            const std::function<void(const Seen& first, const std::string& token)>& then)
        {
            for (const Restart& restart : restarts()) {
                if (restart.page_loaded)
                    continue;
                SCOPED_TRACE(restart.name);
                const auto first = page2_then([&] { restart.run(*this); });
                ASSERT_TRUE(first);
                const std::string token = token_of(first->href);
                ASSERT_TRUE(run_until([&] { return answered(token) >= 1; }));
                then(*first, token);
                if (HasFatalFailure())
                    return;
            }
        }

        // How many of the steps asked for since the `from`th lead out of the showing whose frame
        // address carries `token`.
        long steps_out_of_showing(std::size_t from, const std::string& token) const
        {
            return std::count_if(m_step_targets.begin() + static_cast<std::ptrdiff_t>(from),
                m_step_targets.end(), [&](const std::string& target) {
                    return !token_of(target).empty() && token_of(target) != token;
                });
        }

        // From the step the window is asked to take until the web UI has added an entry by
        // pushState, the window's idle work waits (the shell takes a refused step back in it): the
        // entry comes while the step is still to be taken back, however fast the machine.
        void hold_idle_work_until_pushed()
        {
            forget_pushed_entry();
            m_push_asked = false;
            WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(m_web->view());
            m_push_watch = g_signal_connect(list, "changed",
                G_CALLBACK(+[](WebKitBackForwardList*, WebKitBackForwardListItem* added, gpointer,
                                gpointer self) {
                    auto* test = static_cast<WebViewRestarts*>(self);
                    if (added && !test->m_pushed_entry)
                        test->m_pushed_entry = WEBKIT_BACK_FORWARD_LIST_ITEM(g_object_ref(added));
                }),
                this);
            GSource* hold = g_idle_source_new();
            g_source_set_priority(hold, G_PRIORITY_DEFAULT_IDLE - 10);
            g_source_set_callback(
                hold,
                +[](gpointer self) -> gboolean {
                    auto* test = static_cast<WebViewRestarts*>(self);
                    if (!std::exchange(test->m_push_asked, true))
                        test->tell_web_ui("push");
                    if (!test->m_pushed_entry)
                        return G_SOURCE_CONTINUE;
                    test->m_hold = 0;
                    test->release_hold();
                    test->m_hold_released = true;
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
            m_hold = g_source_attach(hold, nullptr);
            g_source_unref(hold);
        }

        // Whether the window's history is at the entry the web UI added while the hold lasted.
        bool at_pushed_entry() const
        {
            return m_pushed_entry
                && webkit_back_forward_list_get_current_item(
                       webkit_web_view_get_back_forward_list(m_web->view()))
                == m_pushed_entry;
        }

        void forget_pushed_entry()
        {
            if (m_pushed_entry)
                g_object_unref(std::exchange(m_pushed_entry, nullptr));
        }

        void release_hold()
        {
            if (m_hold)
                g_source_remove(std::exchange(m_hold, 0));
            if (m_push_watch)
                g_signal_handler_disconnect(webkit_web_view_get_back_forward_list(m_web->view()),
                    std::exchange(m_push_watch, 0));
        }

        int m_listeners = 0;
        int m_failing_starts = 0;
        // Where each of those steps led.
        std::vector<std::string> m_step_targets;
        bool m_hold_next_step = false;
        guint m_hold = 0;
        bool m_hold_released = false;
        bool m_push_asked = false;
        // The first entry added while the hold lasted; none until then.
        WebKitBackForwardListItem* m_pushed_entry = nullptr;
        gulong m_push_watch = 0;
        gulong m_step_hook = 0;
        int m_history_steps = 0;

        static const std::vector<Restart>& restarts()
        {
            static const std::vector<Restart> all = {
                { "Restart Services from the menu bar",
                    [](WebViewRestarts& t) { t.m_web->load(std::string(kAppOrigin) + "/"); },
                    true },
                { "the page loaded again after about:blank at the top",
                    [](WebViewRestarts& t) {
                        t.m_web->evaluate("setTimeout(() => { location.href = 'about:blank'; })");
                    },
                    true },
                { "the diagnostics screen's Restart Services",
                    [](WebViewRestarts& t) {
                        t.m_web->evaluate("document.getElementById('btn-restart-all').click()");
                    },
                    false },
                { "the crash notice's Restart",
                    [](WebViewRestarts& t) {
                        t.m_web->evaluate(event_delivery_script("brivanta://service-exited",
                                              Json { { "service", "web" }, { "exit_code", 1 },
                                                  { "was_busy", false } })
                            + "; document.getElementById('crash-restart-btn').click();");
                    },
                    false },
                { "Retry after a start that failed",
                    [](WebViewRestarts& t) {
                        t.m_failing_starts = 1;
                        // Retry once the error panel is up.
                        t.m_web->evaluate(R"JS(
                            const panel = document.getElementById("startup-error");
                            new MutationObserver((_, observer) => {
                              if (panel.classList.contains("hidden")) return;
                              observer.disconnect();
                              document.getElementById("btn-retry").click();
                            }).observe(panel, { attributes: true });
                            document.getElementById("btn-restart-all").click();)JS");
                    },
                    false },
            };
            return all;
        }
    };

    // Right after a restart, at the web UI's first page, the menu offers no Back: the entries
    // before it are of a page the shell no longer shows, or of a showing whose token the page
    // no longer answers, and Back would do nothing or leave the web UI dead.
    TEST_F(WebViewRestarts, RightAfterARestartTheMenuOffersNoBackThatDoesNothing)
    {
        for (const Restart& restart : restarts()) {
            SCOPED_TRACE(restart.name);
            const auto first = page2_then([&] { restart.run(*this); });
            ASSERT_TRUE(first);
            EXPECT_EQ(first->page, "/app.html");
            ASSERT_TRUE(right_click(kEmptyFrameX, kEmptyFrameY));
            EXPECT_FALSE(can_choose(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
            EXPECT_FALSE(can_choose(WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD));
            EXPECT_TRUE(can_choose(WEBKIT_CONTEXT_MENU_ACTION_RELOAD));
        }
    }

    // After every restart, the web UI's own history.back() leaves it at an address whose token
    // the page answers, the shell's page staying the one it was; and Back and Forward from the
    // menu go on working within the new run, up to its first page and no further.
    TEST_F(WebViewRestarts, AfterARestartHistoryStaysWithThePagesTheShellAnswers)
    {
        m_show_menu = true;
        for (const Restart& restart : restarts()) {
            SCOPED_TRACE(restart.name);
            step_back_after(restart);
            close_menus();
        }
    }
    // A web UI that steps back each time it is shown, at the first page after a restart: the step
    // into the earlier showing is refused and the page is shown once more; stepping back again
    // from there, it stays where it is, not shown over and over. The web UI then goes on.
    TEST_F(WebViewRestarts, AWebUiThatStepsBackAsItIsShownIsShownOnceMoreNotOverAndOver)
    {
        const Restart& restart = restarts()[2];
        ASSERT_EQ(std::string(restart.name), "the diagnostics screen's Restart Services");
        const auto first = page2_then([&] { restart.run(*this); });
        ASSERT_TRUE(first);
        const std::string token = token_of(first->href);
        std::size_t before = seen().size();
        const int steps = m_history_steps;
        tell_web_ui("back-as-it-loads");
        // Its step refused, the page it showed is shown once more (the step there is the third),
        // and its step from there is refused too (the third); it has been decided once the
        // window's history has been asked for it.
        ASSERT_TRUE(
            run_until([&] { return seen().size() > before && m_history_steps >= steps + 3; }));
        EXPECT_EQ(seen().back().href, first->href);
        // It now opens its second page, which is the next page it shows; no further step came.
        before = seen().size();
        tell_web_ui("page2");
        ASSERT_TRUE(run_until([&] { return seen().size() > before; }));
        EXPECT_EQ(seen()[before].page, "/app2.html");
        EXPECT_EQ(token_of(seen()[before].href), token);
        EXPECT_EQ(m_history_steps, steps + 3);
        ASSERT_TRUE(right_click(kEmptyFrameX, kEmptyFrameY));
        EXPECT_FALSE(can_choose(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
    }

    // So too when the step comes from a frame inside the web UI, one that the entry brings back
    // with the page (the steps there, one for the page and one for its frame, keep the mark of
    // the refusal): its step refused, the page is shown once more with its frame, whose step into
    // the earlier showing is refused too; then none comes until the web UI opens its second page.
    TEST_F(WebViewRestarts, AFrameInTheWebUiThatStepsBackAsItLoadsDoesNotShowItOverAndOver)
    {
        after_each_renewal([&](const Seen& first, const std::string& token) {
            const std::size_t shown = seen().size();
            const std::size_t steps = m_step_targets.size();
            const auto into_earlier_showing = [&] { return steps_out_of_showing(steps, token); };
            tell_web_ui("nest");
            ASSERT_TRUE(
                run_until([&] { return seen().size() > shown && into_earlier_showing() >= 2; }));
            EXPECT_EQ(seen().back().href, first.href);
            const std::size_t next = seen().size();
            const std::size_t decided = m_step_targets.size();
            tell_web_ui("page2");
            ASSERT_TRUE(run_until([&] { return seen().size() > next; }));
            EXPECT_EQ(seen()[next].page, "/app2.html");
            EXPECT_EQ(token_of(seen()[next].href), token);
            EXPECT_EQ(into_earlier_showing(), 2);
            EXPECT_EQ(m_step_targets.size(), decided);
            EXPECT_TRUE(m_web->shows_app_page());
        });
    }

    // A web UI that opens its second page as its first is shown, and steps from there out of its
    // showing: the step is refused and the first page shown once more, which opens the second
    // again, whose step is refused too; it stays there, not shown over and over, until the web UI
    // goes on.
    TEST_F(WebViewRestarts, AWebUiThatOpensAPageAndStepsOutOfItsShowingIsTakenBackOnce)
    {
        after_each_renewal([&](const Seen&, const std::string& token) {
            const std::size_t shown = seen().size();
            const std::size_t steps = m_step_targets.size();
            const auto into_earlier_showing = [&] { return steps_out_of_showing(steps, token); };
            tell_web_ui("wander");
            ASSERT_TRUE(run_until(
                [&] { return seen().size() >= shown + 3 && into_earlier_showing() >= 2; }));
            const std::vector<std::string> pages { "/app2.html", "/app.html", "/app2.html" };
            for (std::size_t i = 0; i < pages.size(); ++i)
                EXPECT_EQ(seen()[shown + i].page, pages[i]);
            const std::size_t next = seen().size();
            tell_web_ui("page2");
            ASSERT_TRUE(run_until([&] { return seen().size() > next; }));
            EXPECT_EQ(seen()[next].page, "/app2.html");
            EXPECT_EQ(token_of(seen()[next].href), token);
            EXPECT_EQ(into_earlier_showing(), 2);
            EXPECT_TRUE(m_web->shows_app_page());
        });
    }

    // The web UI adds an entry of its own (pushState) right after a step into the earlier showing
    // was refused, before the step is taken back: WebKit cuts the entries after the refused one,
    // the showing's first among them. The earlier showing stays out of reach: stepping back once
    // more leaves the web UI where it is, answered.
    TEST_F(WebViewRestarts, AnEntryAddedAsARefusedStepIsTakenBackLeavesTheEarlierShowingOutOfReach)
    {
        after_each_renewal([&](const Seen&, const std::string& token) {
            const std::size_t before = seen().size();
            m_hold_released = false;
            m_hold_next_step = true;
            tell_web_ui("back");
            ASSERT_TRUE(run_until([&] { return m_hold_released; }));
            const int steps = m_history_steps;
            tell_web_ui("back");
            ASSERT_TRUE(run_until([&] { return m_history_steps > steps; }));
            // The shell takes this refused step back as well, to the entry the web UI added (where
            // the showing begins now), by a history.go() from its idle work once WebKit's question
            // is answered: wait until the history is there. Left pending, that step would land on
            // whatever the web UI is asked next, and cut short the page the next renewal opens.
            ASSERT_TRUE(run_until([&] { return at_pushed_entry(); }));
            const std::size_t asked = answered(token);
            tell_web_ui("ask");
            EXPECT_TRUE(run_until([&] {
                const auto pages = seen();
                return answered(token) > asked
                    || std::any_of(pages.begin() + static_cast<std::ptrdiff_t>(before), pages.end(),
                        [&](const Seen& page) { return token_of(page.href) != token; });
            }));
            for (std::size_t i = before; i < seen().size(); ++i)
                EXPECT_EQ(token_of(seen()[i].href), token) << seen()[i].href;
            EXPECT_GT(answered(token), asked);
            EXPECT_TRUE(m_web->shows_app_page());
        });
    }

    // A person who steps back twice at the first page after a renewal, pressing something in the
    // window in between (the web UI's own Back button, say), is taken back to that page each time,
    // its token kept; the page it then opens leaves the first one a step back, and stepping back
    // to it shows it, answered.
    TEST_F(WebViewRestarts, StepsBackTheUserTakesAtTheFirstPageAreTakenBackEachTime)
    {
        after_each_renewal([&](const Seen& first, const std::string& token) {
            for (int press = 0; press < 2; ++press) {
                SCOPED_TRACE(press == 0 ? "the first step back" : "the step after a press");
                // The left click on empty space of the web UI is the press; the step that follows
                // comes from the web UI's script, as its own Back button would take it.
                if (press)
                    gui_test::click_at(GTK_WIDGET(m_web->view()), kEmptyFrameX, kEmptyFrameY, 1);
                const std::size_t before = seen().size();
                const std::size_t asked = answered(token);
                tell_web_ui("back");
                ASSERT_TRUE(run_until([&] { return seen().size() > before; }));
                EXPECT_EQ(seen().back().href, first.href);
                EXPECT_TRUE(run_until([&] { return answered(token) > asked; }));
            }
            std::size_t before = seen().size();
            tell_web_ui("page2");
            ASSERT_TRUE(shows_next("/app2.html", before));
            EXPECT_EQ(token_of(seen().back().href), token);
            ASSERT_TRUE(right_click(kEmptyFrameX, kEmptyFrameY));
            EXPECT_TRUE(can_choose(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
            before = seen().size();
            const std::size_t asked = answered(token);
            tell_web_ui("back");
            ASSERT_TRUE(shows_next("/app.html", before));
            EXPECT_EQ(seen().back().href, first.href);
            EXPECT_TRUE(run_until([&] { return answered(token) > asked; }));
            EXPECT_TRUE(m_web->shows_app_page());
        });
    }

} // namespace
} // namespace brx::shell
