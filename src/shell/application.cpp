#include "shell/application.h"

#include "core/panic.h"
#include "core/task_runtime.h"
#include "platform/platform.h"
#include "shell/gpu_probe.h"
#include "shell/ipc.h"
#include "shell/ipc_calls.h"
#include "shell/menu_bar.h"
#include "shell/opener_facility.h"
#include "shell/web_view.h"
#include "shell/window_facility.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace brx::shell {

namespace {

    bool automation_requested()
    {
        const char* value = std::getenv("BRIVANTA_AUTOMATION");
        return value && std::string_view(value) == "1";
    }

    void log_line(const std::string& text)
    {
        std::fprintf(stderr, "[shell] %s\n", text.c_str());
    }

    constexpr int kMainThreadPanicStatus = 101;

    std::string display_failure_text()
    {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!x11 || !*x11) && (!wayland || !*wayland))
            return "Failed to initialize GTK: no display to open (neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set)";
        const char* name = gdk_get_display_arg_name();
        std::string display = name ? name : (x11 && *x11 ? x11 : wayland);
        return "Failed to initialize GTK: cannot open display " + display;
    }

} // namespace

struct Application::Impl {
    Application& app;
    AppHandlers handlers;
    bool automation = automation_requested();

    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    IpcCalls calls;
    std::unique_ptr<WebView> web;

    // Work handed to the main loop is queued from the start (it runs once the loop does) and
    // dropped once the loop has ended.
    std::atomic<bool> accepting_tasks { true };
    std::atomic<bool> restart { false };
    bool exiting = false;
    int exit_holds = 0;
    bool exit_finished = false;
    int last_width = 0;
    int last_height = 0;

    Impl(Application& owner, commands::Dispatcher dispatcher, AppHandlers h)
        : app(owner)
        , handlers(std::move(h))
        , calls(owner, std::move(dispatcher),
              IpcCalls::Host {
                  [this] { return web && web->shows_app_page(); },
                  [this](const std::string& script) {
                      if (web)
                          web->evaluate(script);
                  },
                  [this] { return window; },
              })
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
            impl->web->evaluate(event_delivery_script(kWindowResizedEvent, size));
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
        web = std::make_unique<WebView>(app.m_context, calls.token(),
            WebViewOptions { automation, false },
            WebViewHandlers {
                [this](const PostedCall& message, PageAnswer answer) {
                    calls.handle(message, answer);
                },
                [this] { begin_exit(); },
                [this](const std::string& uri) { open_external(uri); },
            });
        gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(web->view()), TRUE, TRUE, 0);
    }

    void open_external(const std::string& uri)
    {
        if (!opener_url_allowed(uri)) {
            log_line("refused to open " + uri + ": outside the opener's scope");
            return;
        }
        // The hand-over to the desktop's tool waits for it: never on the GTK thread.
        auto spawned = TaskRuntime::global().spawn_blocking([this, uri] {
            if (auto opened = app.open_url(uri); !opened)
                log_line("could not open " + uri + ": " + opened.error());
        });
        if (!spawned)
            log_line("could not open " + uri + ": " + spawned.error());
    }

    // ----- menu -------------------------------------------------------------------------------

    void activate(const MenuItem& item)
    {
        if (item.kind == MenuItem::Kind::Standard) {
            run_standard_item(item.standard,
                StandardItemTarget { window ? GTK_WINDOW(window) : nullptr, web->view(),
                    app.m_context.product_name, app.m_context.version, [this] { begin_exit(); } });
        } else if (handlers.menu) {
            // A panic must not unwind through GTK's C frames: the hook has recorded it, and the
            // menu goes on working.
            catch_panic([&] { handlers.menu(app, item.id); });
        }
    }

    void set_menu_bar(const MenuBar& spec)
    {
        if (menu_bar)
            gtk_widget_destroy(menu_bar);
        menu_bar = build_menu_bar(
            spec, accelerators, [this](const MenuItem& item) { activate(item); });
        gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
        gtk_widget_show_all(menu_bar);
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
    // GTK runs on this thread: a panic here reads "thread 'main'", not "unnamed thread".
    set_current_thread_name("main");
    if (!gtk_init_check(nullptr, nullptr)) {
        // The panic hook records the issue event and prints the text; the process then ends as a
        // panic of the main thread ends it.
        catch_panic([] { panic(display_failure_text()); });
        return kMainThreadPanicStatus;
    }
    // Asked now, answered while the window is built.
    RendererProbe renderer;
    // Every window of the process gets the icon; the pixbuf refers to the constant pixels in place.
    const WindowIcon& icon = m_context.window_icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
        icon.width, icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    m_impl->create_window();
    if (m_impl->handlers.setup) {
        if (auto status = m_impl->handlers.setup(*this); !status)
            panic("Failed to setup app: " + status.error());
    }
    ExitGate gate(*this);
    if (m_impl->handlers.run_event)
        m_impl->handlers.run_event(*this, RunEvent::Ready, gate);
    // A hidden hook for the end-to-end tests: activating a menu item by its identifier, as the
    // user would with the mouse, only while an automation session is allowed.
    m_impl->web->install_menu_test_hook(
        [impl = m_impl.get()](const std::string& id) { activate_menu_item(impl->menu_bar, id); });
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
    m_impl->web->choose_compositing(renderer);
    m_impl->web->load(std::string(kAppOrigin) + "/" + m_context.window.page);
    gtk_widget_show_all(m_impl->window);
    gtk_main();
    m_impl->accepting_tasks = false;
    return 0;
}

void Application::run_on_main(std::function<void()> task)
{
    if (!m_impl->accepting_tasks.load())
        return;
    auto* heap = new std::function<void()>(std::move(task));
    // Always queued, never run in place: until gtk_main() owns the default context (the window is
    // still being built, the renderer probe answered), "invoking" on it would run the task on the
    // calling thread, and GTK would be touched off its thread. A task queued then runs once the
    // loop starts.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void Application::emit(std::string_view event, const Json& payload)
{
    std::string script = event_delivery_script(event, payload);
    run_on_main([this, script] {
        if (m_impl->web)
            m_impl->web->evaluate(script);
    });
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
    m_impl->set_menu_bar(menu);
}

void Application::set_zoom(double factor)
{
    if (WebKitWebView* view = m_impl->web ? m_impl->web->view() : nullptr)
        webkit_web_view_set_zoom_level(view, factor);
}

bool Application::has_main_window() const
{
    return m_impl->web && m_impl->web->view() != nullptr;
}

void Application::navigate_main_to_app()
{
    run_on_main([this] {
        if (m_impl->web)
            m_impl->web->load(std::string(kAppOrigin) + "/");
    });
}

void Application::request_exit()
{
    run_on_main([this] { m_impl->begin_exit(); });
}

void Application::present_main_window(std::function<void(PresentOutcome)> answered)
{
    run_on_main([this, answered = std::move(answered)] {
        // Decided here, on the thread that begins the exit, so a request is never told the
        // window came to the front by a shell that is already on its way out.
        if (m_impl->exiting) {
            answered(PresentOutcome::Closing);
            return;
        }
        if (m_impl->window)
            gtk_window_present(GTK_WINDOW(m_impl->window));
        answered(PresentOutcome::Presented);
    });
}

} // namespace brx::shell
