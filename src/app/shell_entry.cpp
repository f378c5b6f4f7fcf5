#include "app/shell_entry.h"

#include "audio/audio_bridge.h"
#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "core/fs.h"
#include "core/panic.h"
#include "core/task_runtime.h"
#include "issues/emission.h"
#include "platform/platform.h"
#include "services/instance_lock.h"
#include "services/metrics.h"
#include "services/service_slot.h"
#include "shell/application.h"
#include "shell/updater/install.h"
#include "shell/zoom.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace brx::app {

using shell::Application;
using shell::ExitGate;
using shell::MenuItem;
using shell::StandardItem;

namespace {

    shell::MenuBar application_menu()
    {
        return {
            { "BRIVANTIX",
                { MenuItem::predefined(StandardItem::About), MenuItem::separator(),
                    MenuItem::predefined(StandardItem::Hide),
                    MenuItem::predefined(StandardItem::HideOthers),
                    MenuItem::predefined(StandardItem::ShowAll), MenuItem::separator(),
                    MenuItem::predefined(StandardItem::Quit) } },
            { "Edit",
                { MenuItem::predefined(StandardItem::Undo),
                    MenuItem::predefined(StandardItem::Redo), MenuItem::separator(),
                    MenuItem::predefined(StandardItem::Cut),
                    MenuItem::predefined(StandardItem::Copy),
                    MenuItem::predefined(StandardItem::Paste),
                    MenuItem::predefined(StandardItem::SelectAll) } },
            { "View",
                { MenuItem::custom("zoom_in", "Zoom In", "CmdOrCtrl+="),
                    MenuItem::custom("zoom_out", "Zoom Out", "CmdOrCtrl+-"), MenuItem::separator(),
                    MenuItem::custom("zoom_reset", "Actual Size", "CmdOrCtrl+0"),
                    MenuItem::separator(), MenuItem::predefined(StandardItem::Fullscreen) } },
            { "Services", { MenuItem::custom("restart_services", "Restart Services") } },
            { "Diagnostics", { MenuItem::custom("open_diagnostics", "Diagnostics") } },
            { "Help",
                { MenuItem::custom("open_help", "Help"),
                    MenuItem::custom("open_in_browser", "Open in Browser (Debug)") } },
        };
    }

    Status setup_app(Application& app)
    {
        if (app.has_main_window())
            app.set_zoom(shell::kStartZoom);
        app.set_menu_bar(application_menu());
        return ok();
    }

    void open_in_browser_from_menu(Application& app)
    {
        auto config = load_or_create_from(default_vexmold_home());
        if (!config)
            return;
        std::string url = "http://" + config->web_host + ":" + std::to_string(config->web_port);
        (void)app.open_url(url);
    }

    // The same serialised path as the page's restart: the start-up lock keeps a start-up in
    // progress from interleaving, and the stop retires the generation of the services it ends, so
    // the health wait of the start-up that launched them sends nothing more into the reloaded page
    // and records no time-out. The reload then runs the start-up sequence again.
    void restart_services_from_menu(Application& app, std::shared_ptr<ServiceManagerSlot> slot)
    {
        {
            std::lock_guard serial(slot->start_mutex);
            EventEmitter emit = app.emitter();
            if (auto stopped = stop_for_restart(*slot, &emit); !stopped)
                panic(stopped.error());
        }
        app.navigate_main_to_app();
    }

    // Menu work that waits runs on a blocking worker; when no thread can be started for it, the
    // item does nothing and the log says why.
    void run_menu_item_on_worker(const std::string& id, std::function<void()> work)
    {
        if (auto spawned = TaskRuntime::global().spawn_blocking(std::move(work)); !spawned)
            std::fputs(
                ("[menu] " + id + " could not be run: " + spawned.error() + "\n").c_str(), stderr);
    }

    void handle_menu_event(Application& app, const std::string& id)
    {
        if (id == "zoom_in" || id == "zoom_out" || id == "zoom_reset") {
            auto zoom = app.states().get<shell::ZoomState>();
            auto guard = zoom->factor.lock();
            if (!guard)
                panic(guard.error());
            double& factor = **guard;
            factor = shell::next_zoom(factor,
                id == "zoom_in"        ? shell::ZoomAction::In
                    : id == "zoom_out" ? shell::ZoomAction::Out
                                       : shell::ZoomAction::Reset);
            app.set_zoom(factor);
        } else if (id == "open_help") {
            app.emit("brivanta://open-help", Json(nullptr));
        } else if (id == "open_diagnostics") {
            app.emit("brivanta://open-diagnostics", Json(nullptr));
        } else if (id == "open_in_browser") {
            run_menu_item_on_worker(id, [&app] { open_in_browser_from_menu(app); });
        } else if (id == "restart_services") {
            auto slot = app.states().get<ServiceManagerSlot>();
            // The stop may wait for a start-up and for busy analysis jobs: a blocking worker's
            // work, never a command worker's.
            run_menu_item_on_worker(id, [&app, slot] { restart_services_from_menu(app, slot); });
        }
    }

    // Both exit events lead here; the latch lets only the first stop the services. The stop can
    // take the whole graceful-shutdown time, so it runs on its own thread while the (already
    // hidden) window's loop keeps running, and the exit completes when the stop releases its hold.
    void cleanup_on_exit(Application& app, ExitGate& gate)
    {
        auto latch = app.states().get<ExitLatch>();
        auto slot = app.states().get<ServiceManagerSlot>();
        auto release = gate.hold();
        EventEmitter emit = app.emitter();
        std::thread([latch, slot, emit, release] {
            set_current_thread_name("exit-cleanup");
            catch_panic([&] { run_cleanup(*latch, *slot, emit); });
            release();
        }).detach();
    }

} // namespace

int run()
{
    // Before anything can start a child: the services' exits are only seen through waitpid.
    platform::restore_default_child_signal();

    // Read before anything can install a shell update, so a restart runs the installed build.
    // Another shell of this install (on another data directory) may install an update while this
    // one runs, or while it waits below for a closing shell: the lock keeps its install from
    // removing the folder this shell runs from. Both come before that wait, which can last
    // minutes.
    (void)shell::updater::launch_executable_path();
    if (auto held = shell::updater::hold_running_folder(); !held)
        std::fputs(("[shell] " + held.error() + "\n").c_str(), stderr);

    // One shell per data directory, decided before anything reads or writes it. A data directory
    // whose lock cannot be taken at all (one that cannot be written) is no reason to refuse the
    // user a window: the shell then runs without the check.
    const std::filesystem::path home = default_vexmold_home();
    std::optional<InstanceLock> instance;
    if (auto claim = InstanceLock::acquire(home); !claim) {
        std::fputs(("[shell] " + claim.error() + "; running without the one-shell check\n").c_str(),
            stderr);
    } else if (!*claim) {
        // A second start: it ends having touched no service, pid file or setting, unless the
        // running shell was closing and has ended meanwhile.
        SecondStart second = answer_second_start(
            home, [](const std::string& text) { std::fputs(text.c_str(), stderr); });
        if (!second.lock)
            return second.exit_code;
        instance = std::move(second.lock);
    } else {
        instance = std::move(*claim);
    }

    install_issue_reporting_panic_hook();

    // The shared state, in this order; every one exists before the loop starts.
    auto slot = std::make_shared<ServiceManagerSlot>();
    auto metrics = std::make_shared<MetricsState>();
    auto zoom = std::make_shared<shell::ZoomState>();
    auto latch = std::make_shared<ExitLatch>();

    // The settings only name the preferred output device here; a failure to load them leaves the
    // engine on the system default and is not reported.
    std::optional<std::string> preferred_device;
    if (auto config = load_or_create_from(default_vexmold_home()))
        preferred_device = config->audio_output_device_name;
    auto audio = audio::AudioEngineBridgeState::create(preferred_device);

    commands::Dispatcher dispatcher(commands::build_command_table(), TaskRuntime::global());

    shell::AppHandlers handlers;
    handlers.setup = setup_app;
    handlers.menu = handle_menu_event;
    handlers.window_event = [](Application& app, shell::WindowEvent event, ExitGate& gate) {
        if (event == shell::WindowEvent::Destroyed)
            cleanup_on_exit(app, gate);
    };
    handlers.run_event = [](Application& app, shell::RunEvent event, ExitGate& gate) {
        if (event == shell::RunEvent::ExitRequested)
            cleanup_on_exit(app, gate);
    };

    shell::AppContext context
        = shell::build_app_context_on_large_stack(+[] { return shell::app_context(); });

    static Application application(std::move(context), std::move(dispatcher), std::move(handlers));
    auto& registry = application.states();
    registry.manage(slot);
    registry.manage(metrics);
    registry.manage(zoom);
    registry.manage(latch);
    registry.manage(audio);

    // A later start on this data directory asks for the window through the lock's socket; the
    // request is posted to the main loop, which the listener never waits for, and answered there.
    if (instance) {
        auto listening = instance->listen([](PresentResponder respond) {
            application.present_main_window([respond](shell::PresentOutcome outcome) {
                const bool presented = outcome == shell::PresentOutcome::Presented;
                std::fputs(presented
                        ? "[shell] Another start asked for the window; bringing it to the front\n"
                        : "[shell] Another start asked for the window while closing; told it so\n",
                    stderr);
                respond(presented ? PresentAnswer::Presented : PresentAnswer::Closing);
            });
        });
        if (!listening)
            std::fputs(("[shell] " + listening.error() + "\n").c_str(), stderr);
    }

    int code = application.run();
    std::fflush(stdout);
    std::fflush(stderr);
    if (application.restart_requested()) {
        // The launch path, not /proc/self/exe: after a shell update the path names the new
        // executable while /proc/self/exe still names the old one.
        const std::string launch = shell::updater::launch_executable_path().string();
        const char* program = launch.empty() ? "/proc/self/exe" : launch.c_str();
        char* argv[] = { const_cast<char*>(program), nullptr };
        execv(program, argv);
        std::perror("[shell] restart failed");
    }
    // Detached threads (the crash monitor, task workers) may still run: end the process without
    // running static destructors under them.
    std::_Exit(code);
}

} // namespace brx::app
