// The supervisor's one door to the issue reporter: the KPI updates of the start-up and the health
// wait, and the issue events of failed start-ups, failed commands and crashed services. All of it
// is best-effort; nothing here can fail the caller. Keeping the calls behind these few functions
// lets the supervisor and the reporter evolve separately.
#pragma once

#include "config/app_config.h"
#include "services/service_types.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace brx::issue_seam {

void record_startup_attempt(const AppConfig& config);
// `stage` is "prepare_runtime" or "start_all".
void record_startup_failure(const AppConfig& config, std::string_view stage);
void record_startup_duration(
    const AppConfig& config, std::chrono::steady_clock::time_point started_at);
void record_health_wait(const AppConfig& config, bool success, std::uint64_t elapsed_ms);

// The "Desktop services failed to start" event of the start-up sequence.
void emit_startup_failure_event(const AppConfig& config, std::string_view stage,
    std::string_view code, std::string_view detail);
void report_command_failure(const AppConfig& config, std::string_view component,
    std::string_view action, std::string_view error_text);
// The issue event of one unexpected exit seen by the crash monitor.
void report_service_exit(const AppConfig& config, const ServiceExitedPayload& exit);

} // namespace brx::issue_seam
