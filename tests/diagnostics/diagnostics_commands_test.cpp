// get_diagnostics and the three clean-up commands through the dispatcher, on a real settings file:
// the report with an empty and a poisoned service-manager slot, the clean-up answers, and which
// failures are reported with which settings.
#include "commands/command_harness.h"
#include "commands/dispatcher.h"
#include "services/service_slot.h"
#include "support/unremovable.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>

namespace brx::commands {
void register_diagnostics_commands(CommandTable& table);
}

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using test::StoredReport;

    class DiagnosticsCommandsTest : public ::testing::Test {
    protected:
        DiagnosticsCommandsTest() { harness.app().states().manage(slot); }

        test::CommandHarness harness { { commands::register_diagnostics_commands } };
        test::ScopedEnv cache_env { "XDG_CACHE_HOME", (harness.root() / "cache").string() };
        std::shared_ptr<ServiceManagerSlot> slot = std::make_shared<ServiceManagerSlot>();
    };

    TEST_F(DiagnosticsCommandsTest, ReportWithoutSupervisorShowsStoppedServices)
    {
        AppConfig settings = harness.read_settings();
        settings.web_port = 13555;
        harness.write_settings(settings);
        auto report = harness.call("get_diagnostics");
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->begin().key(), "app_version");
        EXPECT_EQ((*report)["web"].dump(),
            R"({"name":"web","status":"Stopped","port":13555,"pid":null,"detail":"Not running."})");
        EXPECT_EQ((*report)["config"]["vexmold_home"], harness.data_dir().string());
        EXPECT_EQ((*report)["storage"]["items"].size(), 8u);
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(DiagnosticsCommandsTest, PoisonedSlotIsReportedAndRejected)
    {
        try {
            auto guard = slot->manager.lock();
            throw std::runtime_error("a task failed while holding the lock");
        } catch (const std::runtime_error&) {
        }
        auto report = harness.call("get_diagnostics");
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), "poisoned lock: another task failed inside");
        EXPECT_EQ(harness.reports(),
            (std::vector<StoredReport> { { "diagnostics", "get_state_lock",
                "poisoned lock: another task failed inside" } }));
        // The clean-ups do not need the slot.
        EXPECT_TRUE(harness.call("cleanup_logs"));
    }

    TEST_F(DiagnosticsCommandsTest, CleanupsAnswerTheBytesFreed)
    {
        const fs::path logs = harness.data_dir() / "logs";
        fs::create_directories(logs);
        std::ofstream(logs / "web-ui.log") << std::string(300, 'w');
        fs::create_directories(harness.data_dir() / "artifacts/jams/j");
        std::ofstream(harness.data_dir() / "artifacts/jams/j/a") << std::string(20, 'a');
        fs::create_directories(harness.root() / "cache/com.brivanta.desktop/webkit");
        std::ofstream(harness.root() / "cache/com.brivanta.desktop/webkit/c") << std::string(5, 'c');

        EXPECT_EQ(harness.call("cleanup_logs")->dump(), R"({"freed_bytes":300})");
        EXPECT_EQ(harness.call("cleanup_analysis_artifacts")->dump(), R"({"freed_bytes":20})");
        EXPECT_EQ(harness.call("cleanup_webview_cache")->dump(), R"({"freed_bytes":5})");
        EXPECT_TRUE(fs::is_directory(logs));
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(DiagnosticsCommandsTest, FailuresAndTheirReports)
    {
        // A plain file in place of the logs folder.
        fs::create_directories(harness.data_dir());
        std::ofstream(harness.data_dir() / "logs") << "x";
        auto logs = harness.call("cleanup_logs");
        ASSERT_FALSE(logs);
        EXPECT_EQ(logs.error(), "Not a directory (os error 20)");
        EXPECT_EQ(harness.reports(),
            (std::vector<StoredReport> { { "cleanup", "cleanup_logs", "Not a directory (os error 20)" } }));

        // Without readable settings: the emptying clean-up only rejects, get_diagnostics reports
        // its load, and a failing webview clean-up still reports (with the defaults).
        harness.break_settings_load();
        EXPECT_EQ(harness.call("cleanup_analysis_artifacts").error(), test::kIsADirectoryText);
        EXPECT_EQ(harness.call("get_diagnostics").error(), test::kIsADirectoryText);
        const fs::path stuck = harness.root() / "cache/com.brivanta.desktop/webkit/stuck";
        fs::create_directories(stuck.parent_path());
        std::ofstream(stuck) << "s";
        test::Unremovable pinned(stuck);
        if (!pinned.active())
            GTEST_SKIP() << "this file system cannot pin a file";
        EXPECT_EQ(harness.call("cleanup_webview_cache").error(), "Operation not permitted (os error 1)");
        EXPECT_EQ(harness.reports(),
            (std::vector<StoredReport> {
                { "cleanup", "cleanup_logs", "Not a directory (os error 20)" },
                { "diagnostics", "get_load_config", test::kIsADirectoryText },
                { "cleanup", "cleanup_webview_cache", "Operation not permitted (os error 1)" } }));
    }

    // The screen's periodic refreshes may reuse the last storage walk; a report the user asks for
    // ({"fresh": true}) and the first report after a clean-up measure afresh.
    TEST_F(DiagnosticsCommandsTest, ReportsTheUserAsksForMeasureStorageAfresh)
    {
        const fs::path jam = harness.data_dir() / "artifacts/jams/j";
        const auto jams_size = [](const Json& report) {
            for (const auto& item : report["storage"]["items"])
                if (item["key"] == "analysis_artifacts")
                    return item["size_bytes"].get<std::uint64_t>();
            return std::uint64_t { 999 };
        };
        fs::create_directories(jam);
        std::ofstream(jam / "a") << std::string(20, 'a');
        auto report = harness.call("get_diagnostics");
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(jams_size(*report), 20u);

        std::ofstream(jam / "b") << std::string(30, 'b');
        report = harness.call("get_diagnostics", Json { { "fresh", true } });
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(jams_size(*report), 50u);

        std::ofstream(jam / "c") << std::string(5, 'c');
        EXPECT_EQ(harness.call("cleanup_analysis_artifacts")->dump(), R"({"freed_bytes":55})");
        report = harness.call("get_diagnostics");
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(jams_size(*report), 0u);

        EXPECT_EQ(harness.call("get_diagnostics", Json { { "fresh", "yes" } }).error(),
            "invalid args `fresh` for command `get_diagnostics`: invalid type: string \"yes\", "
            "expected a boolean");
        EXPECT_TRUE(harness.reports().empty());
    }

} // namespace
} // namespace brx
