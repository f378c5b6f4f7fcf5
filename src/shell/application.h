// The desktop application over GTK 3 and WebKitGTK: one window "main" whose web view shows the
// embedded page from the "brx" scheme, the menu bar, IPC with the access check, events to the page,
// the opener, the message dialog and the window operations the page uses. This object holds the
// window, the loop and the exit gate and wires the parts: the web view (web_view.h), the IPC call
// path (ipc_calls.h) and the menu bar (menu_bar.h).
//
// Threads: everything GTK or WebKit runs on the main thread. Replies, events and channel messages
// may be produced on any thread; they are marshalled onto the GTK main context and dropped once the
// event loop has ended. Commands of the page run on the task runtime through the dispatcher.
//
// Exit: closing the window or Quit hides the window at once and raises the window's Destroyed event
// and then ExitRequested. Handlers that need time (stopping the services) hold the exit open with
// ExitGate::hold() and do their work off the main thread; the loop stays responsive and quits when
// the last hold is released.
#pragma once

#include "commands/app_handle.h"
#include "commands/dispatcher.h"
#include "shell/app_context.h"
#include "shell/menu.h"

#include <functional>
#include <memory>
#include <string>

namespace brx::shell {

enum class WindowEvent { Destroyed };
enum class RunEvent { Ready, ExitRequested, Exit };
enum class PresentOutcome { Presented, Closing };

class Application;

// Keeps the exit open while a handler finishes its work. The returned function releases the hold;
// call it exactly once, from any thread.
class ExitGate {
public:
    explicit ExitGate(Application& app)
        : m_app(app)
    {
    }
    std::function<void()> hold();

private:
    Application& m_app;
};

struct AppHandlers {
    // Runs once on the main thread when the loop starts, before the page loads. An error ends the
    // process with a panic ("Failed to setup app: <error>").
    std::function<Status(Application&)> setup;
    std::function<void(Application&, const std::string& item_id)> menu;
    std::function<void(Application&, WindowEvent, ExitGate&)> window_event;
    std::function<void(Application&, RunEvent, ExitGate&)> run_event;
};

class Application final : public commands::AppHandle {
public:
    Application(AppContext context, commands::Dispatcher dispatcher, AppHandlers handlers);
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Creates the window and runs the GTK loop until the exit completes. Answers the exit code.
    // When a restart was requested the caller re-executes the program.
    int run();
    bool restart_requested() const;

    const AppContext& context() const { return m_context; }

    // commands::AppHandle
    commands::StateRegistry& states() override { return m_states; }
    void emit(std::string_view event, const Json& payload) override;
    Status open_url(std::string_view url) override;
    Status open_path(const std::filesystem::path& path) override;
    Status reveal_path(const std::filesystem::path& path) override;
    Result<std::filesystem::path> resource_dir() override;
    Result<std::filesystem::path> home_dir() override;
    Result<std::filesystem::path> download_dir() override;
    [[noreturn]] void restart() override;

    // Main thread only.
    void set_menu_bar(const MenuBar& menu);
    void set_zoom(double factor);
    bool has_main_window() const;

    // Any thread.
    void run_on_main(std::function<void()> task);
    void navigate_main_to_app();
    void request_exit();
    // Any thread, without waiting: on the main loop, brings the main window to the front and
    // calls `answered` with Presented, or, once the exit has begun, with Closing (the window is
    // gone for good). Dropped without a call when the loop has ended.
    void present_main_window(std::function<void(PresentOutcome)> answered);

    struct Impl;

private:
    friend class ExitGate;
    AppContext m_context;
    commands::StateRegistry m_states;
    std::unique_ptr<Impl> m_impl;
};

} // namespace brx::shell
