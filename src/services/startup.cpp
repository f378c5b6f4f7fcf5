#include "services/startup.h"

#include "config/ports.h"
#include "core/fs.h"
#include "core/task_runtime.h"
#include "core/text.h"
#include "platform/platform.h"
#include "services/health.h"
#include "services/issue_seam.h"
#include "services/launch_plan.h"
#include "services/runtime_seam.h"

#include <cstdio>

namespace brx {

namespace {

    constexpr StartupFailureStep kRuntimePreparationFailure { "runtime-update-stage",
        "Preparing runtime", "Runtime update could not be prepared.", "runtime_prepare_failed" };
    constexpr StartupFailureStep kServiceStartFailure { "services", "Starting services",
        "A local service could not be started.", "service_start_failed" };
    // The answer of a start-up that the application's exit overtook; the page is going away, so it
    // is neither shown nor reported.
    constexpr std::string_view kClosingText
        = "The application is closing; the local services were not started.";

    std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point since)
    {
        auto elapsed = std::chrono::steady_clock::now() - since;
        if (elapsed.count() < 0)
            return 0;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }

    // The phrases are ASCII, so folding the ASCII letters of the text is enough to find them.
    bool contains_phrase(const std::string& lowered, std::string_view phrase)
    {
        return lowered.find(phrase) != std::string::npos;
    }

} // namespace

StartupFailureStep startup_failure_step_metadata(std::string_view error_text)
{
    std::string lowered = to_lower_ascii(error_text);
    for (std::string_view phrase :
        { "failed to extract", "failed to unpack", "failed to open payload archive",
            "failed to read payload archive", "failed to activate staged payload directory" }) {
        if (contains_phrase(lowered, phrase))
            return kRuntimePreparationFailure;
    }
    return kServiceStartFailure;
}

StartupFailureStep startup_failure_step_for_stage(std::string_view stage)
{
    return stage == "prepare_runtime" ? kRuntimePreparationFailure : kServiceStartFailure;
}

void emit_startup_failure_step(const EventEmitter& emit, const StartupFailureStep& step)
{
    if (emit)
        emit(kStartupStepEvent, startup_step_json(step.step, step.label, "failed", step.message));
}

void emit_startup_failure_step(const EventEmitter& emit, std::string_view error_text)
{
    emit_startup_failure_step(emit, startup_failure_step_metadata(error_text));
}

Result<std::filesystem::path> detect_workspace_root(const AppConfig& config)
{
    std::filesystem::path workspace
        = runtime_seam::resolve_runtime_dir_for_services(config) / "workspace";
    if (path_exists_following(workspace / "package.json"))
        return workspace;
    return fail("No usable runtime found. Expected bundled workspace at " + path_text(workspace)
        + " but package.json is missing. The runtime payload may be damaged \u2014 try "
          "reinstalling the "
          "application.");
}

StartupHost StartupHost::application(EventEmitter emit)
{
    StartupHost host;
    host.home = default_vexmold_home();
    host.emit = std::move(emit);
    host.spawn_blocking = [](std::function<void()> task) {
        return TaskRuntime::global().spawn_blocking(std::move(task));
    };
    host.resource_dir = [] { return platform::resource_dir(); };
    return host;
}

void wait_for_startup_health(const EventEmitter& emit, const AppConfig& config,
    std::chrono::seconds limit, std::chrono::milliseconds poll_interval,
    std::function<bool()> superseded, std::optional<std::string> run_id)
{
    if (emit)
        emit(kStartupStepEvent,
            startup_step_json(
                "healthy", "Warming up", "active", "Waiting for local services to respond..."));
    health::HealthWaitOptions options;
    options.poll_interval = poll_interval;
    options.cancelled = std::move(superseded);
    options.run_id = std::move(run_id);
    (void)health::wait_for_healthy(config, limit, emit, options);
}

namespace {

    struct StartupRun {
        const StartupHost& host;
        std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

        void emit(std::string_view event, const Json& payload) const
        {
            if (host.emit)
                host.emit(event, payload);
        }

        void log(const std::string& line) const
        {
            if (host.log_line)
                host.log_line(line);
            else
                std::fputs(line.c_str(), stderr);
        }

        void timing_line(std::string_view label, std::chrono::steady_clock::time_point since) const
        {
            log("[startup] " + std::string(label) + ": " + std::to_string(whole_ms_since(since))
                + "ms\n");
        }

        std::string fail_at(
            const AppConfig& config, std::string_view stage, std::string error) const
        {
            StartupFailureStep step = startup_failure_step_for_stage(stage);
            emit_startup_failure_step(host.emit, step);
            issue_seam::record_startup_failure(config, stage);
            issue_seam::emit_startup_failure_event(config, stage, step.code, error);
            return error;
        }
    };

    // Starts the health wait and the crash monitor of services about to be stored under
    // `generation`; either ends by itself once that generation is over.
    Status watch_new_services(const StartupHost& host,
        const std::shared_ptr<ServiceManagerSlot>& slot, const AppConfig& config,
        std::uint64_t generation)
    {
        if (host.spawn_blocking) {
            std::weak_ptr<ServiceManagerSlot> weak = slot;
            auto superseded = [weak, generation] {
                auto current = weak.lock();
                return !current || current->generation.load() != generation;
            };
            auto spawned = host.spawn_blocking(
                [emit = host.emit, config, limit = host.health_limit,
                    interval = host.health_poll_interval, superseded, run_id = host.run_id] {
                    wait_for_startup_health(emit, config, limit, interval, superseded, run_id);
                });
            if (!spawned)
                return fail("Failed to start waiting for the local services: " + spawned.error());
        }
        return start_crash_monitor(slot, host.emit, { host.crash_monitor_interval, generation });
    }

} // namespace

Result<std::vector<ServiceInfo>> start_services(
    const StartupHost& host, const std::shared_ptr<ServiceManagerSlot>& slot)
{
    StartupRun run { host };
    // One start-up at a time: a reload or a retry waits here for the one in progress.
    std::lock_guard serial(slot->start_mutex);
    // The exit path may already be waiting for this lock: nothing launched now would be stopped.
    if (slot->closing.load())
        return fail(std::string(kClosingText));

    auto loaded = load_or_create_from(host.home);
    if (!loaded) {
        AppConfig defaults = AppConfig::defaults();
        issue_seam::report_command_failure(
            defaults, "startup", "start_services_load_config", loaded.error());
        return fail(loaded.error());
    }
    AppConfig config = std::move(*loaded);
    issue_seam::record_startup_attempt(config);

    auto t1 = std::chrono::steady_clock::now();
    runtime_seam::RuntimeAccess access { host.resource_dir, host.emit };
    if (auto prepared = runtime_seam::prepare_runtime(config, access); !prepared)
        return fail(run.fail_at(config, "prepare_runtime", prepared.error()));
    run.timing_line("ensure_runtime_ready", t1);
    run.timing_line("migration check", run.t0);

    // What this process still runs from an earlier start-up is stopped first (a deliberate stop,
    // never reported as a crash), and what an earlier run left behind is ended while the settings
    // still hold its ports, so the shutdown request reaches it.
    {
        auto guard = slot->manager.lock();
        if (!guard)
            return fail(guard.error());
        std::optional<ServiceManager>& previous = **guard;
        if (previous) {
            previous->stop_all_with_emitter(&host.emit);
            previous.reset();
            slot->generation.fetch_add(1);
        }
    }
    cleanup_orphans_for(config, host.timing);
    run.timing_line("cleanup_orphans", run.t0);

    if (auto allocated = ports::allocate_ports(config); !allocated)
        return fail(allocated.error());
    // Only the ports are this sequence's to write: what the user changed since the settings were
    // loaded (consent on the Diagnostics screen during a long first unpack) stays as it is, and
    // the services start from the record as it now stands.
    auto saved = update_config(host.home, [&](AppConfig& stored) -> Result<bool> {
        const bool changed = stored.analysis_port != config.analysis_port
            || stored.control_plane_port != config.control_plane_port
            || stored.web_port != config.web_port;
        stored.analysis_port = config.analysis_port;
        stored.control_plane_port = config.control_plane_port;
        stored.web_port = config.web_port;
        return changed;
    });
    if (!saved)
        return fail(std::move(saved).error());
    config = std::move(*saved);
    run.timing_line("ports+config", run.t0);

    TRY_ASSIGN(std::filesystem::path workspace, detect_workspace_root(config));
    std::filesystem::path runtime = runtime_seam::resolve_runtime_dir_for_services(config);
    ServiceManager manager(config, workspace, runtime);
    manager.set_timing(host.timing);

    // Preparing the runtime and ending orphans take a while; an exit that began meanwhile is
    // waiting for this start-up, which then has nothing to launch.
    if (slot->closing.load())
        return fail(std::string(kClosingText));
    run.emit(kStartupStepEvent,
        startup_step_json("services", "Starting services", "active",
            "Launching analysis, control plane, and web UI..."));
    auto t2 = std::chrono::steady_clock::now();
    if (auto started = manager.start_all(); !started)
        return fail(run.fail_at(config, "start_all", started.error()));
    run.emit(kStartupStepEvent,
        startup_step_json("services", "Starting services", "done",
            "Services launched (" + std::to_string(whole_ms_since(t2)) + "ms)"));
    run.timing_line("start_all (processes spawned)", run.t0);
    issue_seam::record_startup_duration(config, run.t0);

    std::string unwatched;
    {
        auto guard = slot->manager.lock();
        if (!guard) {
            // Nobody could reach these services through a poisoned slot; do not leave them
            // running.
            manager.stop_all();
            return fail(guard.error());
        }
        // The exit began while the services were launching and is waiting for this start-up to
        // end; the process ends right after it, so these services are stopped here, not handed
        // over.
        if (slot->closing.load()) {
            manager.stop_all();
            return fail(std::string(kClosingText));
        }
        // The watch starts before the services are stored, under the slot's lock: the crash
        // monitor looks at the slot only after that lock is released, and when either part of
        // the watch cannot start, nothing else has seen these services yet.
        const std::uint64_t generation = slot->generation.fetch_add(1) + 1;
        auto watched = watch_new_services(host, slot, config, generation);
        if (watched) {
            std::vector<ServiceInfo> statuses = manager.get_status();
            (**guard).emplace(std::move(manager));
            return statuses;
        }
        // The part that did start sees its generation end, and ends quietly.
        slot->generation.fetch_add(1);
        unwatched = std::move(watched).error();
    }
    // Services that nothing watches, of a start-up the page is told has failed, do not stay.
    manager.stop_all();
    return fail(std::move(unwatched));
}

Result<std::string> get_web_url(const std::filesystem::path& home)
{
    auto config = load_or_create_from(home);
    if (!config) {
        issue_seam::report_command_failure(
            AppConfig::defaults(), "system", "get_web_url_config", config.error());
        return fail(config.error());
    }
    return "http://" + config->web_host + ":" + std::to_string(config->web_port);
}

Json StartupInfo::to_json() const
{
    Json out = Json::object();
    out["config"] = config.to_json();
    out["needs_first_run"] = needs_first_run;
    out["bundled"] = bundled;
    out["startup_recovery"] = startup_recovery.to_json();
    return out;
}

Result<StartupInfo> get_startup_info(const std::filesystem::path& home,
    const std::function<Result<std::filesystem::path>()>& resource_dir)
{
    TRY_ASSIGN(AppConfig config, load_or_create_from(home));
    runtime_seam::RuntimeAccess access { resource_dir, nullptr };
    StartupInfo info;
    info.needs_first_run = runtime_seam::needs_first_run(config);
    info.bundled = runtime_seam::has_bundled_payload(access);
    info.startup_recovery = collect_startup_recovery_info(config);
    info.config = std::move(config);
    return info;
}

} // namespace brx
