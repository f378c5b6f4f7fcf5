// The report's assembly and its two JSON forms: the golden key order at every level, the three ways
// a service is shown (stopped, live, unknown), the KPI counters as null or whole, and the settings
// excerpt with a data directory path that is not valid UTF-8.
#include "diagnostics/report.h"
#include "issues/kpi_stats.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace brx::diagnostics {
namespace {

    namespace fs = std::filesystem;

    // The golden-order checks rely on Json iterating keys in the order they were inserted.
    std::vector<std::string> keys_of(const Json& object)
    {
        std::vector<std::string> keys;
        for (auto it = object.begin(); it != object.end(); ++it)
            keys.push_back(it.key());
        return keys;
    }

    using Keys = std::vector<std::string>;

    // Every record's keys in their declared order; checked on both forms of one report.
    void expect_golden_keys(const Json& report)
    {
        EXPECT_EQ(keys_of(report),
            (Keys { "app_version", "analysis", "control_plane", "web", "issue_reporting", "mir",
                "app_update", "runtime_updates", "shell_updates", "storage", "machine", "library",
                "kpis", "config" }));
        // All three service records share one key order, with port before pid.
        const Keys service { "name", "status", "port", "pid", "detail" };
        EXPECT_EQ(keys_of(report["analysis"]), service);
        EXPECT_EQ(keys_of(report["control_plane"]), service);
        EXPECT_EQ(keys_of(report["web"]), service);
        EXPECT_EQ(keys_of(report["issue_reporting"]),
            (Keys { "consent_enabled", "reporter_active", "status", "message" }));
        EXPECT_EQ(keys_of(report["mir"]), (Keys { "beat_this", "librosa" }));
        EXPECT_EQ(keys_of(report["mir"]["librosa"]), (Keys { "name", "status", "backend", "detail" }));
        EXPECT_EQ(keys_of(report["app_update"]),
            (Keys { "current_version", "target_version", "status", "detail", "restart_required",
                "last_checked_unix_seconds", "retry_startup_recovery_available",
                "technical_details" }));
        EXPECT_EQ(keys_of(report["app_update"]["technical_details"]),
            (Keys { "running_shell_version", "downloaded_shell_version", "running_runtime_version",
                "downloaded_runtime_version", "runtime_manifest_source" }));
        EXPECT_EQ(keys_of(report["runtime_updates"]),
            (Keys { "configured", "status", "active_payload_display_version",
                "active_payload_version", "latest_payload_version", "detail",
                "last_checked_unix_seconds", "manifest_url", "manifest_base_url",
                "manifest_source" }));
        EXPECT_EQ(keys_of(report["shell_updates"]),
            (Keys { "status", "current_version", "pending_version", "detail" }));
        EXPECT_EQ(keys_of(report["storage"]), (Keys { "total_bytes", "items" }));
        // There are exactly eight storage items, but only the first item's keys are checked.
        ASSERT_EQ(report["storage"]["items"].size(), 8u);
        EXPECT_EQ(keys_of(report["storage"]["items"][0]),
            (Keys { "key", "label", "path", "size_bytes", "detail", "cleanup" }));
        EXPECT_EQ(keys_of(report["machine"]),
            (Keys { "os_name", "os_version", "architecture", "cpu_brand", "logical_cores",
                "total_memory_bytes", "free_disk_space_bytes", "analysis_threads_allowed" }));
        EXPECT_EQ(keys_of(report["library"]),
            (Keys { "jam_count", "track_count", "segment_count", "recent_analysis_jobs" }));
        EXPECT_EQ(keys_of(report["config"]),
            (Keys { "vexmold_home", "analysis_port", "control_plane_port", "web_port" }));
    }

    // The three ports are all distinct, so each one can be traced to its own service record.
    class ReportTest : public ::testing::Test {
    protected:
        ReportTest()
        {
            config.vexmold_home = home.path();
            config.analysis_port = 18781;
            config.control_plane_port = 18782;
            config.web_port = 13001;
        }
        test::TempDir home { "brx-diag-report" };
        // BRIVANTA_SENTRY_DSN is cleared for the test's lifetime so the issue-reporting section
        // does not depend on the host environment.
        test::ScopedEnv no_dsn { "BRIVANTA_SENTRY_DSN", std::nullopt };
        AppConfig config;
    };

    TEST_F(ReportTest, CompactAndPrettyFormsShareTheGoldenKeyOrder)
    {
        // Builds the report with every service shown as stopped.
        DiagnosticsReport report = collect_diagnostics_stopped(config);
        const std::string compact = report.to_compact_json();
        const std::string pretty = report.to_pretty_json();
        // The compact form has no newlines and no space after a colon or a comma.
        EXPECT_EQ(compact.find('\n'), std::string::npos);
        EXPECT_EQ(compact.find("\": "), std::string::npos);
        EXPECT_EQ(compact.find(", \""), std::string::npos);
        // The pretty form indents by two spaces and opens with app_version "0.2.23".
        EXPECT_TRUE(pretty.starts_with("{\n  \"app_version\": \"0.2.23\",\n  \"analysis\": {\n    "));
        // The pretty form does not end with a newline.
        EXPECT_NE(pretty.back(), '\n');

        auto compact_json = parse_json(compact);
        auto pretty_json = parse_json(pretty);
        ASSERT_TRUE(compact_json && pretty_json);
        expect_golden_keys(*compact_json);
        expect_golden_keys(*pretty_json);
        // Both forms must parse to the same value, not merely share the same keys.
        EXPECT_EQ(*compact_json, *pretty_json);
        // No KPI counters have been recorded yet, so kpis is null.
        EXPECT_TRUE((*compact_json)["kpis"].is_null());
        EXPECT_TRUE((*compact_json)["runtime_updates"]["active_payload_version"].is_null());
    }

    TEST_F(ReportTest, ServicesStoppedLiveAndUnknown)
    {
        DiagnosticsReport stopped = collect_diagnostics_stopped(config);
        EXPECT_EQ(stopped.analysis.to_json().dump(),
            R"({"name":"analysis","status":"Stopped","port":18781,"pid":null,"detail":"Not running."})");
        EXPECT_EQ(stopped.control_plane.port, 18782);
        EXPECT_EQ(stopped.web.port, 13001);

        // The initialiser order is name, status, pid, port, detail. "extra" is not one of the
        // three services and must be dropped.
        std::vector<ServiceInfo> infos {
            { "analysis", ServiceStatus::Healthy, 41, 18781, "Ready." },
            { "control-plane", ServiceStatus::Failed, std::nullopt, 18782, "Exited with code 3." },
            { "extra", ServiceStatus::Healthy, 7, 1, "ignored" },
        };
        DiagnosticsReport live = collect_diagnostics_with_status(config, live_status_map(infos));
        EXPECT_EQ(live.analysis.to_json().dump(),
            R"({"name":"analysis","status":"Healthy","port":18781,"pid":41,"detail":"Ready."})");
        EXPECT_EQ(live.control_plane.to_json().dump(),
            R"({"name":"control-plane","status":"Failed","port":18782,"pid":null,"detail":"Exited with code 3."})");
        // A service missing from the live map is shown as lowercase "unknown" with a null pid. Its
        // port still comes from the config.
        EXPECT_EQ(live.web.to_json().dump(),
            R"({"name":"web","status":"unknown","port":13001,"pid":null,"detail":"No live diagnostics available."})");
        expect_golden_keys(live.to_json());
    }

    TEST_F(ReportTest, LaterEntryOfOneNameReplacesTheEarlier)
    {
        // Both entries are named "web", and the map keeps the later one whole, status and detail
        // together.
        auto map = live_status_map({ { "web", ServiceStatus::Starting, 1, 2, "a" },
            { "web", ServiceStatus::Stopped, std::nullopt, 2, "b" } });
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.at("web").status, "Stopped");
        EXPECT_EQ(map.at("web").detail, "b");
    }

    TEST_F(ReportTest, KpisAppearOnceCounted)
    {
        // With nothing recorded, the report has no KPI section.
        EXPECT_FALSE(collect_diagnostics_stopped(config).kpis);
        // One startup attempt recorded under the data directory makes the section appear with all
        // 17 counters.
        kpi_stats::record_startup_attempt(config);
        auto report = collect_diagnostics_stopped(config).to_json();
        ASSERT_TRUE(report["kpis"].is_object());
        EXPECT_EQ(report["kpis"]["startup_attempts"], 1);
        EXPECT_EQ(report["kpis"].size(), 17u);
    }

    TEST_F(ReportTest, InvalidUtf8DataDirectoryIsWrittenWithReplacementCharacters)
    {
        // The lone byte 0xE9 is not valid UTF-8 and comes out as U+FFFD, encoded as EF BF BD.
        config.vexmold_home = home.path() / std::string("caf\xE9");
        auto report = collect_diagnostics_stopped(config).to_json();
        EXPECT_EQ(report["config"]["vexmold_home"], (home.path() / "caf\xEF\xBF\xBD").string());
        // This directory does not exist, so storage counts 0 bytes.
        EXPECT_EQ(report["storage"]["total_bytes"], 0);
    }

} // namespace
} // namespace brx::diagnostics
