#include "shell/application.h"

#include "core/panic.h"
#include "core/task_runtime.h"
#include "platform/platform.h"
#include "shell/dialog_facility.h"
#include "shell/events_facility.h"
#include "shell/gpu_probe.h"
#include "shell/ipc.h"
#include "shell/opener_facility.h"
#include "shell/updater/facility.h"
#include "shell/webview_folders.h"
#include "shell/window_facility.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <mutex>
#include <random>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace brx::shell {

namespace {

    std::string random_token()
    {
        std::random_device device;
        std::string token;
        static constexpr char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 32; ++i)
            token += kHex[device() & 15];
        return token;
    }

    bool automation_requested()
    {
        const char* value = std::getenv("BRIVANTA_AUTOMATION");
        return value && std::string_view(value) == "1";
    }

    void log_line(const std::string& text)
    {
        std::fprintf(stderr, "[shell] %s\n", text.c_str());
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
            release();
        }
        void release()
        {
            if (reply)
                webkit_script_message_reply_unref(reply);
            if (context)
                g_object_unref(context);
            reply = nullptr;
            context = nullptr;
        }
    };

} // namespace

struct Application::Impl {
    Application& app;
    AppHandlers handlers;
    commands::Dispatcher dispatcher;
    std::string token = random_token();
    bool automation = automation_requested();

    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    bool automation_view_handed_out = false;

    std::atomic<bool> loop_running { false };
    std::atomic<bool> restart { false };
    bool exiting = false;
    int exit_holds = 0;
    bool exit_finished = false;
    int last_width = 0;
    int last_height = 0;
    EventsFacility events { [this](std::string_view event, const Json& payload) {
        deliver_event(event, payload);
    } };
    std::shared_ptr<updater::UpdaterFacility> updater;

    Impl(Application& owner, commands::Dispatcher d, AppHandlers h)
        : app(owner)
        , handlers(std::move(h))
        , dispatcher(std::move(d))
    {
    }

    // ----- exit -------------------------------------------------------------------------------

    void begin_exit()
    {
        if (exiting)
            return;
        exiting = true;
        // The window disappears at once; the services may take a while to stop.
        if (window)
            gtk_widget_hide(window);
        ExitGate gate(app);
        ++exit_holds; // our own hold while the handlers run
        if (handlers.window_event)
            catch_panic([&] { handlers.window_event(app, WindowEvent::Destroyed, gate); });
        if (handlers.run_event)
            catch_panic([&] { handlers.run_event(app, RunEvent::ExitRequested, gate); });
        release_hold();
    }

    void release_hold()
    {
        if (--exit_holds > 0 || exit_finished)
            return;
        exit_finished = true;
        ExitGate gate(app);
        if (handlers.run_event)
            catch_panic([&] { handlers.run_event(app, RunEvent::Exit, gate); });
        if (window) {
            GtkWidget* w = window;
            window = nullptr;
            view = nullptr;
            gtk_widget_destroy(w);
        }
        gtk_main_quit();
    }

    // ----- window -----------------------------------------------------------------------------

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self)
    {
        static_cast<Impl*>(self)->begin_exit();
        return TRUE;
    }

    static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer self)
    {
        auto* impl = static_cast<Impl*>(self);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        int scale = gtk_widget_get_scale_factor(widget);
        if (width != impl->last_width || height != impl->last_height) {
            impl->last_width = width;
            impl->last_height = height;
            Json size = Json::object();
            size["width"] = width * scale;
            size["height"] = height * scale;
            impl->deliver_event(kWindowResizedEvent, size);
        }
        return FALSE;
    }

    void create_window()
    {
        const WindowConfig& config = app.m_context.window;
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        apply_min_size(GTK_WINDOW(window), config.min_width, config.min_height);
        gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
        if (config.centered)
            gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        accelerators = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
        create_web_view();
        gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    }

    // ----- web view ---------------------------------------------------------------------------

    // Accelerated compositing through a software rasterizer costs several times the CPU of
    // drawing the page directly, at every change of the page; WebKit's own switches still win.
    void choose_compositing(RendererProbe& probe)
    {
        if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") || std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"))
            return;
        const auto renderer = probe.wait(std::chrono::milliseconds(1500));
        if (!renderer || !is_software_renderer(*renderer))
            return;
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(view), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        log_line("OpenGL renders in software (" + *renderer + "): accelerated compositing is off");
    }

    void create_web_view()
    {
        web_context = new_web_context_with_app_folders();
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        std::string scheme(kAppScheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        webkit_web_context_register_uri_scheme(
            web_context, scheme.c_str(), on_scheme_request, this, nullptr);
        if (automation) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(
                web_context, "automation-started", G_CALLBACK(on_automation_started), this);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        std::string handler(kMessageHandlerName);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, handler.c_str(), nullptr);
        std::string signal = "script-message-with-reply-received::" + handler;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
        std::string bootstrap = bridge_bootstrap_script(token);
        WebKitUserScript* script
            = webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(
            settings, std::getenv("BRIVANTA_DEVTOOLS") != nullptr);
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
            "user-content-manager", content, "settings", settings, "is-controlled-by-automation",
            automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        if (std::getenv("BRIVANTA_REPORT_FIRST_PAINT"))
            g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed_report_paint), this);
        g_signal_connect(view, "create", G_CALLBACK(on_create), this);
        // window.close() of the page, or an automation driver closing its window.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
            static_cast<Impl*>(self)->begin_exit();
        }),
            this);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self)
    {
        auto* impl = static_cast<Impl*>(self);
        const AppContext& context = impl->app.m_context;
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
        auto* impl = static_cast<Impl*>(self);
        // The automation session drives the one window there is.
        if (!impl->view || impl->automation_view_handed_out)
            return nullptr;
        impl->automation_view_handed_out = true;
        return impl->view;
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

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self)
    {
        // The page never gets a second web view; a new browsing context (a "_blank" link, the help
        // address) goes to the system's default handler through the opener's scope.
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri)
            static_cast<Impl*>(self)->open_external(uri);
        return nullptr;
    }

    void open_external(const std::string& uri)
    {
        if (!opener_url_allowed(uri)) {
            log_line("refused to open " + uri + ": outside the opener's scope");
            return;
        }
        if (auto opened = app.open_url(uri); !opened)
            log_line("could not open " + uri + ": " + opened.error());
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

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
        WebKitPolicyDecisionType type, gpointer self)
    {
        auto* impl = static_cast<Impl*>(self);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action
                = webkit_navigation_policy_decision_get_navigation_action(navigation);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            if (const char* uri = webkit_uri_request_get_uri(request))
                impl->open_external(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // The one place WebKit tells the top-level document apart from a frame: whatever a
            // navigation action let through, no document but the app's own commits at the top.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
                return FALSE;
            WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
            const char* raw_uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            std::string uri = raw_uri ? raw_uri : "";
            if (is_app_origin_uri(uri) || uri == "about:blank")
                return FALSE;
            log_line("blocked a top-level document from " + uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        // Navigation actions come for the top-level document and for frames alike. Frames may show
        // pages of 127.0.0.1 (the web UI); the response check above keeps those out of the top.
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* raw_uri = webkit_uri_request_get_uri(request);
        std::string uri = raw_uri ? raw_uri : "";
        if (is_app_origin_uri(uri) || uri == "about:blank" || is_loopback_web_uri(uri))
            return FALSE;
        // Anything else leaves the app: a link the user followed goes to the default browser
        // (within the opener's scope); a scripted navigation, such as a frame trying to move the
        // top window away, or a dropped file, goes nowhere.
        if (webkit_navigation_action_is_user_gesture(action)
            && webkit_navigation_action_get_navigation_type(action)
                == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
            impl->open_external(uri);
        else
            log_line("blocked a navigation to " + uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static bool is_loopback_web_uri(const std::string& uri)
    {
        return uri.rfind("http://127.0.0.1:", 0) == 0 || uri.rfind("http://127.0.0.1/", 0) == 0;
    }

    // ----- IPC --------------------------------------------------------------------------------

    CallOrigin origin_of(const IpcCall& call) const
    {
        if (!view || call.token != token)
            return CallOrigin::Remote;
        const char* uri = webkit_web_view_get_uri(view);
        return uri && is_app_origin_uri(uri) ? CallOrigin::AppTopLevel : CallOrigin::Remote;
    }

    static gboolean on_script_message(
        WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self)
    {
        auto* impl = static_cast<Impl*>(self);
        auto pending = std::make_shared<PendingReply>();
        pending->reply = webkit_script_message_reply_ref(reply);
        pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        char* text = jsc_value_to_json(value, 0);
        std::string message_text = text ? text : "null";
        g_free(text);
        impl->handle_call(message_text, pending);
        return TRUE;
    }

    commands::Reply make_reply(const std::string& cmd, std::shared_ptr<PendingReply> pending)
    {
        return commands::Reply(cmd, [this, pending](Result<Json> outcome) {
            std::string text = to_json_compact(
                outcome ? ipc_ok_reply(std::move(*outcome)) : ipc_error_reply(outcome.error()));
            app.run_on_main([pending, text] { pending->answer_on_main(text); });
        });
    }

    void handle_call(const std::string& message_text, const std::shared_ptr<PendingReply>& pending)
    {
        auto message = parse_json(message_text);
        auto call = message ? parse_ipc_call(*message) : Result<IpcCall>(fail(message.error()));
        if (!call) {
            pending->answer_on_main(
                to_json_compact(ipc_error_reply("invalid IPC message: " + call.error())));
            return;
        }
        CallOrigin origin = origin_of(*call);
        const std::string label = app.m_context.window.label;
        if (app.m_context.access.check(call->cmd, label, label, origin)
            != AccessDecision::Allowed) {
            log_line("refused " + call->cmd
                + (origin == CallOrigin::Remote ? " from a remote caller" : ""));
            pending->answer_on_main(to_json_compact(ipc_error_reply(not_allowed_text(call->cmd))));
            return;
        }
        commands::Reply reply = make_reply(call->cmd, pending);
        if (call->cmd.rfind("plugin:", 0) == 0) {
            handle_framework_command(*call, reply);
            return;
        }
        commands::Invocation invocation { call->cmd, std::move(call->args), reply, &app,
            [this](std::uint32_t id, const Json& payload) {
                std::string script = channel_delivery_script(id, payload);
                app.run_on_main([this, script] { evaluate(script); });
            } };
        if (!dispatcher.dispatch(std::move(invocation)))
            reply.reject(not_found_text(call->cmd));
    }

    void evaluate(const std::string& script)
    {
        if (!view)
            return;
        webkit_web_view_evaluate_javascript(view, script.c_str(),
            static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void deliver_event(std::string_view event, const Json& payload)
    {
        evaluate(event_delivery_script(event, payload));
    }

    // ----- framework commands (main thread) ----------------------------------------------------

    void handle_framework_command(const IpcCall& call, const commands::Reply& reply)
    {
        auto outcome = framework_command(call, reply);
        if (outcome)
            reply.answer(std::move(*outcome));
    }

    // Answers the outcome, or nullopt when the command answers later by itself (dialogs).
    std::optional<Result<Json>> framework_command(const IpcCall& call, const commands::Reply& reply)
    {
        const std::string& cmd = call.cmd;
        const Json& args = call.args;
        const AppContext& context = app.m_context;

        if (auto handled = events.handle(cmd, args))
            return *handled;
        if (cmd == "plugin:app|version")
            return Result<Json>(Json(context.version));
        if (cmd == "plugin:app|name")
            return Result<Json>(Json(context.product_name));
        if (cmd == "plugin:app|identifier")
            return Result<Json>(Json(context.identifier));
        if (cmd == "plugin:app|framework_version")
            return Result<Json>(Json(std::to_string(webkit_get_major_version()) + "."
                + std::to_string(webkit_get_minor_version()) + "."
                + std::to_string(webkit_get_micro_version())));
        if (cmd.rfind("plugin:updater|", 0) == 0 || cmd == "plugin:resources|close") {
            run_updater_command(call, reply);
            return std::nullopt;
        }
        if (auto handled = opener_command(cmd, args))
            return *handled;
        if (cmd == "plugin:dialog|message") {
            show_message_dialog(
                window ? GTK_WINDOW(window) : nullptr, app.m_context.product_name, args, reply);
            return std::nullopt;
        }
        if (auto handled = window_command(window, cmd, args))
            return *handled;
        return Result<Json>(fail(not_found_text(cmd)));
    }

    // The updater's work fetches and unpacks: it runs on a blocking worker, never on the GTK
    // thread; progress goes back to the page on the call's channel.
    void run_updater_command(const IpcCall& call, const commands::Reply& reply)
    {
        std::shared_ptr<updater::UpdaterFacility> facility = updater_facility();
        if (!facility) {
            reply.answer(Result<Json>(fail("The updater cannot locate the application folder")));
            return;
        }
        auto send = [this](std::uint32_t id, const Json& payload) {
            std::string script = channel_delivery_script(id, payload);
            app.run_on_main([this, script] { evaluate(script); });
        };
        TaskRuntime::global().spawn_blocking([facility, call, reply, send] {
            const std::string& cmd = call.cmd;
            Result<Json> outcome = fail(not_found_text(cmd));
            catch_panic([&] {
                if (cmd == "plugin:updater|check")
                    outcome = facility->check(call.args);
                else if (cmd == "plugin:updater|download")
                    outcome = facility->download(call.args, send);
                else if (cmd == "plugin:updater|install")
                    outcome = facility->install(call.args);
                else if (cmd == "plugin:updater|download_and_install")
                    outcome = facility->download_and_install(call.args, send);
                else if (cmd == "plugin:resources|close") {
                    auto rid = call.args.find("rid");
                    if (rid != call.args.end() && rid->is_number_integer())
                        facility->close(static_cast<std::uint64_t>(rid->get<std::int64_t>()));
                    outcome = Json(nullptr);
                }
            });
            reply.answer(std::move(outcome));
        });
    }

    std::shared_ptr<updater::UpdaterFacility> updater_facility()
    {
        if (updater)
            return updater;
        auto target = updater::install_target_for(updater::launch_executable_path());
        if (!target)
            return nullptr;
        auto data = platform::user_data_dir();
        std::filesystem::path downloads
            = data ? *data / "shell-updates" : target->app_dir.parent_path() / ".shell-updates";
        updater = std::make_shared<updater::UpdaterFacility>(
            updater::with_environment_overrides(updater::UpdaterFacility::settings_from_json(
                app.m_context.updater_settings, app.m_context.version)),
            std::move(*target), std::move(downloads));
        return updater;
    }

    // ----- menu -------------------------------------------------------------------------------

    struct MenuActivation {
        Impl* impl;
        MenuItem item;
    };

    void activate_standard(StandardItem item)
    {
        switch (item) {
        case StandardItem::About: {
            GtkWidget* about = gtk_about_dialog_new();
            gtk_about_dialog_set_program_name(
                GTK_ABOUT_DIALOG(about), app.m_context.product_name.c_str());
            gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), app.m_context.version.c_str());
            gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(window));
            g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
            gtk_widget_show_all(about);
            break;
        }
        case StandardItem::Hide:
            gtk_window_iconify(GTK_WINDOW(window));
            break;
        case StandardItem::HideOthers:
        case StandardItem::ShowAll:
            break;
        case StandardItem::Quit:
            begin_exit();
            break;
        case StandardItem::Undo:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
            break;
        case StandardItem::Redo:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
            break;
        case StandardItem::Cut:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
            break;
        case StandardItem::Copy:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
            break;
        case StandardItem::Paste:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
            break;
        case StandardItem::SelectAll:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
        case StandardItem::Fullscreen: {
            GdkWindow* gdk = gtk_widget_get_window(window);
            if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
                gtk_window_unfullscreen(GTK_WINDOW(window));
            else
                gtk_window_fullscreen(GTK_WINDOW(window));
            break;
        }
        }
    }

    static const char* standard_label(StandardItem item)
    {
        switch (item) {
        case StandardItem::About:
            return "_About Brivantix";
        case StandardItem::Hide:
            return "_Hide Brivantix";
        case StandardItem::HideOthers:
            return "Hide _Others";
        case StandardItem::ShowAll:
            return "Show _All";
        case StandardItem::Quit:
            return "_Quit Brivantix";
        case StandardItem::Undo:
            return "_Undo";
        case StandardItem::Redo:
            return "_Redo";
        case StandardItem::Cut:
            return "Cu_t";
        case StandardItem::Copy:
            return "_Copy";
        case StandardItem::Paste:
            return "_Paste";
        case StandardItem::SelectAll:
            return "Select _All";
        case StandardItem::Fullscreen:
            return "_Full Screen";
        }
        return "";
    }

    static const char* standard_accelerator(StandardItem item)
    {
        switch (item) {
        case StandardItem::Quit:
            return "<Control>q";
        case StandardItem::Hide:
            return "<Control>h";
        case StandardItem::Undo:
            return "<Control>z";
        case StandardItem::Redo:
            return "<Control><Shift>z";
        case StandardItem::Cut:
            return "<Control>x";
        case StandardItem::Copy:
            return "<Control>c";
        case StandardItem::Paste:
            return "<Control>v";
        case StandardItem::SelectAll:
            return "<Control>a";
        case StandardItem::Fullscreen:
            return "F11";
        default:
            return "";
        }
    }

    void add_accelerator(GtkWidget* item, const std::string& accelerator)
    {
        if (accelerator.empty())
            return;
        guint key = 0;
        GdkModifierType modifiers = GdkModifierType(0);
        gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
        if (key != 0)
            gtk_widget_add_accelerator(
                item, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
    }

    void build_menu_bar(const MenuBar& spec)
    {
        if (menu_bar)
            gtk_widget_destroy(menu_bar);
        menu_bar = gtk_menu_bar_new();
        for (const auto& submenu : spec) {
            GtkWidget* top = gtk_menu_item_new_with_mnemonic(submenu.label.c_str());
            GtkWidget* menu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
            for (const auto& item : submenu.items) {
                GtkWidget* widget = nullptr;
                std::string accelerator;
                if (item.kind == MenuItem::Kind::Separator) {
                    widget = gtk_separator_menu_item_new();
                } else if (item.kind == MenuItem::Kind::Standard) {
                    widget = gtk_menu_item_new_with_mnemonic(standard_label(item.standard));
                    accelerator = standard_accelerator(item.standard);
                } else {
                    widget = gtk_menu_item_new_with_label(item.label.c_str());
                    accelerator = gtk_accelerator(item.accelerator);
                }
                if (item.kind != MenuItem::Kind::Separator) {
                    auto* activation = new MenuActivation { this, item };
                    g_signal_connect_data(
                        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                            auto* a = static_cast<MenuActivation*>(data);
                            if (a->item.kind == MenuItem::Kind::Standard)
                                a->impl->activate_standard(a->item.standard);
                            else if (a->impl->handlers.menu)
                                // A panic must not unwind through GTK's C frames: the hook has
                                // recorded it, and the menu goes on working.
                                catch_panic(
                                    [&] { a->impl->handlers.menu(a->impl->app, a->item.id); });
                        }),
                        activation,
                        [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
                        GConnectFlags(0));
                    gtk_widget_set_name(widget,
                        item.kind == MenuItem::Kind::Custom ? item.id.c_str()
                                                            : standard_label(item.standard));
                    add_accelerator(widget, accelerator);
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar), top);
        }
        gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
        gtk_widget_show_all(menu_bar);
    }

    // Activates a menu item by identifier, as a click would; used by the automation hook below.
    bool activate_menu_item(const std::string& id)
    {
        if (!menu_bar)
            return false;
        bool found = false;
        GList* tops = gtk_container_get_children(GTK_CONTAINER(menu_bar));
        for (GList* t = tops; t && !found; t = t->next) {
            GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
            if (!submenu)
                continue;
            GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
            for (GList* i = items; i; i = i->next) {
                if (id == gtk_widget_get_name(GTK_WIDGET(i->data))) {
                    gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
                    found = true;
                    break;
                }
            }
            g_list_free(items);
        }
        g_list_free(tops);
        return found;
    }
};

std::function<void()> ExitGate::hold()
{
    Application::Impl* impl = m_app.m_impl.get();
    ++impl->exit_holds;
    auto released = std::make_shared<std::atomic<bool>>(false);
    return [impl, released, app = &m_app] {
        if (released->exchange(true))
            return;
        app->run_on_main([impl] { impl->release_hold(); });
    };
}

Application::Application(AppContext context, commands::Dispatcher dispatcher, AppHandlers handlers)
    : m_context(std::move(context))
    , m_impl(std::make_unique<Impl>(*this, std::move(dispatcher), std::move(handlers)))
{
}

Application::~Application() = default;

bool Application::restart_requested() const
{
    return m_impl->restart.load();
}

int Application::run()
{
    // Asked now, answered while the window is built.
    RendererProbe renderer;
    gtk_init(nullptr, nullptr);
    // Every window of the process gets the icon; the pixbuf refers to the constant pixels in place.
    const WindowIcon& icon = m_context.window_icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
        icon.width, icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    m_impl->create_window();
    m_impl->loop_running = true;
    if (m_impl->handlers.setup) {
        if (auto status = m_impl->handlers.setup(*this); !status)
            panic("Failed to setup app: " + status.error());
    }
    ExitGate gate(*this);
    if (m_impl->handlers.run_event)
        m_impl->handlers.run_event(*this, RunEvent::Ready, gate);
    // A hidden hook for the end-to-end tests: activating a menu item by its identifier, as the
    // user would with the mouse, only while an automation session is allowed.
    if (m_impl->automation) {
        std::string test_hook = R"JS(
            if (location.protocol === "brx:" && window.top === window) {
              window.addEventListener("brx-test-menu", function (e) {
                window.webkit.messageHandlers.brxtest.postMessage(String(e.detail));
              });
            })JS";
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(m_impl->view);
        webkit_user_content_manager_register_script_message_handler(content, "brxtest");
        g_signal_connect(content, "script-message-received::brxtest",
            G_CALLBACK(
                +[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                    JSCValue* value = webkit_javascript_result_get_js_value(result);
                    G_GNUC_END_IGNORE_DEPRECATIONS
                    char* id = jsc_value_to_string(value);
                    static_cast<Impl*>(self)->activate_menu_item(id ? id : "");
                    g_free(id);
                }),
            m_impl.get());
        WebKitUserScript* script
            = webkit_user_script_new(test_hook.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // A terminal's Ctrl+C, Ctrl+\ or its closing (SIGHUP) and the session's SIGTERM take the
    // same exit path as closing the window, so the services are stopped rather than left behind
    // as orphans. GLib watches SIGQUIT for nobody, so it is handed on as SIGTERM.
    struct sigaction quit { };
    quit.sa_handler = +[](int) { ::kill(::getpid(), SIGTERM); };
    sigemptyset(&quit.sa_mask);
    quit.sa_flags = SA_RESTART;
    ::sigaction(SIGQUIT, &quit, nullptr);
    for (int signal_number : { SIGHUP, SIGINT, SIGTERM }) {
        g_unix_signal_add(
            signal_number,
            +[](gpointer self) -> gboolean {
                static_cast<Impl*>(self)->begin_exit();
                return G_SOURCE_CONTINUE;
            },
            m_impl.get());
    }
    m_impl->choose_compositing(renderer);
    std::string url = std::string(kAppOrigin) + "/" + m_context.window.page;
    webkit_web_view_load_uri(m_impl->view, url.c_str());
    gtk_widget_show_all(m_impl->window);
    gtk_main();
    m_impl->loop_running = false;
    return 0;
}

void Application::run_on_main(std::function<void()> task)
{
    if (!m_impl->loop_running.load())
        return;
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void Application::emit(std::string_view event, const Json& payload)
{
    std::string script = event_delivery_script(event, payload);
    run_on_main([this, script] { m_impl->evaluate(script); });
}

Status Application::open_url(std::string_view url)
{
    return open_with_default_handler(std::string(url));
}

Status Application::open_path(const std::filesystem::path& path)
{
    return open_path_with_default_handler(path);
}

Status Application::reveal_path(const std::filesystem::path& path)
{
    return reveal_in_file_manager(path);
}

Result<std::filesystem::path> Application::resource_dir()
{
    return platform::resource_dir();
}

Result<std::filesystem::path> Application::home_dir()
{
    auto home = platform::home_dir();
    if (!home)
        return fail("unknown path");
    return *home;
}

Result<std::filesystem::path> Application::download_dir()
{
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return std::filesystem::path(dir);
    auto home = platform::home_dir();
    if (!home)
        return fail("unknown path");
    return *home / "Downloads";
}

void Application::restart()
{
    m_impl->restart = true;
    request_exit();
    for (;;)
        pause();
}

void Application::set_menu_bar(const MenuBar& menu)
{
    m_impl->build_menu_bar(menu);
}

void Application::set_zoom(double factor)
{
    if (m_impl->view)
        webkit_web_view_set_zoom_level(m_impl->view, factor);
}

bool Application::has_main_window() const
{
    return m_impl->view != nullptr;
}

void Application::navigate_main_to_app()
{
    run_on_main([this] {
        if (m_impl->view) {
            std::string origin = std::string(kAppOrigin) + "/";
            webkit_web_view_load_uri(m_impl->view, origin.c_str());
        }
    });
}

void Application::request_exit()
{
    run_on_main([this] { m_impl->begin_exit(); });
}

void Application::present_main_window()
{
    run_on_main([this] {
        if (m_impl->window)
            gtk_window_present(GTK_WINDOW(m_impl->window));
    });
}

} // namespace brx::shell
