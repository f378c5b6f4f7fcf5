// The service, runtime-update and database commands: the payload update check, the online repair
// probe and repair, the restart, stop, status and metrics of the three services, and the reset of
// the backend's database folder.
//
// The service-manager slot is locked only around the supervisor's own work. A restart holds the
// start-up lock from its stop to its start, so no start-up or other restart runs in between; it
// stops the services under the slot's lock (which retires the health wait and crash monitor that
// watched them), pauses without it, and starts them under it again, then gives the restarted
// services a crash monitor of their own. A stop or database reset retires the health wait and
// crash monitor of the services it stops in the same way; one that comes during the pause, or the
// exit path, wins: the restart then starts nothing.
//
// The database reset removes only what lies directly inside "db": symbolic links are removed as
// links, never followed, and a "db" that is itself a link is refused. A file that cannot be removed
// fails the command, so the page never shows a reset that did not happen as done.
#include "commands/blocking.h"
#include "commands/dispatcher.h"
#include "commands/settings_reports.h"
#include "config/app_config.h"
#include "core/fs.h"
#include "core/os_error.h"
#include "core/panic.h"
#include "core/task_runtime.h"
#include "issues/kpi_stats.h"
#include "payload/update_check.h"
#include "services/health.h"
#include "services/metrics.h"
#include "services/runtime_seam.h"
#include "services/service_slot.h"
#include "services/service_types.h"
#include "services/startup.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brx::commands {

namespace {

    namespace fs = std::filesystem;

    constexpr std::string_view kServicesNotRunningText = "Services not running";
    constexpr std::chrono::milliseconds kRestartPause { 500 };
    constexpr std::chrono::seconds kRestartHealthLimit { 60 };
    constexpr std::chrono::milliseconds kCrashMonitorInterval { 5000 };

    EventEmitter emitter_of(CommandContext& ctx)
    {
        return ctx.has_app() ? ctx.app().emitter() : null_event_emitter();
    }

    Result<std::shared_ptr<ServiceManagerSlot>> service_slot(CommandContext& ctx)
    {
        return ctx.state<ServiceManagerSlot>("state");
    }

    // ---- runtime payload updates
    // -------------------------------------------------------------------

    Result<Json> check_runtime_payload_updates(CommandContext& ctx)
    {
        // A settings file that cannot be read ends the command before anything is counted.
        TRY_ASSIGN(AppConfig settings, load_or_create_from(default_vexmold_home()));
        EventEmitter emit = emitter_of(ctx);
        // The check counts itself (runtime_update_checks, its duration and runtime_update_errors)
        // and reports its own failure as ("runtime_updater", "check_updates"); an answer with
        // status "error" or "in_progress" is an answer, not a failure.
        TRY_ASSIGN(auto state, payload::check_for_runtime_payload_updates(settings, &emit));
        return state.to_json();
    }

    Result<Json> probe_online_payload_repair(CommandContext& ctx)
    {
        TRY_ASSIGN(AppConfig settings, load_or_create_from(default_vexmold_home()));
        EventEmitter emit = emitter_of(ctx);
        TRY_ASSIGN(auto probe, payload::probe_online_payload_repair(settings, &emit));
        return probe.to_json();
    }

    Result<Json> execute_online_payload_repair(CommandContext& ctx)
    {
        TRY_ASSIGN(AppConfig settings, load_or_create_from(default_vexmold_home()));
        const AppConfig loaded = settings;
        EventEmitter emit = emitter_of(ctx);
        auto state = payload::execute_online_payload_repair(settings, &emit);
        if (!state)
            return fail(report_failure(
                loaded, "runtime_updater", "execute_repair", std::move(state).error()));
        return state->to_json();
    }

    // ---- services
    // ----------------------------------------------------------------------------------

    std::vector<ServiceInfo> stopped_service_list(const AppConfig& settings)
    {
        const std::uint16_t ports[3]
            = { settings.analysis_port, settings.control_plane_port, settings.web_port };
        std::vector<ServiceInfo> out;
        for (const auto& service : kServiceDescriptors) {
            ServiceInfo info;
            info.name = std::string(service.name);
            info.status = ServiceStatus::Stopped;
            info.port = ports[static_cast<std::size_t>(service.kind)];
            info.detail = "Not running.";
            out.push_back(std::move(info));
        }
        return out;
    }

    Result<Json> stop_services(CommandContext& ctx)
    {
        TRY_ASSIGN(auto slot, service_slot(ctx));
        if (auto stopped = stop_deliberately(*slot); !stopped)
            return fail(report_with_current_settings("services", "stop_lock", stopped.error()));
        return Json(nullptr);
    }

    Result<Json> get_service_status(CommandContext& ctx)
    {
        TRY_ASSIGN(auto slot, service_slot(ctx));
        auto guard = slot->manager.lock();
        if (!guard)
            return fail(report_with_current_settings("services", "status_lock", guard.error()));
        if (std::optional<ServiceManager>& manager = **guard)
            return service_infos_to_json(manager->get_status());
        TRY_ASSIGN(AppConfig settings, load_or_create_from(default_vexmold_home()));
        return service_infos_to_json(stopped_service_list(settings));
    }

    // The wait that follows a restart: health events for up to a minute, ended early when a newer
    // start-up or restart takes the slot over.
    void spawn_restart_health_wait(const std::shared_ptr<ServiceManagerSlot>& slot,
        std::uint64_t generation, AppConfig settings, EventEmitter emit)
    {
        std::weak_ptr<ServiceManagerSlot> weak = slot;
        auto spawned = TaskRuntime::global().spawn_blocking(
            [weak, generation, settings = std::move(settings), emit = std::move(emit)] {
                health::HealthWaitOptions options;
                options.cancelled = [weak, generation] {
                    auto current = weak.lock();
                    return !current || current->generation.load() != generation;
                };
                (void)health::wait_for_healthy(settings, kRestartHealthLimit, emit, options);
            });
        // The restart itself is done, and the page runs its start-up sequence after it, with a
        // health wait of its own: this one is missed, not the restart.
        if (!spawned)
            std::fputs(
                ("[restart] the health wait could not start: " + spawned.error() + "\n").c_str(),
                stderr);
    }

    Result<Json> restart_services(CommandContext& ctx)
    {
        AppHandle& app = require_app(ctx);
        TRY_ASSIGN(auto slot, service_slot(ctx));
        const auto exit_latch = app.states().try_get<ExitLatch>();
        const EventEmitter emit = app.emitter();

        // The whole restart is one step of the start-up sequence: no start-up or other restart
        // runs between its stop and its start.
        std::lock_guard serial(slot->start_mutex);
        auto stopped = stop_for_restart(*slot, nullptr);
        if (!stopped)
            return fail(
                report_with_current_settings("services", "restart_lock", stopped.error()));
        if (!*stopped)
            return fail(std::string(kServicesNotRunningText));
        const AppConfig settings = (*stopped)->settings;
        const std::uint64_t stops_seen = (*stopped)->stops_seen;

        std::this_thread::sleep_for(kRestartPause);

        std::uint64_t generation = 0;
        bool restarted = false;
        {
            auto guard = slot->manager.lock();
            if (!guard)
                return fail(
                    report_with_current_settings("services", "restart_lock", guard.error()));
            std::optional<ServiceManager>& manager = **guard;
            // The application is going away: starting services now would leave them behind.
            if (!manager || slot->closing.load() || (exit_latch && exit_latch->done.load()))
                return fail(std::string(kServicesNotRunningText));
            // A stop or a database reset that came during the pause wins: the services stay
            // stopped, as the page that asked for it expects.
            if (slot->stops.load() == stops_seen && !manager->running()) {
                // The services come back from the payload the start-up would choose now: a
                // runtime update activated while they ran applies from this restart on. Without a
                // usable workspace there the supervisor keeps the payload it had.
                if (auto workspace = detect_workspace_root(settings))
                    manager->use_runtime(std::move(*workspace),
                        runtime_seam::resolve_runtime_dir_for_services(settings));
                if (auto started = manager->start_all(); !started)
                    return fail(report_failure(
                        settings, "services", "restart_all", std::move(started).error()));
                generation = slot->generation.fetch_add(1) + 1;
                restarted = true;
            }
        }

        if (restarted) {
            kpi_stats::record_service_restart(settings);
            if (auto monitored = start_crash_monitor(
                    slot, emit, CrashMonitorOptions { kCrashMonitorInterval, generation });
                !monitored)
                std::fputs(
                    ("[crash-monitor] failed to start after restart: " + monitored.error() + "\n")
                        .c_str(),
                    stderr);
            spawn_restart_health_wait(slot, generation, settings, emit);
        }

        auto guard = slot->manager.lock();
        if (!guard)
            return fail(report_with_current_settings("services", "restart_lock", guard.error()));
        std::optional<ServiceManager>& manager = **guard;
        if (!manager)
            return fail(std::string(kServicesNotRunningText));
        return service_infos_to_json(manager->get_status());
    }

    Result<Json> get_service_metrics(CommandContext& ctx)
    {
        TRY_ASSIGN(auto slot, service_slot(ctx));
        TRY_ASSIGN(auto metrics, ctx.state<MetricsState>("metrics"));
        auto report = run_blocking<SystemMetricsReport>(
            "Metrics task failed: ", [slot, metrics] { return brx::get_service_metrics(*slot, *metrics); });
        TRY_ASSIGN(SystemMetricsReport value, std::move(report));
        return value.to_json();
    }

    // ---- database reset
    // ----------------------------------------------------------------------------

    class DirHandle {
    public:
        explicit DirHandle(DIR* dir)
            : m_dir(dir)
        {
        }
        ~DirHandle()
        {
            if (m_dir)
                ::closedir(m_dir);
        }
        DirHandle(const DirHandle&) = delete;
        DirHandle& operator=(const DirHandle&) = delete;
        DIR* get() const { return m_dir; }

    private:
        DIR* m_dir;
    };

    struct RemovalOutcome {
        std::uint64_t freed_bytes = 0;
        std::size_t failures = 0;
        std::string first_failure;
    };

    // Removes every non-directory entry directly inside the open folder. Sizes are the entries' own
    // (a link counts as the link), and removal never goes through a link.
    Result<RemovalOutcome> remove_top_level_files(const fs::path& folder)
    {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (error == ELOOP)
                return fail("Database folder is a symbolic link: " + path_text(folder));
            return fail(os_error_text(error));
        }
        DirHandle dir(::fdopendir(fd));
        if (!dir.get()) {
            int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }

        RemovalOutcome outcome;
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0)
                    return fail(os_error_text(errno));
                break;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st { };
            std::uint64_t size = 0;
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                // Subfolders stay as they are and are not counted.
                if (S_ISDIR(st.st_mode))
                    continue;
                size = static_cast<std::uint64_t>(st.st_size);
            } else if (errno == ENOENT) {
                continue;
            }
            if (::unlinkat(fd, entry->d_name, 0) == 0) {
                outcome.freed_bytes += size;
                continue;
            }
            int error = errno;
            if (error == ENOENT)
                continue;
            if (error == EISDIR)
                continue;
            if (outcome.failures++ == 0)
                outcome.first_failure = "Failed to remove " + path_text(folder / entry->d_name)
                    + ": " + os_error_text(error);
        }
        return outcome;
    }

    Result<Json> reset_database(CommandContext& ctx)
    {
        TRY_ASSIGN(
            AppConfig settings, load_settings_or_report("database", "reset_database_load_config"));
        const fs::path folder = settings.vexmold_home / "db";
        struct stat st { };
        if (::lstat(folder.c_str(), &st) != 0)
            return Json { { "freed_bytes", 0 } };
        // A link would lead the deletion out of the data directory.
        if (S_ISLNK(st.st_mode))
            return fail(report_failure(settings, "database", "reset_database_read_dir",
                "Database folder is a symbolic link: " + path_text(folder)));

        TRY_ASSIGN(auto slot, service_slot(ctx));
        if (auto stopped = stop_deliberately(*slot); !stopped)
            return fail(std::move(stopped).error());

        auto removed = remove_top_level_files(folder);
        if (!removed)
            return fail(report_failure(
                settings, "database", "reset_database_read_dir", std::move(removed).error()));
        if (removed->failures > 0) {
            std::string text = removed->first_failure;
            if (removed->failures > 1)
                text += " (and " + std::to_string(removed->failures - 1) + " more)";
            return fail(
                report_failure(settings, "database", "reset_database_remove", std::move(text)));
        }
        return Json { { "freed_bytes", removed->freed_bytes } };
    }

} // namespace

void register_service_commands(CommandTable& table)
{
    table.add("check_runtime_payload_updates", check_runtime_payload_updates);
    table.add("probe_online_payload_repair", probe_online_payload_repair);
    table.add("execute_online_payload_repair", execute_online_payload_repair);
    table.add("restart_services", restart_services);
    table.add("stop_services", stop_services);
    table.add("get_service_status", get_service_status);
    table.add("get_service_metrics", get_service_metrics);
    table.add("reset_database", reset_database);
}

} // namespace brx::commands
