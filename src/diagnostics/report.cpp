/*
 * Turns every diagnostics record into JSON and assembles the report from the collectors. Each
 * to_json writes fixed keys and sends optional fields through json_or_null. assemble fills the
 * three service slots in one loop over a member-pointer table, then calls each section's collector
 * in turn. Runtime and shell update state are collected first because the app-update verdict reads
 * both before they are moved into the report.
 */
#include "diagnostics/report.h"

#include "core/fs.h"
#include "diagnostics/machine.h"
#include "diagnostics/mir_diagnostics.h"
#include "diagnostics/storage.h"
#include "diagnostics/update_diagnostics.h"
#include "issues/kpi_stats.h"

#include <array>
#include <utility>

namespace brx::diagnostics {

Json ServiceDiagnostic::to_json() const
{
    Json out = Json::object();
    out["name"] = name;
    out["status"] = status;
    out["port"] = json_or_null(port);
    out["pid"] = json_or_null(pid);
    out["detail"] = json_or_null(detail);
    return out;
}

SanitizedConfig SanitizedConfig::from(const AppConfig& config)
{
    // Positional initialisation, so this order must stay that of SanitizedConfig's fields: home,
    // analysis, control-plane, web.
    return { path_text(config.vexmold_home), config.analysis_port, config.control_plane_port,
        config.web_port };
}

Json SanitizedConfig::to_json() const
{
    Json out = Json::object();
    out["vexmold_home"] = vexmold_home;
    out["analysis_port"] = analysis_port;
    out["control_plane_port"] = control_plane_port;
    out["web_port"] = web_port;
    return out;
}

LiveStatusMap live_status_map(const std::vector<ServiceInfo>& infos)
{
    LiveStatusMap map;
    for (const ServiceInfo& info : infos) {
        // Only the status is turned into its display text; name, port, pid and detail are copied
        // as the service reported them.
        ServiceDiagnostic entry { info.name, std::string(service_status_display(info.status)),
            info.port, info.pid, info.detail };
        // insert_or_assign rather than insert, because insert would keep the first record for a
        // repeated name instead of the last.
        map.insert_or_assign(info.name, std::move(entry));
    }
    return map;
}

Json BackendDiagnostic::to_json() const
{
    Json out = Json::object();
    out["name"] = name;
    out["status"] = status;
    out["backend"] = json_or_null(backend);
    out["detail"] = json_or_null(detail);
    return out;
}

Json MirDiagnostics::to_json() const
{
    Json out = Json::object();
    out["beat_this"] = beat_this.to_json();
    out["librosa"] = librosa.to_json();
    return out;
}

Json RuntimeUpdateDiagnostic::to_json() const
{
    Json out = Json::object();
    out["configured"] = configured;
    out["status"] = status;
    out["active_payload_display_version"] = json_or_null(active_payload_display_version);
    out["active_payload_version"] = json_or_null(active_payload_version);
    out["latest_payload_version"] = json_or_null(latest_payload_version);
    out["detail"] = json_or_null(detail);
    out["last_checked_unix_seconds"] = json_or_null(last_checked_unix_seconds);
    out["manifest_url"] = json_or_null(manifest_url);
    out["manifest_base_url"] = json_or_null(manifest_base_url);
    out["manifest_source"] = json_or_null(manifest_source);
    return out;
}

Json ShellUpdateDiagnostic::to_json() const
{
    Json out = Json::object();
    out["status"] = status;
    out["current_version"] = current_version;
    out["pending_version"] = json_or_null(pending_version);
    out["detail"] = json_or_null(detail);
    return out;
}

Json AppUpdateTechnicalDetails::to_json() const
{
    Json out = Json::object();
    out["running_shell_version"] = running_shell_version;
    out["downloaded_shell_version"] = json_or_null(downloaded_shell_version);
    out["running_runtime_version"] = json_or_null(running_runtime_version);
    out["downloaded_runtime_version"] = json_or_null(downloaded_runtime_version);
    out["runtime_manifest_source"] = json_or_null(runtime_manifest_source);
    return out;
}

Json AppUpdateDiagnostic::to_json() const
{
    Json out = Json::object();
    out["current_version"] = current_version;
    out["target_version"] = json_or_null(target_version);
    out["status"] = status;
    out["detail"] = detail;
    out["restart_required"] = restart_required;
    out["last_checked_unix_seconds"] = json_or_null(last_checked_unix_seconds);
    out["retry_startup_recovery_available"] = retry_startup_recovery_available;
    out["technical_details"] = technical_details.to_json();
    return out;
}

Json StorageDiagnosticItem::to_json() const
{
    Json out = Json::object();
    out["key"] = key;
    out["label"] = label;
    out["path"] = path;
    out["size_bytes"] = size_bytes;
    out["detail"] = detail;
    out["cleanup"] = cleanup;
    return out;
}

Json StorageDiagnostics::to_json() const
{
    Json out = Json::object();
    out["total_bytes"] = total_bytes;
    Json list = Json::array();
    for (const auto& item : items)
        list.push_back(item.to_json());
    out["items"] = std::move(list);
    return out;
}

Json MachineDiagnostics::to_json() const
{
    Json out = Json::object();
    out["os_name"] = json_or_null(os_name);
    out["os_version"] = json_or_null(os_version);
    out["architecture"] = architecture;
    out["cpu_brand"] = json_or_null(cpu_brand);
    out["logical_cores"] = logical_cores;
    out["total_memory_bytes"] = total_memory_bytes;
    out["free_disk_space_bytes"] = json_or_null(free_disk_space_bytes);
    out["analysis_threads_allowed"] = analysis_threads_allowed;
    return out;
}

Json AnalysisJobDiagnostic::to_json() const
{
    Json out = Json::object();
    out["id"] = id;
    out["status"] = status;
    out["started_at"] = json_or_null(started_at);
    out["finished_at"] = json_or_null(finished_at);
    out["duration_seconds"] = json_or_null(duration_seconds);
    out["error_message"] = json_or_null(error_message);
    return out;
}

Json LibraryMetrics::to_json() const
{
    Json out = Json::object();
    out["jam_count"] = jam_count;
    out["track_count"] = track_count;
    out["segment_count"] = segment_count;
    Json jobs = Json::array();
    for (const auto& job : recent_analysis_jobs)
        jobs.push_back(job.to_json());
    out["recent_analysis_jobs"] = std::move(jobs);
    return out;
}

Json DiagnosticsReport::to_json() const
{
    Json out = Json::object();
    out["app_version"] = app_version;
    out["analysis"] = analysis.to_json();
    out["control_plane"] = control_plane.to_json();
    out["web"] = web.to_json();
    out["issue_reporting"] = issue_reporting.to_json();
    out["mir"] = mir.to_json();
    out["app_update"] = app_update.to_json();
    out["runtime_updates"] = runtime_updates.to_json();
    out["shell_updates"] = shell_updates.to_json();
    out["storage"] = storage.to_json();
    out["machine"] = machine.to_json();
    out["library"] = library.to_json();
    // The absent case is written as an explicit JSON null, because brx::to_json is called only on
    // an actual record.
    out["kpis"] = kpis ? brx::to_json(*kpis) : Json(nullptr);
    out["config"] = config.to_json();
    return out;
}

// Both forms serialise the same tree from to_json, which is why their keys are identical.
std::string DiagnosticsReport::to_compact_json() const { return to_json_compact(to_json()); }

std::string DiagnosticsReport::to_pretty_json() const { return to_json_pretty(to_json()); }

namespace {

    // Stopped never reads the live map; Live takes every service it can from the map.
    enum class ServiceSource { Stopped, Live };

    // Member pointers let one loop read each service's configured port and write the matching
    // report field. A new service needs a row here as well as its field in the report.
    struct ServiceSlotRef {
        std::string_view name;
        std::uint16_t AppConfig::*port;
        ServiceDiagnostic DiagnosticsReport::*field;
    };

    // Row order does not change the JSON, because DiagnosticsReport::to_json writes its keys in a
    // fixed order of its own.
    constexpr std::array<ServiceSlotRef, 3> kServiceSlots { {
        { "analysis", &AppConfig::analysis_port, &DiagnosticsReport::analysis },
        { "control-plane", &AppConfig::control_plane_port, &DiagnosticsReport::control_plane },
        { "web", &AppConfig::web_port, &DiagnosticsReport::web },
    } };

    DiagnosticsReport assemble(const AppConfig& config, ServiceSource source, LiveStatusMap live,
        const StorageSection& storage)
    {
        DiagnosticsReport report;
        // Collected before the app-update verdict needs them, and moved into the report only
        // afterwards. Moving them earlier would hand the verdict emptied records.
        RuntimeUpdateDiagnostic runtime = collect_runtime_update_diagnostics(config);
        ShellUpdateDiagnostic shell = collect_shell_update_diagnostics(config);
        report.app_version = std::string(kDiagnosticsAppVersion);

        for (const ServiceSlotRef& slot : kServiceSlots) {
            ServiceDiagnostic& out = report.*(slot.field);
            if (source == ServiceSource::Stopped) {
                out = { std::string(slot.name), "Stopped", config.*(slot.port), std::nullopt,
                    std::string("Not running.") };
                continue;
            }
            // The map's std::less<> comparator lets a string_view look up a std::string key
            // without building a temporary string.
            auto it = live.find(slot.name);
            if (it != live.end())
                out = std::move(it->second);
            else
                out = { std::string(slot.name), "unknown", config.*(slot.port), std::nullopt,
                    std::string("No live diagnostics available.") };
        }

        report.issue_reporting = sentry_config_health(config.issue_reporting_opt_in);
        report.mir = collect_mir_diagnostics(config);
        // Only whether each startup-recovery version is recorded is passed on, not the version
        // itself.
        report.app_update = collect_app_update_diagnostics(
            config.startup_recovery.last_auto_attempted_shell_update_version.has_value(),
            config.startup_recovery.last_auto_attempted_payload_version.has_value(), runtime, shell);
        report.runtime_updates = std::move(runtime);
        report.shell_updates = std::move(shell);
        // An empty StorageSection means a fresh walk of the data directory.
        report.storage = storage ? storage(config) : collect_storage_diagnostics(config);
        // Machine facts and library metrics both take the data directory; neither of them fails.
        report.machine = collect_machine_diagnostics(config.vexmold_home);
        report.library = collect_library_metrics(config.vexmold_home);
        DesktopKpis kpis = kpi_stats::load_or_default(config);
        // Counters equal to a default-constructed record leave kpis unset, so the JSON shows null.
        if (!(kpis == DesktopKpis {}))
            report.kpis = std::move(kpis);
        report.config = SanitizedConfig::from(config);
        return report;
    }

} // namespace

DiagnosticsReport collect_diagnostics_stopped(
    const AppConfig& config, const StorageSection& storage)
{
    // An empty live map is passed because Stopped never looks it up.
    return assemble(config, ServiceSource::Stopped, {}, storage);
}

DiagnosticsReport collect_diagnostics_with_status(
    const AppConfig& config, LiveStatusMap live, const StorageSection& storage)
{
    // The map is moved through so that assemble can move each record straight into the report.
    return assemble(config, ServiceSource::Live, std::move(live), storage);
}

} // namespace brx::diagnostics
