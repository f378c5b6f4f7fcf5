// The diagnostics report: a snapshot of the whole installation for the diagnostics screen and for
// support bundles. It is built on demand on a blocking worker, never stored and never read back.
//
// Flow: collect_diagnostics_stopped (no supervisor) or collect_diagnostics_with_status (a live
// status map taken by the caller under the service-manager lock, which is released before the
// report is built) assemble the sections in a fixed order: runtime and shell update state, the
// three services, issue reporting, the analysis backends, the user-facing update verdict, storage,
// machine, library, KPI counters and the settings excerpt.
//
// Failure rule: collecting never fails. What cannot be read becomes a status text, a null or a
// zero inside its section, and nothing is reported.
//
// JSON: every record writes its keys in declared order, absent values as null (only
// IssueReportingStatus leaves out a missing "environment"). Two forms with identical keys: compact
// (the command's answer) and pretty with two-space indent (the support bundle's "diagnostics.json").
#pragma once

#include "config/app_config.h"
#include "core/json.h"
#include "issues/desktop_kpis.h"
#include "issues/sentry.h"
#include "platform/platform.h"
#include "services/service_types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brx::diagnostics {

// The running shell's version, as every report shows it.
inline constexpr std::string_view kDiagnosticsAppVersion = platform::kShellVersion;

// ---- services and settings -----------------------------------------------------------------

struct ServiceDiagnostic {
    std::string name;   // "analysis", "control-plane" or "web"
    std::string status; // "Starting", "Healthy", "Failed", "Stopped", or "unknown"
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> detail;

    bool operator==(const ServiceDiagnostic&) const = default;
    Json to_json() const;
};

struct SanitizedConfig {
    std::string vexmold_home; // lossy UTF-8 of the data directory path
    std::uint16_t analysis_port = 0;
    std::uint16_t control_plane_port = 0;
    std::uint16_t web_port = 0;

    static SanitizedConfig from(const AppConfig& config);
    Json to_json() const;
};

// Service name -> its live record, built from ServiceManager::get_status.
using LiveStatusMap = std::map<std::string, ServiceDiagnostic, std::less<>>;

// One entry per listed service, in list order (a repeated name replaces the earlier entry); the
// status is the capitalised display name ("Healthy", ...).
LiveStatusMap live_status_map(const std::vector<ServiceInfo>& infos);

// ---- analysis backends ---------------------------------------------------------------------

struct BackendDiagnostic {
    std::string name;   // "Beat This" or "Librosa"
    std::string status; // "Present" or "Missing"
    std::optional<std::string> backend;
    std::optional<std::string> detail;

    bool operator==(const BackendDiagnostic&) const = default;
    Json to_json() const;
};

struct MirDiagnostics {
    BackendDiagnostic beat_this;
    BackendDiagnostic librosa;

    bool operator==(const MirDiagnostics&) const = default;
    Json to_json() const;
};

// ---- updates -------------------------------------------------------------------------------

struct RuntimeUpdateDiagnostic {
    bool configured = false;
    std::string status = "disabled";
    std::optional<std::string> active_payload_display_version;
    std::optional<std::string> active_payload_version;
    std::optional<std::string> latest_payload_version;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> last_checked_unix_seconds;
    std::optional<std::string> manifest_url;
    std::optional<std::string> manifest_base_url;
    std::optional<std::string> manifest_source;

    Json to_json() const;
};

struct ShellUpdateDiagnostic {
    std::string status = "idle"; // "idle", "ready" or "blocked"
    std::string current_version { kDiagnosticsAppVersion };
    std::optional<std::string> pending_version;
    std::optional<std::string> detail;

    Json to_json() const;
};

struct AppUpdateTechnicalDetails {
    std::string running_shell_version;
    std::optional<std::string> downloaded_shell_version;
    std::optional<std::string> running_runtime_version;
    std::optional<std::string> downloaded_runtime_version;
    std::optional<std::string> runtime_manifest_source;

    Json to_json() const;
};

struct AppUpdateDiagnostic {
    std::string current_version;
    std::optional<std::string> target_version;
    std::string status; // "ready", "downloading", "attention_needed" or "up_to_date"
    std::string detail;
    bool restart_required = false;
    std::optional<std::uint64_t> last_checked_unix_seconds;
    bool retry_startup_recovery_available = false;
    AppUpdateTechnicalDetails technical_details;

    Json to_json() const;
};

// ---- storage -------------------------------------------------------------------------------

struct StorageDiagnosticItem {
    std::string key;
    std::string label;
    std::string path;
    std::uint64_t size_bytes = 0;
    std::string detail;
    std::string cleanup;

    Json to_json() const;
};

struct StorageDiagnostics {
    std::uint64_t total_bytes = 0;
    std::vector<StorageDiagnosticItem> items; // always eight, in fixed order

    Json to_json() const;
};

// ---- machine and library -------------------------------------------------------------------

struct MachineDiagnostics {
    std::optional<std::string> os_name;
    std::optional<std::string> os_version;
    std::string architecture;
    std::optional<std::string> cpu_brand;
    std::uint64_t logical_cores = 0;
    std::uint64_t total_memory_bytes = 0;
    std::optional<std::uint64_t> free_disk_space_bytes;
    std::uint64_t analysis_threads_allowed = 2;

    Json to_json() const;
};

struct AnalysisJobDiagnostic {
    std::string id;
    std::string status;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::uint64_t> duration_seconds;
    std::optional<std::string> error_message;

    bool operator==(const AnalysisJobDiagnostic&) const = default;
    Json to_json() const;
};

struct LibraryMetrics {
    std::int64_t jam_count = 0;
    std::int64_t track_count = 0;
    std::int64_t segment_count = 0;
    std::vector<AnalysisJobDiagnostic> recent_analysis_jobs;

    Json to_json() const;
};

// ---- the report ----------------------------------------------------------------------------

struct DiagnosticsReport {
    std::string app_version { kDiagnosticsAppVersion };
    ServiceDiagnostic analysis;
    ServiceDiagnostic control_plane;
    ServiceDiagnostic web;
    IssueReportingStatus issue_reporting;
    MirDiagnostics mir;
    AppUpdateDiagnostic app_update;
    RuntimeUpdateDiagnostic runtime_updates;
    ShellUpdateDiagnostic shell_updates;
    StorageDiagnostics storage;
    MachineDiagnostics machine;
    LibraryMetrics library;
    std::optional<DesktopKpis> kpis; // null while the counters equal the default record
    SanitizedConfig config;

    Json to_json() const;
    // The command's answer: no whitespace.
    std::string to_compact_json() const;
    // The support bundle's "diagnostics.json": two-space indent, no trailing newline.
    std::string to_pretty_json() const;
};

// Where the storage section comes from. Empty: a fresh walk of the data directory (exports and
// support reports); the diagnostics screen's refreshes pass the storage cache (storage.h).
using StorageSection = std::function<StorageDiagnostics(const AppConfig& config)>;

// Every service shown as "Stopped" on its configured port.
DiagnosticsReport collect_diagnostics_stopped(
    const AppConfig& config, const StorageSection& storage = {});
// Each service's live record from the map; a service missing from it is "unknown".
DiagnosticsReport collect_diagnostics_with_status(
    const AppConfig& config, LiveStatusMap live, const StorageSection& storage = {});

} // namespace brx::diagnostics
