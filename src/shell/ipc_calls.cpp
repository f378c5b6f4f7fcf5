/*
 * Takes each call posted by the page and decides access on the token and the command name alone;
 * only then are the arguments converted and parsed. Names starting with "plugin:" go to the
 * framework facilities: events, app information, the dialog, window queries, and the updater and
 * opener on a blocking worker. Other names go to the command dispatcher. Each path answers through
 * a commands::Reply, whose callback builds the envelope and hands it to the page's answer on the
 * main thread. Channel messages also move to the main thread before they are evaluated in the
 * page. The updater facility is made on first use and kept.
 */
#include "shell/ipc_calls.h"

#include "core/panic.h"
#include "core/task_runtime.h"
#include "platform/platform.h"
#include "shell/application.h"
#include "shell/dialog_facility.h"
#include "shell/opener_facility.h"
#include "shell/window_facility.h"

#include <cstdio>
#include <random>
#include <webkit2/webkit2.h>

namespace brx::shell {

namespace {

    // 32 hex digits, each from the low four bits of one random_device draw: 128 random bits in
    // all.
    std::string random_token()
    {
        std::random_device device;
        std::string token;
        static constexpr char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 32; ++i)
            token += kHex[device() & 15];
        return token;
    }

    bool is_opener_command(const std::string& cmd)
    {
        // rfind with position 0 only checks whether cmd starts with the prefix.
        return cmd.rfind("plugin:opener|", 0) == 0;
    }

    bool is_updater_command(const std::string& cmd)
    {
        // resources|close releases what the updater facility holds, so it takes the updater's
        // path.
        return cmd.rfind("plugin:updater|", 0) == 0 || cmd == "plugin:resources|close";
    }

} // namespace

IpcCalls::IpcCalls(Application& app, commands::Dispatcher dispatcher, Host host)
    : m_app(app)
    , m_dispatcher(std::move(dispatcher))
    , m_token(random_token())
    , m_host(std::move(host))
    , m_events([this](std::string_view event, const Json& payload) {
        m_host.evaluate(event_delivery_script(event, payload));
    })
{
}

CallOrigin IpcCalls::origin_of(const std::string& token) const
{
    // The token alone is not enough: a caller with the current token while the host is not showing
    // the app page is still Remote.
    if (token != m_token || !m_host.shows_app_page())
        return CallOrigin::Remote;
    return CallOrigin::AppTopLevel;
}

void IpcCalls::deliver_channel(std::uint32_t id, const Json& payload)
{
    std::string script = channel_delivery_script(id, payload);
    // The script is built on the calling thread, which may be a worker, and evaluated only on the
    // main thread.
    m_app.run_on_main([this, script] { m_host.evaluate(script); });
}

void IpcCalls::handle(const PostedCall& posted, const PageAnswer& answer)
{
    if (!posted.cmd) {
        answer(to_json_compact(ipc_error_reply("invalid IPC message: " + posted.cmd.error())));
        return;
    }
    // Whether the caller may make this call is decided on the token and the name alone: the
    // arguments of a caller that is refused are never converted or parsed.
    const std::string& cmd = *posted.cmd;
    CallOrigin origin = origin_of(posted.token);
    const std::string& label = m_app.context().window.label;
    if (m_app.context().access.check(cmd, label, label, origin) != AccessDecision::Allowed) {
        std::fprintf(stderr, "[shell] refused %s%s\n", cmd.c_str(),
            origin == CallOrigin::Remote ? " from a remote caller" : "");
        answer(to_json_compact(ipc_error_reply(not_allowed_text(cmd))));
        return;
    }
    // A PostedCall with no reader counts as having no arguments, which parse to an empty object.
    auto args_text
        = posted.args_text ? posted.args_text() : Result<std::string>(std::string("null"));
    if (!args_text) {
        answer(to_json_compact(ipc_error_reply(args_text.error())));
        return;
    }
    auto args = parse_call_args(std::move(*args_text));
    if (!args) {
        answer(to_json_compact(ipc_error_reply("invalid IPC message: " + args.error())));
        return;
    }
    IpcCall call { cmd, std::move(*args), posted.token };
    // The outcome may come from a worker thread, so the envelope is built there and only the
    // answer is posted to the main thread.
    commands::Reply reply(call.cmd, [this, answer](Result<Json> outcome) {
        std::string text = to_json_compact(
            outcome ? ipc_ok_reply(std::move(*outcome)) : ipc_error_reply(outcome.error()));
        m_app.run_on_main([answer, text] { answer(text); });
    });
    // Framework commands answer here, unless they answer later by themselves.
    if (call.cmd.rfind("plugin:", 0) == 0) {
        if (auto outcome = framework_command(call, reply))
            reply.answer(std::move(*outcome));
        return;
    }
    commands::Invocation invocation { call.cmd, std::move(call.args), reply, &m_app,
        [this](std::uint32_t id, const Json& payload) { deliver_channel(id, payload); } };
    // dispatch returns false when no handler serves the name, and the call is rejected as not
    // found.
    if (!m_dispatcher.dispatch(std::move(invocation)))
        reply.reject(not_found_text(call.cmd));
}

// Answers the outcome, or nullopt when the command answers later by itself (dialogs, work on a
// blocking worker).
std::optional<Result<Json>> IpcCalls::framework_command(
    const IpcCall& call, const commands::Reply& reply)
{
    const std::string& cmd = call.cmd;
    const Json& args = call.args;
    const AppContext& context = m_app.context();

    if (auto handled = m_events.handle(cmd, args))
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
    // Both may block on the network or on other programs, so they run off the main thread and
    // answer later.
    if (is_updater_command(cmd) || is_opener_command(cmd)) {
        run_on_blocking_worker(call, reply);
        return std::nullopt;
    }
    GtkWidget* window = m_host.window();
    if (cmd == "plugin:dialog|message") {
        show_message_dialog(
            window ? GTK_WINDOW(window) : nullptr, context.product_name, args, reply);
        return std::nullopt;
    }
    // window_command gives nullopt for a name it does not serve, which falls through to "not
    // found".
    if (auto handled = window_command(window, cmd, args))
        return *handled;
    return Result<Json>(fail(not_found_text(cmd)));
}

void run_facility_call(TaskRuntime& runtime, std::shared_ptr<updater::UpdaterFacility> facility,
    IpcCall call, commands::Reply reply, commands::Channel::Sender send)
{
    const std::string command = call.cmd;
    // Everything is captured by copy, so the task owns its call, reply and facility; the facility
    // is null only for opener commands.
    auto spawned = runtime.spawn_blocking([facility, call, reply, send] {
        const std::string& cmd = call.cmd;
        Result<Json> outcome = fail(not_found_text(cmd));
        catch_panic([&] {
            // Opener names are tried first. Any other name with no facility keeps the "not found"
            // outcome.
            if (auto opened = opener_command(cmd, call.args))
                outcome = std::move(*opened);
            else if (!facility)
                return;
            else if (cmd == "plugin:updater|check")
                outcome = facility->check(call.args);
            else if (cmd == "plugin:updater|download")
                outcome = facility->download(call.args, send);
            else if (cmd == "plugin:updater|install")
                outcome = facility->install(call.args);
            else if (cmd == "plugin:updater|download_and_install")
                outcome = facility->download_and_install(call.args, send);
            else if (cmd == "plugin:resources|close") {
                // Without an integer "rid" nothing is closed, but the answer is still null.
                auto rid = call.args.find("rid");
                if (rid != call.args.end() && rid->is_number_integer())
                    facility->close(static_cast<std::uint64_t>(rid->get<std::int64_t>()));
                outcome = Json(nullptr);
            }
        });
        reply.answer(std::move(outcome));
    });
    // The task, and the copy of the reply it held, are gone: the call is answered here.
    if (!spawned)
        reply.reject(commands::could_not_run_text(command, spawned.error()));
}

// The updater fetches and unpacks, the opener starts the desktop's tools: both run on a blocking
// worker; the updater's progress goes back to the page on the call's channel.
void IpcCalls::run_on_blocking_worker(const IpcCall& call, const commands::Reply& reply)
{
    std::shared_ptr<updater::UpdaterFacility> facility;
    if (is_updater_command(call.cmd)) {
        // Made at most once; when the install target cannot be found, updater calls answer an
        // error and no task starts.
        facility = updater_facility();
        if (!facility) {
            reply.answer(Result<Json>(fail("The updater cannot locate the application folder")));
            return;
        }
    }
    run_facility_call(TaskRuntime::global(), std::move(facility), call, reply,
        [this](std::uint32_t id, const Json& payload) { deliver_channel(id, payload); });
}

std::shared_ptr<updater::UpdaterFacility> IpcCalls::updater_facility()
{
    if (m_updater)
        return m_updater;
    auto target = updater::install_target_for(updater::launch_executable_path());
    if (!target)
        return nullptr;
    auto data = platform::user_data_dir();
    std::filesystem::path downloads
        = data ? *data / "shell-updates" : target->app_dir.parent_path() / ".shell-updates";
    const AppContext& context = m_app.context();
    m_updater = std::make_shared<updater::UpdaterFacility>(
        updater::with_environment_overrides(updater::UpdaterFacility::settings_from_json(
            context.updater_settings, context.version)),
        std::move(*target), std::move(downloads));
    return m_updater;
}

} // namespace brx::shell
