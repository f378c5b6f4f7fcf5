// The window's web view: its web context, settings, the "brx" scheme that serves the embedded page,
// the bridge's message handler, and the navigation and new-window policy.
//
// Flow: the constructor makes a web context with the application's own folders, registers the
// scheme (secure, CORS-enabled) and, when automation is allowed, the automation session's view;
// it registers the message handler "brx" with replies and the document-start script that defines
// the bridge with the current token in the top frame, and creates the view with its settings. The
// Application then packs the widget into the window, chooses the compositing and loads the page.
// A message posted to the handler is handed on with its token and command read off it, its
// arguments unread, and an answer that replies to the page on the main thread (the IPC call path
// decides what it says).
//
// Navigation: pages of 127.0.0.1, empty documents (about:) and documents made from a frame's own
// data (blob:, data:) may load in a frame; only the loads the shell starts itself (load(): the
// first load, Restart Services) commit at the top, and the app's own page loads nowhere else.
// WebKit says which frame a navigation is for only once a response has come, so the top is held
// in three places: the page's frame is sandboxed without the top-navigation flags (the engine
// refuses the web UI and every frame in it any move of the top window, by script or click); the
// response check commits only the shell's own load at the top; an empty document, which has no
// response, that still commits at the top is replaced by the shell's page at once. The page's
// policy keeps its frame on 127.0.0.1; frames inside the web UI follow the web UI's own policy. A
// new browsing context (which is also what the engine makes of the web UI's "_top" links and
// forms) and a link the user follows elsewhere go to the system's default handler within the
// opener's scope; any other navigation elsewhere goes nowhere. Every address handed on leaves
// without the token the page gives the web UI in its frame's address (frame_token.h).
//
// History: each load of the shell's page begins a history of its own, and a step through history
// (Back, Forward, the web UI's own history.back() or history.go()) reaches only entries of the web
// UI's present showing, whose frame address carries the token the page answers; the shell's own
// script world tells the shell each address the page gives its frame (session_history.h).
//
// Context menu: WebKit's own, less Open Link (which would load a "_top" link of the web UI at the
// top, past the frame's sandbox). In the web UI its Back, Forward, Stop and Reload act on the
// clicked frame, as WebKit has them, except a Back or Forward that leads out of the web UI's
// present showing; on the shell's own screens they are not offered, since there they would act on
// the top window. WebKit does not say where the click was, so a script of the shell's own world in
// the top document says so when the right-click reached it, which a click in the web UI's frame
// never does. An item that copies an address with the frame's token copies it without the token,
// through the shell's own action; the items that open an address in a new window take the
// new-window path above.
//
// Permissions: media streams are on. The web UI's request for the microphone or for capturing
// the screen is put to the user in a dialog that names it; the answer holds for that kind until
// the shell ends. Every other permission request is denied, the pointer lock included.
//
// Failure rule: a scheme request for another host or a missing asset fails with "unknown host" or
// the asset's error text; a refused navigation or opening is one line on standard error. Nothing
// here panics. Main thread only.
#pragma once

#include "shell/app_context.h"
#include "shell/gpu_probe.h"
#include "shell/ipc.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace brx::shell {

// Replies to one call of the page with the reply envelope's text; call it on the main thread, at
// most once.
using PageAnswer = std::function<void(const std::string& envelope_text)>;

struct WebViewHandlers {
    // A message posted to the bridge's handler, read as far as the token and the command.
    std::function<void(const PostedCall& message, PageAnswer answer)> call;
    // window.close() of the page, or an automation driver closing its window.
    std::function<void()> close;
    // An address that leaves the app, for the system's default handler.
    std::function<void(const std::string& uri)> open_external;
};

struct WebViewOptions {
    // An automation session (WebKitWebDriver) may drive the view.
    bool automation = false;
    // WebKit's stand-in microphone, camera and screen instead of the machine's (tests).
    bool mock_capture_devices = false;
};

class WebView {
public:
    WebView(const AppContext& context, const std::string& token, WebViewOptions options,
        WebViewHandlers handlers);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // The view's widget; null once the window that held it is destroyed.
    WebKitWebView* view() const;

    // Accelerated compositing through a software rasterizer costs several times the CPU of
    // drawing the page directly, at every change of the page; WebKit's own switches still win.
    void choose_compositing(RendererProbe& probe);
    void load(const std::string& uri);
    void evaluate(const std::string& script);
    // True when the top-level document is of the app origin.
    bool shows_app_page() const;

    // The end-to-end tests' hook: the page's "brx-test-menu" event names a menu item to activate.
    // Only while an automation session is allowed.
    void install_menu_test_hook(std::function<void(const std::string& item_id)> activate);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// "http://127.0.0.1:<port>/..." or "http://127.0.0.1/...": the pages frames may show.
bool is_loopback_web_uri(const std::string& uri);

} // namespace brx::shell
