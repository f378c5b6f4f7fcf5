// The desktop KPI record: counters of start-ups, health waits, restarts, runtime update checks and
// diagnostics exports. It lives in "kpi-stats.json" (kpi_stats.h) and travels inside issue events
// and Sentry envelopes. Reading is strict: every counter must be present, duplicate keys and wrong
// types reject the record; unknown keys are skipped.
#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brx {

struct DesktopKpis {
    std::uint32_t schema_version = 1;
    std::uint64_t last_updated_unix_seconds = 0;
    std::uint64_t startup_attempts = 0;
    std::uint64_t startup_failures = 0;
    std::uint64_t service_restarts = 0;
    std::optional<std::uint64_t> last_startup_total_ms;
    std::optional<std::string> last_startup_failed_stage;
    std::uint64_t health_wait_runs = 0;
    std::uint64_t health_wait_successes = 0;
    std::uint64_t health_wait_timeouts = 0;
    std::optional<std::uint64_t> last_health_wait_ms;
    std::optional<std::uint64_t> last_health_wait_success_ms;
    std::optional<std::uint64_t> last_health_wait_timeout_ms;
    std::uint64_t runtime_update_checks = 0;
    std::uint64_t runtime_update_errors = 0;
    std::optional<std::uint64_t> last_runtime_update_check_ms;
    std::uint64_t diagnostics_exports = 0;

    bool operator==(const DesktopKpis&) const = default;

    // The named updates. Every counter saturates at its maximum.
    void record_startup_attempt();
    void record_startup_failure_prepare_runtime();
    void record_startup_failure_start_all();
    void record_startup_duration(std::chrono::steady_clock::time_point started_at);
    void record_health_wait_success(std::uint64_t elapsed_ms);
    void record_health_wait_timeout(std::uint64_t elapsed_ms);
    void record_service_restart();
    void record_runtime_update_check_started();
    // Only the timing and the error counter; the failure report is kpi_stats.h's business.
    void record_runtime_update_check_finished(std::uint64_t elapsed_ms, bool failed);
    void record_diagnostics_export();
};

// All 17 keys in declaration order, absent values as null.
Json to_json(const DesktopKpis& kpis);
Result<DesktopKpis> desktop_kpis_from_json(const Json& value);

// Whole milliseconds of an elapsed time, rounded down; a clock that went backwards gives 0.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started_at);

} // namespace brx
