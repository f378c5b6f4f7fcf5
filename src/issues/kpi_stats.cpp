#include "issues/kpi_stats.h"

#include "config/app_config.h"
#include "core/fs.h"
#include "core/json.h"
#include "issues/emission.h"

#include <mutex>

namespace brx::kpi_stats {

namespace {

    // A record of a few counters.
    constexpr std::uint64_t kFileMaxBytes = 1 << 20;

    std::mutex& update_lock()
    {
        static std::mutex lock;
        return lock;
    }

    Status save_unlocked(const AppConfig& config, const DesktopKpis& kpis)
    {
        const std::string text = to_json_pretty(to_json(kpis));
        TRY(create_dir_all(config.vexmold_home));
        // Every writer holds the update lock, so one fixed temporary sibling serves them all: a
        // save cut short by a kill leaves at most that one file, and the next save overwrites it.
        return write_file_atomic(file_path(config), text);
    }

} // namespace

std::filesystem::path file_path(const AppConfig& config)
{
    return config.vexmold_home / kFileName;
}

DesktopKpis load_or_default(const AppConfig& config)
{
    auto text = read_text_file(file_path(config), kFileMaxBytes);
    if (!text)
        return {};
    auto json = parse_json(*text);
    if (!json)
        return {};
    auto kpis = desktop_kpis_from_json(*json);
    if (!kpis || kpis->schema_version != 1)
        return {};
    return std::move(*kpis);
}

Status save(const AppConfig& config, const DesktopKpis& kpis)
{
    std::lock_guard guard(update_lock());
    return save_unlocked(config, kpis);
}

void mutate_best_effort(const AppConfig& config, const std::function<void(DesktopKpis&)>& update)
{
    std::lock_guard guard(update_lock());
    DesktopKpis kpis = load_or_default(config);
    update(kpis);
    kpis.schema_version = 1;
    kpis.last_updated_unix_seconds = unix_seconds_now();
    (void)save_unlocked(config, kpis);
}

std::optional<DesktopKpis> snapshot_best_effort(const AppConfig& config)
{
    DesktopKpis kpis = load_or_default(config);
    if (kpis == DesktopKpis {})
        return std::nullopt;
    return kpis;
}

void record_startup_attempt(const AppConfig& config)
{
    mutate_best_effort(config, [](DesktopKpis& k) { k.record_startup_attempt(); });
}

void record_startup_failure_prepare_runtime(const AppConfig& config)
{
    mutate_best_effort(config, [](DesktopKpis& k) { k.record_startup_failure_prepare_runtime(); });
}

void record_startup_failure_start_all(const AppConfig& config)
{
    mutate_best_effort(config, [](DesktopKpis& k) { k.record_startup_failure_start_all(); });
}

void record_startup_duration(
    const AppConfig& config, std::chrono::steady_clock::time_point started_at)
{
    mutate_best_effort(config, [&](DesktopKpis& k) { k.record_startup_duration(started_at); });
}

void record_health_wait_success(const AppConfig& config, std::uint64_t elapsed_ms)
{
    mutate_best_effort(config, [&](DesktopKpis& k) { k.record_health_wait_success(elapsed_ms); });
}

void record_health_wait_timeout(const AppConfig& config, std::uint64_t elapsed_ms)
{
    mutate_best_effort(config, [&](DesktopKpis& k) { k.record_health_wait_timeout(elapsed_ms); });
}

void record_service_restart(const AppConfig& config)
{
    mutate_best_effort(config, [](DesktopKpis& k) { k.record_service_restart(); });
}

void record_runtime_update_check_started(const AppConfig& config)
{
    mutate_best_effort(config, [](DesktopKpis& k) { k.record_runtime_update_check_started(); });
}

void record_runtime_update_check_finished(
    const AppConfig& config, std::chrono::steady_clock::time_point started_at, const Status& result)
{
    const std::uint64_t elapsed_ms = elapsed_ms_since(started_at);
    // The report goes out before the record changes, so the event carries the counters as they
    // were before this check; it also must not run under the update lock, since building the event
    // reads the record itself.
    if (!result)
        report_actionable_command_failure(
            config, "runtime_updater", "check_updates", result.error(), {});
    const bool failed = !result;
    mutate_best_effort(config,
        [&](DesktopKpis& k) { k.record_runtime_update_check_finished(elapsed_ms, failed); });
}

void record_diagnostics_export(const AppConfig& config)
{
    mutate_best_effort(config, [](DesktopKpis& k) { k.record_diagnostics_export(); });
}

} // namespace brx::kpi_stats
