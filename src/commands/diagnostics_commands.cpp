// The diagnostics and storage clean-up commands: get_diagnostics answers the full report with live
// service statuses (its storage section from the storage cache unless {"fresh": true} asks for a
// new walk); cleanup_analysis_artifacts, cleanup_logs and cleanup_webview_cache empty their
// folders and answer the bytes freed as {"freed_bytes": N}, and make the next report measure anew.
//
// The report is built on a blocking worker from copies; the service-manager slot is held only
// around the status read (live_report.h). The clean-ups do their file work in the command's own
// task. Failures are reported under ("cleanup", <command>) before the call is rejected, except a
// settings file that cannot be loaded before an emptying clean-up, which only rejects.
#include "commands/blocking.h"
#include "commands/live_report.h"
#include "commands/settings_reports.h"
#include "core/panic.h"
#include "core/task_runtime.h"
#include "diagnostics/cleanup.h"
#include "diagnostics/report.h"
#include "diagnostics/storage.h"
#include "services/service_slot.h"

#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace brx::commands {

Result<Json> with_live_diagnostics_report(CommandContext& ctx, const AppConfig& settings,
    std::string_view state_lock_action, LiveReportStep step, diagnostics::StorageSection storage)
{
    TRY_ASSIGN(auto slot, ctx.state<ServiceManagerSlot>("state"));
    std::optional<std::vector<ServiceInfo>> statuses;
    {
        auto guard = slot->manager.lock();
        if (!guard)
            return fail(report_failure(settings, "diagnostics", state_lock_action, guard.error()));
        if (std::optional<ServiceManager>& manager = **guard)
            statuses = manager->get_status();
    }

    return run_blocking<Json>("Diagnostics task failed: ",
        [settings, statuses = std::move(statuses), step = std::move(step),
            storage = std::move(storage)]() -> Result<Json> {
            diagnostics::DiagnosticsReport report = statuses
                ? diagnostics::collect_diagnostics_with_status(
                      settings, diagnostics::live_status_map(*statuses), storage)
                : diagnostics::collect_diagnostics_stopped(settings, storage);
            return step(settings, std::move(report));
        });
}

namespace {

    Json cleanup_result(std::uint64_t freed_bytes) { return Json { { "freed_bytes", freed_bytes } }; }

    // `fresh` (optional, default false): measure the storage section afresh, for a report the
    // user asked for (the screen opened, a refresh). Without it the screen's periodic refreshes
    // reuse the last walk where that is safe (storage.h says when).
    Result<Json> get_diagnostics(CommandContext& ctx)
    {
        bool fresh = false;
        if (auto it = ctx.args().find("fresh"); it != ctx.args().end() && !it->is_null()) {
            TRY_ASSIGN(fresh, ctx.bool_arg("fresh"));
        }
        TRY_ASSIGN(AppConfig settings, load_settings_or_report("diagnostics", "get_load_config"));
        return with_live_diagnostics_report(
            ctx, settings, "get_state_lock",
            [](const AppConfig&, diagnostics::DiagnosticsReport report) -> Result<Json> {
                return report.to_json();
            },
            [fresh, asked = diagnostics::StorageSectionCache::Clock::now()](
                const AppConfig& config) {
                return diagnostics::storage_section_cache().get(config, fresh, asked);
            });
    }

    Result<Json> cleanup_webview_cache(CommandContext&)
    {
        auto freed = cleanup::cleanup_webview_cache();
        if (!freed)
            return fail(report_with_current_settings(
                "cleanup", "cleanup_webview_cache", std::move(freed).error()));
        return cleanup_result(*freed);
    }

    // The emptying clean-ups: an unreadable settings file only rejects; a failing clean-up is
    // reported with the loaded settings.
    Result<Json> empty_with_settings(std::string_view action,
        Result<std::uint64_t> (*clean)(const AppConfig&))
    {
        TRY_ASSIGN(AppConfig settings, load_or_create_from(default_vexmold_home()));
        auto freed = clean(settings);
        // Whatever the outcome, the folder changed: the next report measures it afresh.
        diagnostics::storage_section_cache().invalidate();
        if (!freed)
            return fail(report_failure(settings, "cleanup", action, std::move(freed).error()));
        return cleanup_result(*freed);
    }

    Result<Json> cleanup_logs(CommandContext&)
    {
        return empty_with_settings("cleanup_logs", cleanup::cleanup_logs);
    }

    Result<Json> cleanup_analysis_artifacts(CommandContext&)
    {
        return empty_with_settings("cleanup_analysis_artifacts", cleanup::cleanup_analysis_artifacts);
    }

} // namespace

void register_diagnostics_commands(CommandTable& table)
{
    table.add("get_diagnostics", get_diagnostics);
    table.add("cleanup_analysis_artifacts", cleanup_analysis_artifacts);
    table.add("cleanup_logs", cleanup_logs);
    table.add("cleanup_webview_cache", cleanup_webview_cache);
}

} // namespace brx::commands
