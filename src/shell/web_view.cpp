#include "shell/web_view.h"

#include "shell/access.h"
#include "shell/assets.h"
#include "shell/frame_token.h"
#include "shell/ipc.h"
#include "shell/session_history.h"
#include "shell/webview_folders.h"

#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace brx::shell {

namespace {

    void log_line(const std::string& text)
    {
        std::fprintf(stderr, "[shell] %s\n", text.c_str());
    }

    // A refused load, named by its address without the frame's token: the log is read elsewhere.
    void log_blocked(std::string_view what, const std::string& uri, std::string_view after = {})
    {
        log_line(
            "blocked " + std::string(what) + " " + without_frame_token(uri) + std::string(after));
    }

    // One pending reply of the page's postMessage promise. WebKit objects are touched only on the
    // main thread: the reply is answered and released there.
    struct PendingReply {
        WebKitScriptMessageReply* reply = nullptr;
        JSCContext* context = nullptr;

        void answer_on_main(const std::string& text)
        {
            if (!reply)
                return;
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
            reply = nullptr;
            context = nullptr;
        }
    };

    // What the web UI may ask of the user; every other permission request is denied.
    enum class MediaAsk { Microphone, DisplayCapture };

    std::optional<MediaAsk> media_ask_of(WebKitPermissionRequest* request)
    {
        if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
            return std::nullopt;
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_display_device(media))
            return MediaAsk::DisplayCapture;
        // A camera is not among what the frame is allowed, with or without a microphone.
        if (webkit_user_media_permission_is_for_audio_device(media)
            && !webkit_user_media_permission_is_for_video_device(media))
            return MediaAsk::Microphone;
        return std::nullopt;
    }

    std::string question_of(MediaAsk ask)
    {
        return ask == MediaAsk::Microphone ? "Allow the web UI to use your microphone?"
                                           : "Allow the web UI to capture your screen?";
    }

    std::string detail_of(MediaAsk ask, const std::string& product)
    {
        return std::string("The web UI asks for ")
            + (ask == MediaAsk::Microphone ? "the sound of your microphone"
                                           : "a picture of your screen or of a window")
            + ". Your answer holds until " + product + " is closed.";
    }

    // An "about:" address is an empty document (about:blank, about:srcdoc): it has no response,
    // so the response check never sees it, at the top or in a frame.
    bool is_empty_document_uri(const std::string& uri)
    {
        return uri.rfind("about:", 0) == 0;
    }

    // The origin-less shapes of navigation that can load inside a document of the web UI: empty
    // documents, which the web UI clears a frame with or writes into, and documents made from the
    // frame's own data ("blob:", "data:").
    bool is_local_document_uri(const std::string& uri)
    {
        return is_empty_document_uri(uri) || uri.rfind("blob:", 0) == 0
            || uri.rfind("data:", 0) == 0;
    }

    // WebKit's own items that move through the page's history, or reload or stop the clicked
    // document. In the web UI they act on its frame; on the shell's own screens they would act on
    // the top window, where only the shell's own loads commit, and would do nothing.
    bool is_history_or_loader_item(WebKitContextMenuItem* item)
    {
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            return true;
        default:
            return false;
        }
    }

    // The address one of WebKit's copy items puts on the clipboard, or null for other items. Its
    // Copy Image puts the image's address there too, as text, as a list of addresses and in the
    // markup beside the picture.
    const char* copied_address(WebKitContextMenuItem* item, WebKitHitTestResult* hit)
    {
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
            return webkit_hit_test_result_get_link_uri(hit);
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
            return webkit_hit_test_result_get_image_uri(hit);
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
            return webkit_hit_test_result_get_media_uri(hit);
        default:
            return nullptr;
        }
    }

    // In place of WebKit's copy item, the shell's own copy of the address without the frame's
    // token, under WebKit's label. The action is made for this item alone and carries the
    // address as the item's target: it lives as long as this menu does, and no later menu finds
    // it or an address of an earlier one.
    // The label WebKit gave one of its items, or null.
    const char* label_of(WebKitContextMenuItem* webkit_item)
    {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkAction* webkit_action = webkit_context_menu_item_get_action(webkit_item);
        const char* label = webkit_action ? gtk_action_get_label(webkit_action) : nullptr;
        G_GNUC_END_IGNORE_DEPRECATIONS
        return label;
    }

    // In place of one of WebKit's items, the shell's own under the same label that cannot be
    // chosen: its action is made for it alone and never enabled.
    WebKitContextMenuItem* inert_item(WebKitContextMenuItem* webkit_item, const char* name)
    {
        GSimpleAction* action = g_simple_action_new(name, nullptr);
        g_simple_action_set_enabled(action, FALSE);
        const char* label = label_of(webkit_item);
        WebKitContextMenuItem* item = webkit_context_menu_item_new_from_gaction(
            G_ACTION(action), label ? label : name, nullptr);
        g_object_unref(action);
        return item;
    }

    WebKitContextMenuItem* shell_copy_item(WebKitContextMenuItem* webkit_item, const char* address)
    {
        GSimpleAction* action = g_simple_action_new("copy-address", G_VARIANT_TYPE_STRING);
        g_signal_connect(action, "activate",
            G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer) {
                gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                    g_variant_get_string(target, nullptr), -1);
            }),
            nullptr);
        const char* label = label_of(webkit_item);
        WebKitContextMenuItem* item = webkit_context_menu_item_new_from_gaction(G_ACTION(action),
            label ? label : "Copy Link Loc_ation",
            g_variant_new_string(without_frame_token(address).c_str()));
        g_object_unref(action);
        return item;
    }

    // The shell's own script world: what runs and is registered there, the page's scripts and the
    // web UI's never see. Its script tells the shell, at a right-click or a menu key on the shell's
    // own page, that the context menu on its way is for that page: the event reaches the top
    // document only when it happened there, never for the web UI (its frame is another origin,
    // whose events stay in it). The message goes through the web process's one connection, ahead
    // of the menu that the same event brings. One event of the top document brings a menu for
    // the frame: the menu key while the page has the focus, which WebKit sends to the frame
    // element at the view's corner and answers with the menu of what lies there; a point inside a
    // frame element's content is the frame's, and the menu is left to be the web UI's.
    constexpr const char* kShellWorld = "brx-shell";
    constexpr const char* kShellPageMenuHandler = "brxmenu";
    constexpr const char* kShellPageMenuScript = R"JS(
        if (location.protocol === "brx:" && location.host === "app" && window.top === window) {
          const insideFrame = function (e) {
            const element = e.target;
            if (!(element instanceof HTMLIFrameElement))
              return false;
            const box = element.getBoundingClientRect();
            const x = e.clientX - box.left - element.clientLeft;
            const y = e.clientY - box.top - element.clientTop;
            return x >= 0 && y >= 0 && x < element.clientWidth && y < element.clientHeight;
          };
          window.addEventListener("contextmenu", function (e) {
            if (e.isTrusted && !insideFrame(e))
              window.webkit.messageHandlers.brxmenu.postMessage(0);
          }, true);
        })JS";

    // The same world's word of each address the page gives one of its frames (the web UI's frame
    // gets a new one with every showing), as the frame element resolves it: the page is the only
    // one that can set it, the web UI's documents being of another origin.
    constexpr const char* kShellPageFrameHandler = "brxframe";
    constexpr const char* kShellPageFrameScript = R"JS(
        if (location.protocol === "brx:" && location.host === "app" && window.top === window) {
          const tell = function (frame) {
            if (frame.getAttribute("src"))
              window.webkit.messageHandlers.brxframe.postMessage(frame.src);
          };
          new MutationObserver(function (changes) {
            for (const change of changes) {
              if (change.type === "attributes") {
                if (change.target instanceof HTMLIFrameElement)
                  tell(change.target);
                continue;
              }
              for (const node of change.addedNodes) {
                if (node instanceof HTMLIFrameElement)
                  tell(node);
                else if (node instanceof Element)
                  node.querySelectorAll("iframe").forEach(tell);
              }
            }
          }).observe(document, { subtree: true, childList: true, attributes: true,
                                 attributeFilter: ["src"] });
        })JS";

} // namespace

bool is_loopback_web_uri(const std::string& uri)
{
    return uri.rfind("http://127.0.0.1:", 0) == 0 || uri.rfind("http://127.0.0.1/", 0) == 0;
}

struct WebView::State {
    const AppContext& context;
    WebViewHandlers handlers;
    bool automation = false;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    bool automation_view_handed_out = false;
    // The address of the load the shell itself started (the first load, Restart Services), until
    // its document is decided or the load fails: the one top-level document that may commit.
    std::optional<std::string> shell_load;
    // The address of the shell's latest load: the page that an empty document at the top gives
    // way to.
    std::string shell_page;
    // The shell's page said that the context menu on its way is for it, not for the web UI. Set
    // by the shell world's message; cleared by the next press of a button or key on the view and
    // by the menu that takes it, so a right-click whose menu never came (the page prevented it)
    // leaves nothing for a later click in the web UI.
    bool menu_for_shell_page = false;
    std::function<void(const std::string&)> menu_test_hook;
    // What of the view's history is in reach (session_history.h).
    std::unique_ptr<SessionHistory> history;

    // The user's answers to the web UI's media requests, kept until the shell ends; requests that
    // wait for the open question; the question's dialog while it is shown.
    std::map<MediaAsk, bool> media_answers;
    std::map<MediaAsk, std::vector<WebKitPermissionRequest*>> waiting_requests;
    GtkWidget* question_dialog = nullptr;
    MediaAsk question_ask = MediaAsk::Microphone;

    State(const AppContext& c, WebViewHandlers h, bool a)
        : context(c)
        , handlers(std::move(h))
        , automation(a)
    {
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The one way a document commits at the top: the shell names it first.
    void load(const std::string& uri)
    {
        if (!view)
            return;
        shell_load = uri;
        shell_page = uri;
        // A history of its own: no entry of the page shown so far stays to be stepped back to.
        history->load_afresh(uri);
    }

    // Every address the web view hands on leaves without the frame's token.
    void open_external(const std::string& uri)
    {
        if (handlers.open_external)
            handlers.open_external(without_frame_token(uri));
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self)
    {
        const AppContext& context = static_cast<State*>(self)->context;
        const char* path = webkit_uri_scheme_request_get_path(request);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // Only the app's own host serves the page; "brx://elsewhere/" is not a second origin.
        if (!is_app_origin_uri(uri ? uri : "")) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto served = serve_asset(context.assets, context.script_hashes, path ? path : "/");
        if (!served) {
            GError* error
                = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* body = new std::string(std::move(served->body));
        const gsize size = body->size();
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); },
            body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response
            = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (!served->csp.empty())
            soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self)
    {
        auto* state = static_cast<State*>(self);
        // The automation session drives the one window there is.
        if (!state->view || state->automation_view_handed_out)
            return nullptr;
        state->automation_view_handed_out = true;
        return state->view;
    }

    static void on_automation_started(
        WebKitWebContext*, WebKitAutomationSession* session, gpointer self)
    {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Brivantix");
        webkit_application_info_set_version(info, 0, 2, 23);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
    }

    static gboolean on_script_message(
        WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self)
    {
        auto* state = static_cast<State*>(self);
        auto pending = std::make_shared<PendingReply>();
        pending->reply = webkit_script_message_reply_ref(reply);
        pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        state->handlers.call(read_posted_call(value),
            [pending](const std::string& envelope) { pending->answer_on_main(envelope); });
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self)
    {
        // The page never gets a second web view; a new browsing context (a "_blank" link, the help
        // address) goes to the system's default handler through the opener's scope.
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri)
            static_cast<State*>(self)->open_external(uri);
        return nullptr;
    }

    // For the start-up benchmark: one "first-paint" line on standard output after the first frame
    // that follows the page's load.
    static void on_load_changed_report_paint(
        WebKitWebView* web_view, WebKitLoadEvent event, gpointer)
    {
        if (event != WEBKIT_LOAD_FINISHED)
            return;
        g_signal_handlers_disconnect_by_func(
            web_view, reinterpret_cast<gpointer>(on_load_changed_report_paint), nullptr);
        GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(web_view));
        if (!clock)
            return;
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer) {
            std::fputs("first-paint\n", stdout);
            std::fflush(stdout);
            g_signal_handlers_disconnect_matched(
                c, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, reinterpret_cast<gpointer>(0x1));
        }),
            reinterpret_cast<gpointer>(0x1));
        gtk_widget_queue_draw(GTK_WIDGET(web_view));
    }

    // A media request of the web UI is put to the user once per kind; the answer then holds for
    // every later request of that kind. WebKit does not tell which document asked: the top-level
    // document is the app's own page (the navigation fence), whose script never asks, and WebKit
    // lets a frame ask only for what its element's "allow" list grants to its address, which the
    // page gives to the web UI's frame alone. Everything else is denied here: WebKit's own answer
    // would let a frame lock the pointer.
    static gboolean on_permission_request(
        WebKitWebView*, WebKitPermissionRequest* request, gpointer self)
    {
        auto* state = static_cast<State*>(self);
        const auto ask = media_ask_of(request);
        if (!ask || !state->shows_app_page()) {
            webkit_permission_request_deny(request);
            return TRUE;
        }
        if (auto known = state->media_answers.find(*ask); known != state->media_answers.end()) {
            if (known->second)
                webkit_permission_request_allow(request);
            else
                webkit_permission_request_deny(request);
            return TRUE;
        }
        state->waiting_requests[*ask].push_back(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)));
        state->ask_next_question();
        return TRUE;
    }

    bool shows_app_page() const
    {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && is_app_origin_uri(uri);
    }

    void ask_next_question()
    {
        if (question_dialog)
            return;
        for (const auto& [ask, requests] : waiting_requests) {
            if (requests.empty())
                continue;
            GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
            GtkWindow* parent = top && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
            question_ask = ask;
            question_dialog = gtk_message_dialog_new(parent,
                GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question_of(ask).c_str());
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question_dialog), "%s",
                detail_of(ask, context.window.title).c_str());
            gtk_window_set_title(GTK_WINDOW(question_dialog), context.window.title.c_str());
            gtk_dialog_add_buttons(GTK_DIALOG(question_dialog), "_Deny", GTK_RESPONSE_REJECT,
                "_Allow", GTK_RESPONSE_ACCEPT, nullptr);
            gtk_dialog_set_default_response(GTK_DIALOG(question_dialog), GTK_RESPONSE_REJECT);
            g_signal_connect(question_dialog, "response", G_CALLBACK(on_question_answered), this);
            gtk_widget_show_all(question_dialog);
            return;
        }
    }

    // Closing the dialog counts as "Deny".
    static void on_question_answered(GtkDialog* dialog, gint response, gpointer self)
    {
        auto* state = static_cast<State*>(self);
        const bool allowed = response == GTK_RESPONSE_ACCEPT;
        const MediaAsk ask = state->question_ask;
        state->media_answers[ask] = allowed;
        std::vector<WebKitPermissionRequest*> requests = std::move(state->waiting_requests[ask]);
        state->waiting_requests.erase(ask);
        for (WebKitPermissionRequest* request : requests) {
            if (allowed)
                webkit_permission_request_allow(request);
            else
                webkit_permission_request_deny(request);
            g_object_unref(request);
        }
        state->question_dialog = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        state->ask_next_question();
    }

    // WebKit's menu as WebKit offers it, less Open Link (below), with two changes. On the shell's
    // own screens (and any top-level document that is not the app's page) its Back, Forward, Stop
    // and Reload would act on the top window, where only the shell's own loads commit, so they
    // are not offered; in the web UI they act on the clicked frame as WebKit has them do. And an
    // item that copies an address carrying the frame's token is the shell's own copy of it
    // without the token (Copy Image of such a picture, which would copy the address beside it,
    // is not offered); the items that open an address in a new window hand it to the shell's
    // new-window path, which takes the token out on the way to the default browser.
    static gboolean on_context_menu(
        WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer self)
    {
        auto* state = static_cast<State*>(self);
        const bool for_shell_page
            = std::exchange(state->menu_for_shell_page, false) || !state->shows_app_page();
        std::vector<WebKitContextMenuItem*> items;
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next)
            items.push_back(WEBKIT_CONTEXT_MENU_ITEM(item->data));
        guint position = 0;
        for (WebKitContextMenuItem* item : items) {
            // WebKit's Open Link loads the link in its target, "_top" included, past the frame's
            // sandbox: the web UI's link to about:blank would replace the shell's page, which
            // the commit guard then loads again, with a new start-up run. Open Link in New Window
            // stays.
            if (webkit_context_menu_item_get_stock_action(item)
                    == WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK
                || (for_shell_page && is_history_or_loader_item(item))) {
                webkit_context_menu_remove(menu, item);
                continue;
            }
            // Shown as WebKit shows a step it cannot take: there, but not to be chosen.
            if (!for_shell_page && state->leads_out_of_reach(item)) {
                webkit_context_menu_insert(
                    menu, inert_item(item, "step-out-of-reach"), static_cast<gint>(position));
                webkit_context_menu_remove(menu, item);
                ++position;
                continue;
            }
            const char* address = copied_address(item, hit);
            if (address && without_frame_token(address) != address) {
                // The picture cannot be copied without its address: that item is not offered.
                if (webkit_context_menu_item_get_stock_action(item)
                    == WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD) {
                    webkit_context_menu_remove(menu, item);
                    continue;
                }
                webkit_context_menu_insert(
                    menu, shell_copy_item(item, address), static_cast<gint>(position));
                webkit_context_menu_remove(menu, item);
            }
            ++position;
        }
        drop_stray_separators(menu);
        // A menu left with nothing in it is not shown.
        return webkit_context_menu_get_n_items(menu) == 0;
    }

    // WebKit's Back or Forward, offered because its list has an entry that way, where that entry
    // is one the web UI no longer answers at (an earlier showing). WebKit's own item for a step
    // it cannot take, shown but not to be chosen, is left as it is.
    bool leads_out_of_reach(WebKitContextMenuItem* item) const
    {
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
            return webkit_web_view_can_go_back(view)
                && !history->step_in_reach(SessionHistory::Step::Back);
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
            return webkit_web_view_can_go_forward(view)
                && !history->step_in_reach(SessionHistory::Step::Forward);
        default:
            return false;
        }
    }

    // Separators that no longer stand between two items: at either end, or after another one.
    static void drop_stray_separators(WebKitContextMenu* menu)
    {
        std::vector<WebKitContextMenuItem*> stray;
        bool after_item = false;
        WebKitContextMenuItem* pending = nullptr;
        for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
            if (!webkit_context_menu_item_is_separator(item)) {
                after_item = true;
                pending = nullptr;
                continue;
            }
            if (!after_item || pending)
                stray.push_back(item);
            else
                pending = item;
        }
        if (pending)
            stray.push_back(pending);
        for (WebKitContextMenuItem* item : stray)
            webkit_context_menu_remove(menu, item);
    }

    // An empty document has no response, so the response check cannot keep it from the top.
    // The web UI cannot move the top window at all (its frame is sandboxed without the
    // top-navigation flags); what remains is a top-level "about:" load that no frame asked for,
    // such as a link to about:blank dropped on the window. It has already replaced the page when
    // WebKit says so, so the shell's page is loaded again at once rather than left blank.
    static void on_load_changed_guard_top(
        WebKitWebView* web_view, WebKitLoadEvent event, gpointer self)
    {
        if (event != WEBKIT_LOAD_COMMITTED)
            return;
        auto* state = static_cast<State*>(self);
        const char* raw_uri = webkit_web_view_get_uri(web_view);
        std::string uri = raw_uri ? raw_uri : "";
        if (is_app_origin_uri(uri))
            state->history->page_committed();
        if (!is_empty_document_uri(uri) || state->shell_page.empty())
            return;
        log_blocked("a top-level document from", uri, ": the page is loaded again");
        state->load(state->shell_page);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
        WebKitPolicyDecisionType type, gpointer self)
    {
        auto* state = static_cast<State*>(self);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action
                = webkit_navigation_policy_decision_get_navigation_action(navigation);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            if (const char* uri = webkit_uri_request_get_uri(request))
                state->open_external(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // The one place WebKit tells the top-level document apart from a frame: whatever a
            // navigation action let through, only the load the shell started commits at the top.
            // A frame may move the top window to the top's own origin without any gesture, and
            // anywhere after a click in it: a second start-up run would restart every service,
            // about:blank or another page would take the page away.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
                return FALSE;
            WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
            const char* raw_uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            std::string uri = raw_uri ? raw_uri : "";
            if (state->shell_load == uri) {
                state->shell_load.reset();
                return FALSE;
            }
            log_blocked("a top-level document from", uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        // Navigation actions come for the top-level document and for frames alike; WebKit does not
        // tell them apart here, so nothing that a frame may load is refused here. The top-level
        // document is held elsewhere: the page's frame is sandboxed without the top-navigation
        // flags, so the engine refuses the web UI and its frames every move of the top window;
        // the response check above lets only the shell's own load commit there; the commit guard
        // replaces an empty document that still arrives. The page's policy lets its frame show
        // pages of 127.0.0.1 only (the web UI). Frames inside the web UI are the web UI's to
        // allow: its own pages, empty documents and documents made from its data. No frame shows
        // the app's own page, so a navigation to it that the shell did not start is refused here
        // already, before the page is asked to unload.
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* raw_uri = webkit_uri_request_get_uri(request);
        std::string uri = raw_uri ? raw_uri : "";
        // A step through history (Back, Forward, a key, the web UI's history.go()) goes only to an
        // entry of the web UI's present showing; the shell's own load of its page is a step to the
        // one entry of its new history.
        if (webkit_navigation_action_get_navigation_type(action)
                == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD
            && state->shell_load != uri && !state->history->allow_step()) {
            log_blocked("a step through history to", uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (is_app_origin_uri(uri)) {
            if (state->shell_load == uri)
                return FALSE;
            log_blocked("a navigation to", uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (is_local_document_uri(uri) || is_loopback_web_uri(uri))
            return FALSE;
        // Anything else leaves the app: a link the user followed goes to the default browser
        // (within the opener's scope); a scripted navigation, such as a frame trying to move the
        // top window away, or a dropped file, goes nowhere.
        if (webkit_navigation_action_is_user_gesture(action)
            && webkit_navigation_action_get_navigation_type(action)
                == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
            state->open_external(uri);
        else
            log_blocked("a navigation to", uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
};

WebView::WebView(const AppContext& context, const std::string& token, WebViewOptions options,
    WebViewHandlers handlers)
    : m_state(std::make_unique<State>(context, std::move(handlers), options.automation))
{
    const bool automation = options.automation;
    State* state = m_state.get();
    state->web_context = new_web_context_with_app_folders();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->web_context);
    std::string scheme(kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        state->web_context, scheme.c_str(), State::on_scheme_request, state, nullptr);
    if (automation) {
        webkit_web_context_set_automation_allowed(state->web_context, TRUE);
        g_signal_connect(state->web_context, "automation-started",
            G_CALLBACK(State::on_automation_started), state);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string handler(kMessageHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, handler.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(State::on_script_message), state);
    std::string bootstrap = bridge_bootstrap_script(token);
    WebKitUserScript* script
        = webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string menu_signal = std::string("script-message-received::") + kShellPageMenuHandler;
    g_signal_connect(content, menu_signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
            static_cast<State*>(self)->menu_for_shell_page = true;
        }),
        state);
    webkit_user_content_manager_register_script_message_handler_in_world(
        content, kShellPageMenuHandler, kShellWorld);
    WebKitUserScript* menu_script = webkit_user_script_new_for_world(kShellPageMenuScript,
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kShellWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, menu_script);
    webkit_user_script_unref(menu_script);
    std::string frame_signal = std::string("script-message-received::") + kShellPageFrameHandler;
    g_signal_connect(content, frame_signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            G_GNUC_END_IGNORE_DEPRECATIONS
            if (!jsc_value_is_string(value))
                return;
            char* address = jsc_value_to_string(value);
            static_cast<State*>(self)->history->frame_pointed_at(address ? address : "");
            g_free(address);
        }),
        state);
    webkit_user_content_manager_register_script_message_handler_in_world(
        content, kShellPageFrameHandler, kShellWorld);
    WebKitUserScript* frame_script = webkit_user_script_new_for_world(kShellPageFrameScript,
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kShellWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, frame_script);
    webkit_user_script_unref(frame_script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(
        settings, std::getenv("BRIVANTA_DEVTOOLS") != nullptr);
    // The web UI's frame may use the microphone and capture the screen once the user agrees.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (options.mock_capture_devices)
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
        state->web_context, "user-content-manager", content, "settings", settings,
        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    state->history = std::make_unique<SessionHistory>(state->view, kShellWorld);
    // The window owns the widget; once it is destroyed nothing here touches it again.
    g_signal_connect(state->view, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<State*>(self)->view = nullptr; }),
        state);
    g_signal_connect(state->view, "decide-policy", G_CALLBACK(State::on_decide_policy), state);
    // A load of the shell's that fails leaves nothing for a frame's navigation to ride on.
    g_signal_connect(state->view, "load-failed",
        G_CALLBACK(
            +[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) -> gboolean {
                static_cast<State*>(self)->shell_load.reset();
                return FALSE;
            }),
        state);
    if (std::getenv("BRIVANTA_REPORT_FIRST_PAINT"))
        g_signal_connect(
            state->view, "load-changed", G_CALLBACK(State::on_load_changed_report_paint), state);
    g_signal_connect(
        state->view, "load-changed", G_CALLBACK(State::on_load_changed_guard_top), state);
    // A press reaches these handlers before WebKit's own, which hands it to the page: whatever
    // menu it brings is told apart afresh, and a step through history it brings is the user's.
    for (const char* press : { "button-press-event", "key-press-event", "touch-event" })
        g_signal_connect(state->view, press,
            G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                auto* s = static_cast<State*>(self);
                s->menu_for_shell_page = false;
                s->history->user_acted();
                return FALSE;
            }),
            state);
    g_signal_connect(state->view, "context-menu", G_CALLBACK(State::on_context_menu), state);
    g_signal_connect(state->view, "create", G_CALLBACK(State::on_create), state);
    g_signal_connect(
        state->view, "permission-request", G_CALLBACK(State::on_permission_request), state);
    g_signal_connect(state->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
        auto* s = static_cast<State*>(self);
        if (s->handlers.close)
            s->handlers.close();
    }),
        state);
}

WebView::~WebView() = default;

WebKitWebView* WebView::view() const
{
    return m_state->view;
}

void WebView::choose_compositing(RendererProbe& probe)
{
    if (!m_state->view || std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")
        || std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"))
        return;
    const auto renderer = probe.wait(std::chrono::milliseconds(1500));
    if (!renderer || !is_software_renderer(*renderer))
        return;
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(m_state->view), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log_line("OpenGL renders in software (" + *renderer + "): accelerated compositing is off");
}

void WebView::load(const std::string& uri)
{
    m_state->load(uri);
}

void WebView::evaluate(const std::string& script)
{
    if (!m_state->view)
        return;
    webkit_web_view_evaluate_javascript(m_state->view, script.c_str(),
        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool WebView::shows_app_page() const
{
    return m_state->shows_app_page();
}

void WebView::install_menu_test_hook(std::function<void(const std::string&)> activate)
{
    if (!m_state->automation || !m_state->view)
        return;
    m_state->menu_test_hook = std::move(activate);
    static constexpr const char* kTestHook = R"JS(
        if (location.protocol === "brx:" && window.top === window) {
          window.addEventListener("brx-test-menu", function (e) {
            window.webkit.messageHandlers.brxtest.postMessage(String(e.detail));
          });
        })JS";
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(m_state->view);
    webkit_user_content_manager_register_script_message_handler(content, "brxtest");
    g_signal_connect(content, "script-message-received::brxtest",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            G_GNUC_END_IGNORE_DEPRECATIONS
            char* id = jsc_value_to_string(value);
            auto* state = static_cast<State*>(self);
            if (state->menu_test_hook)
                state->menu_test_hook(id ? id : "");
            g_free(id);
        }),
        m_state.get());
    WebKitUserScript* script
        = webkit_user_script_new(kTestHook, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

} // namespace brx::shell
