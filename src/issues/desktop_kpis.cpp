/*
 * Implements the named DesktopKpis updates, the record's JSON writing and strict reading, and the
 * elapsed-time helper. Each record_ method bumps one or more counters through bump and sets the
 * matching "last" fields, so the counters only grow while the "last" fields hold the newest run.
 * to_json and desktop_kpis_from_json mirror each other key for key, so a record written and read
 * back compares equal. Durations come in either as a steady_clock start point, turned into
 * milliseconds by elapsed_ms_since, or as milliseconds the caller already measured.
 */
#include "issues/desktop_kpis.h"

#include "issues/record_json.h"

#include <limits>

namespace brx {

namespace {

    // Saturating increment: a counter already at the uint64 maximum stays there instead of
    // wrapping to 0, so a count never drops.
    void bump(std::uint64_t& counter)
    {
        if (counter != std::numeric_limits<std::uint64_t>::max())
            ++counter;
    }

} // namespace

void DesktopKpis::record_startup_attempt()
{
    bump(startup_attempts);
}

void DesktopKpis::record_startup_failure_prepare_runtime()
{
    bump(startup_failures);
    // Both failure stages share one counter; only this text tells them apart, and each failure
    // overwrites the stage of the one before.
    last_startup_failed_stage = "prepare_runtime";
}

void DesktopKpis::record_startup_failure_start_all()
{
    bump(startup_failures);
    last_startup_failed_stage = "start_all";
}

void DesktopKpis::record_startup_duration(std::chrono::steady_clock::time_point started_at)
{
    // Overwrites the previous duration and bumps no counter, so it can be called for failed and
    // successful start-ups alike.
    last_startup_total_ms = elapsed_ms_since(started_at);
}

void DesktopKpis::record_health_wait_success(std::uint64_t elapsed_ms)
{
    // Runs grow with every success and every timeout alike. last_health_wait_ms holds the newest
    // wait of either kind, while the success and timeout fields each keep their own kind's newest.
    bump(health_wait_runs);
    bump(health_wait_successes);
    last_health_wait_ms = elapsed_ms;
    last_health_wait_success_ms = elapsed_ms;
}

void DesktopKpis::record_health_wait_timeout(std::uint64_t elapsed_ms)
{
    bump(health_wait_runs);
    bump(health_wait_timeouts);
    last_health_wait_ms = elapsed_ms;
    last_health_wait_timeout_ms = elapsed_ms;
}

void DesktopKpis::record_service_restart()
{
    bump(service_restarts);
}

void DesktopKpis::record_runtime_update_check_started()
{
    bump(runtime_update_checks);
}

void DesktopKpis::record_runtime_update_check_finished(std::uint64_t elapsed_ms, bool failed)
{
    // Timing is stored whether or not the check failed. The check counter was bumped when the
    // check started, so a check that never finishes is counted but leaves the earlier timing in
    // place.
    last_runtime_update_check_ms = elapsed_ms;
    if (failed)
        bump(runtime_update_errors);
}

void DesktopKpis::record_diagnostics_export()
{
    bump(diagnostics_exports);
}

Json to_json(const DesktopKpis& k)
{
    Json j = Json::object();
    j["schema_version"] = k.schema_version;
    j["last_updated_unix_seconds"] = k.last_updated_unix_seconds;
    j["startup_attempts"] = k.startup_attempts;
    j["startup_failures"] = k.startup_failures;
    j["service_restarts"] = k.service_restarts;
    j["last_startup_total_ms"] = json_or_null(k.last_startup_total_ms);
    j["last_startup_failed_stage"]
        = json_or_null(k.last_startup_failed_stage);
    j["health_wait_runs"] = k.health_wait_runs;
    j["health_wait_successes"] = k.health_wait_successes;
    j["health_wait_timeouts"] = k.health_wait_timeouts;
    j["last_health_wait_ms"] = json_or_null(k.last_health_wait_ms);
    j["last_health_wait_success_ms"] = json_or_null(k.last_health_wait_success_ms);
    j["last_health_wait_timeout_ms"] = json_or_null(k.last_health_wait_timeout_ms);
    j["runtime_update_checks"] = k.runtime_update_checks;
    j["runtime_update_errors"] = k.runtime_update_errors;
    j["last_runtime_update_check_ms"] = json_or_null(k.last_runtime_update_check_ms);
    j["diagnostics_exports"] = k.diagnostics_exports;
    return j;
}

Result<DesktopKpis> desktop_kpis_from_json(const Json& value)
{
    // On the first failure TRY_ASSIGN returns the error to the caller, so a record is never half
    // filled when it comes back.
    TRY_ASSIGN(const Json j,
        issues_detail::record_as_object(value,
            { "schema_version", "last_updated_unix_seconds", "startup_attempts", "startup_failures",
                "service_restarts", "last_startup_total_ms", "last_startup_failed_stage",
                "health_wait_runs", "health_wait_successes", "health_wait_timeouts",
                "last_health_wait_ms", "last_health_wait_success_ms", "last_health_wait_timeout_ms",
                "runtime_update_checks", "runtime_update_errors", "last_runtime_update_check_ms",
                "diagnostics_exports" },
            "struct DesktopKpis"));
    // Starts from the defaults, but every field below is overwritten by the value that was read.
    DesktopKpis k;
    TRY_ASSIGN(k.schema_version, json_field::integer<std::uint32_t>(j, "schema_version"));
    TRY_ASSIGN(k.last_updated_unix_seconds, json_field::uint64(j, "last_updated_unix_seconds"));
    TRY_ASSIGN(k.startup_attempts, json_field::uint64(j, "startup_attempts"));
    TRY_ASSIGN(k.startup_failures, json_field::uint64(j, "startup_failures"));
    TRY_ASSIGN(k.service_restarts, json_field::uint64(j, "service_restarts"));
    TRY_ASSIGN(k.last_startup_total_ms,
        json_field::optional_integer<std::uint64_t>(j, "last_startup_total_ms"));
    TRY_ASSIGN(
        k.last_startup_failed_stage, json_field::optional_string(j, "last_startup_failed_stage"));
    TRY_ASSIGN(k.health_wait_runs, json_field::uint64(j, "health_wait_runs"));
    TRY_ASSIGN(k.health_wait_successes, json_field::uint64(j, "health_wait_successes"));
    TRY_ASSIGN(k.health_wait_timeouts, json_field::uint64(j, "health_wait_timeouts"));
    TRY_ASSIGN(k.last_health_wait_ms,
        json_field::optional_integer<std::uint64_t>(j, "last_health_wait_ms"));
    TRY_ASSIGN(k.last_health_wait_success_ms,
        json_field::optional_integer<std::uint64_t>(j, "last_health_wait_success_ms"));
    TRY_ASSIGN(k.last_health_wait_timeout_ms,
        json_field::optional_integer<std::uint64_t>(j, "last_health_wait_timeout_ms"));
    TRY_ASSIGN(k.runtime_update_checks, json_field::uint64(j, "runtime_update_checks"));
    TRY_ASSIGN(k.runtime_update_errors, json_field::uint64(j, "runtime_update_errors"));
    TRY_ASSIGN(k.last_runtime_update_check_ms,
        json_field::optional_integer<std::uint64_t>(j, "last_runtime_update_check_ms"));
    TRY_ASSIGN(k.diagnostics_exports, json_field::uint64(j, "diagnostics_exports"));
    return k;
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started_at)
{
    const auto elapsed = std::chrono::steady_clock::now() - started_at;
    // A start point later than now gives a negative count, which would wrap to a huge value if
    // cast to unsigned; such a start gives 0 instead.
    if (elapsed.count() < 0)
        return 0;
    // duration_cast truncates, so an elapsed 1500.9 ms becomes 1500.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

} // namespace brx
