/*
 * Each function either picks one KPI counter from its arguments or builds one issue event, and
 * none returns anything, so a caller has nothing to check. The two event builders attach the
 * runtime metadata of `config` and a best-effort KPI snapshot, and tag the event with the source
 * "startup" or "crash-monitor".
 */
#include "services/issue_seam.h"

#include "core/clock.h"
#include "issues/emission.h"
#include "issues/issue_event.h"
#include "issues/kpi_stats.h"

#include <string>

// The KPI updates go to the reporter's counters; the events go through its one emission path, which
// stores them locally and sends them when the user consented.

namespace brx::issue_seam {

void record_startup_attempt(const AppConfig& config)
{
    kpi_stats::record_startup_attempt(config);
}

void record_startup_failure(const AppConfig& config, std::string_view stage)
{
    // Only the exact text "prepare_runtime" picks the first counter; any other stage, empty or
    // misspelled included, is counted as a start_all failure.
    if (stage == "prepare_runtime")
        kpi_stats::record_startup_failure_prepare_runtime(config);
    else
        kpi_stats::record_startup_failure_start_all(config);
}

void record_startup_duration(
    const AppConfig& config, std::chrono::steady_clock::time_point started_at)
{
    kpi_stats::record_startup_duration(config, started_at);
}

void record_health_wait(const AppConfig& config, bool success, std::uint64_t elapsed_ms)
{
    // `success` picks the counter; `elapsed_ms` is recorded either way.
    if (success)
        kpi_stats::record_health_wait_success(config, elapsed_ms);
    else
        kpi_stats::record_health_wait_timeout(config, elapsed_ms);
}

void emit_startup_failure_event(
    const AppConfig& config, std::string_view stage, std::string_view code, std::string_view detail)
{
    // Stage and code go into the event kind, `detail` becomes the event's detail, and the tags are
    // left empty.
    IssueEvent event(unix_seconds_now(), IssueSeverity::Error,
        IssueEventKind::StartupFailure { std::string(stage), std::string(code) },
        "Desktop services failed to start", std::string(detail), {},
        default_runtime_metadata(config), {}, kpi_stats::snapshot_best_effort(config));
    emit_issue_event_with_local_diagnostics(config, "startup", std::move(event));
}

void report_command_failure(const AppConfig& config, std::string_view component,
    std::string_view action, std::string_view error_text)
{
    // The final argument is passed empty.
    report_actionable_command_failure(config, component, action, error_text, {});
}

void report_service_exit(const AppConfig& config, const ServiceExitedPayload& exit)
{
    std::map<std::string, std::string> tags;
    tags["service"] = exit.service;
    // Without an exit code the tag is left out and the message drops the code: service "web" with
    // code 1 gives "Service 'web' exited unexpectedly (code=1)." and the tags service=web,
    // exit_code=1, was_busy=false.
    if (exit.exit_code)
        tags["exit_code"] = std::to_string(*exit.exit_code);
    tags["was_busy"] = exit.was_busy ? "true" : "false";
    std::string message = exit.exit_code ? "Service '" + exit.service
            + "' exited unexpectedly (code=" + std::to_string(*exit.exit_code) + ")."
                                         : "Service '" + exit.service + "' exited unexpectedly.";
    IssueEvent event(unix_seconds_now(), IssueSeverity::Error,
        IssueEventKind::ServiceFailure { exit.service, exit.exit_code, exit.was_busy },
        std::move(message), std::nullopt, std::move(tags), default_runtime_metadata(config), {},
        kpi_stats::snapshot_best_effort(config));
    emit_issue_event_with_local_diagnostics(config, "crash-monitor", std::move(event));
}

} // namespace brx::issue_seam
