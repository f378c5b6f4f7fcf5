// The IPC call path: one call of the page from the message it posted to its reply.
//
// Flow: decide where the posted call came from (the app's top-level page with the current token,
// or remote) and check its name against the window's access list; only then read and parse its
// arguments (ipc.h); then
// dispatch it: "plugin:<facility>|<command>" to the framework facilities (events, app, opener,
// dialog, window and updater), any other name to the command dispatcher, whose handlers run on the
// task runtime. The reply envelope goes back to the page on the main thread, as do the messages
// of a channel the call passed.
//
// Failure rule: a message that cannot be decoded answers "invalid IPC message: <why>", arguments
// over the size bound answer "the arguments of command <cmd> are too large: ..."; a call
// that is not granted, or not from the app's own page, answers "command <cmd> not allowed" and
// logs one line; a granted name that nothing serves answers "command <cmd> not found"; a
// handler's own error text is the rejection text, unchanged. Work that waits on files, processes
// or the network (the updater, the opener) runs on a blocking worker, never on the GTK thread.
//
// Threads: handle() is called on the main thread; replies and channel messages may come from any
// thread and are marshalled onto it.
#pragma once

#include "commands/dispatcher.h"
#include "core/task_runtime.h"
#include "shell/events_facility.h"
#include "shell/ipc.h"
#include "shell/updater/facility.h"
#include "shell/web_view.h"

#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <string>

namespace brx::shell {

class Application;

// Runs an updater or opener call on a blocking worker of `runtime` and answers it there; the
// updater's progress goes out through `send`. `facility` is null for the opener's calls. A call
// that no worker can be started for is answered at once, with the reason.
void run_facility_call(TaskRuntime& runtime, std::shared_ptr<updater::UpdaterFacility> facility,
    IpcCall call, commands::Reply reply, commands::Channel::Sender send);

class IpcCalls {
public:
    struct Host {
        // The top-level document is of the app origin (the view's current address).
        std::function<bool()> shows_app_page;
        // Runs a script in the page's top frame; main thread only.
        std::function<void(const std::string& script)> evaluate;
        // The window the window and dialog commands act on; null once it is gone.
        std::function<GtkWidget*()> window;
    };

    IpcCalls(Application& app, commands::Dispatcher dispatcher, Host host);

    // The token the bridge in the page adds to every call, drawn afresh for each process.
    const std::string& token() const { return m_token; }

    void handle(const PostedCall& posted, const PageAnswer& answer);

private:
    CallOrigin origin_of(const std::string& token) const;
    void deliver_channel(std::uint32_t id, const Json& payload);
    std::optional<Result<Json>> framework_command(
        const IpcCall& call, const commands::Reply& reply);
    void run_on_blocking_worker(const IpcCall& call, const commands::Reply& reply);
    std::shared_ptr<updater::UpdaterFacility> updater_facility();

    Application& m_app;
    commands::Dispatcher m_dispatcher;
    std::string m_token;
    Host m_host;
    EventsFacility m_events;
    std::shared_ptr<updater::UpdaterFacility> m_updater;
};

} // namespace brx::shell
