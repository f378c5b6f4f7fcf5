// "kpi-stats.json" in the data directory: the persistent DesktopKpis record. Every update loads the
// file, applies one change and saves it again; nothing is cached. All of it is best-effort: a file
// that cannot be read counts as the default record, a save that fails loses that one update, and
// the caller never sees an error.
//
// Updates from several threads of this process are serialised by one lock around the whole
// load-change-save cycle, and each save goes through the one temporary sibling "kpi-stats.json.tmp"
// that is renamed over the target, so concurrent updates never lose one another, a reader (or a
// crash) sees the old file or the new one, never a mixture, and a save cut short by a kill leaves
// nothing the next save does not overwrite.
#pragma once

#include "core/result.h"
#include "issues/desktop_kpis.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace brx {

struct AppConfig;

namespace kpi_stats {

    inline constexpr std::string_view kFileName = "kpi-stats.json";

    std::filesystem::path file_path(const AppConfig& config);

    // The stored record; the default record when the file is missing, unreadable, not a valid
    // record or of another schema version.
    DesktopKpis load_or_default(const AppConfig& config);
    // Writes the record (pretty JSON, all 17 keys) through a temporary sibling and a rename.
    Status save(const AppConfig& config, const DesktopKpis& kpis);
    // Load, change, stamp (schema 1, current time) and save, ignoring every error.
    void mutate_best_effort(
        const AppConfig& config, const std::function<void(DesktopKpis&)>& update);
    // The stored record, or nothing while it still equals the default record.
    std::optional<DesktopKpis> snapshot_best_effort(const AppConfig& config);

    // The named updates of the shell, each one mutate_best_effort.
    void record_startup_attempt(const AppConfig& config);
    void record_startup_failure_prepare_runtime(const AppConfig& config);
    void record_startup_failure_start_all(const AppConfig& config);
    void record_startup_duration(
        const AppConfig& config, std::chrono::steady_clock::time_point started_at);
    void record_health_wait_success(const AppConfig& config, std::uint64_t elapsed_ms);
    void record_health_wait_timeout(const AppConfig& config, std::uint64_t elapsed_ms);
    void record_service_restart(const AppConfig& config);
    void record_runtime_update_check_started(const AppConfig& config);
    // Sets the check's duration; a failed check also counts an error and is reported as the command
    // failure ("runtime_updater", "check_updates") carrying the record as it was before this
    // update.
    void record_runtime_update_check_finished(const AppConfig& config,
        std::chrono::steady_clock::time_point started_at, const Status& result);
    void record_diagnostics_export(const AppConfig& config);

} // namespace kpi_stats

} // namespace brx
