/*
 * Tests the KPI record that kpi_stats keeps on disk. It checks which stored texts load and which
 * fall back to the default record, the layout of the first write, how each named update changes
 * counters and last-value fields, and that a failed update check is stored as an event carrying
 * the record from before that failure. Every test or case gets its own TempDir home, so no record
 * leaks between them. The last two tests check that an unwritable home is ignored and that updates
 * from eight threads at once lose no increment.
 */
#include "config/app_config.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/json.h"
#include "issues/event_store.h"
#include "issues/kpi_stats.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace brx {
namespace {

    // Only the home is set; kpi_stats::file_path takes this config, so each TempDir home gets its
    // own record file.
    AppConfig config_in(const std::filesystem::path& home)
    {
        AppConfig config;
        config.vexmold_home = home;
        return config;
    }

    // A readable record whose startup_attempts of 7 and failed stage "prepare_runtime" are what
    // the readable load cases check. The null values show that absent durations are written as
    // null. diagnostics_exports is the last key, so it has no trailing comma.
    const char* kFullRecord = R"({
  "schema_version": 1,
  "last_updated_unix_seconds": 5,
  "startup_attempts": 7,
  "startup_failures": 1,
  "service_restarts": 0,
  "last_startup_total_ms": null,
  "last_startup_failed_stage": "prepare_runtime",
  "health_wait_runs": 2,
  "health_wait_successes": 1,
  "health_wait_timeouts": 1,
  "last_health_wait_ms": 10,
  "last_health_wait_success_ms": 20,
  "last_health_wait_timeout_ms": 30,
  "runtime_update_checks": 0,
  "runtime_update_errors": 0,
  "last_runtime_update_check_ms": null,
  "diagnostics_exports": 4
})";

    // Erases from the newline before the key's line up to the next newline, so the surrounding
    // lines stay joined. The key must be present. For the last key, the line before keeps its
    // comma, which the caller must remove.
    std::string without_line(std::string text, std::string_view key)
    {
        const auto at = text.find("\n  \"" + std::string(key) + "\"");
        const auto end = text.find('\n', at + 1);
        text.erase(at, end - at);
        return text;
    }

    struct LoadCase {
        const char* name;
        std::string file;
        bool readable; // false: the default record
    };

    TEST(KpiStats, LoadCases)
    {
        std::string extra_key = kFullRecord;
        // Position 2 is just past "{\n", so "note" becomes the first key of an otherwise full
        // record.
        extra_key.insert(2, "  \"note\": \"x\",\n");
        std::string schema_two = kFullRecord;
        // 19 is the length of "\"schema_version\": 1": 16 for the quoted key, 2 for ": ", 1 for
        // the digit.
        schema_two.replace(schema_two.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
        std::string duplicate = kFullRecord;
        // The same key appears twice with different values (1 and 7); whichever would win, the
        // record must be rejected.
        duplicate.insert(2, "  \"startup_attempts\": 1,\n");
        std::string wrong_type = kFullRecord;
        // 21 is the length of "\"startup_attempts\": 7"; the number becomes a string of the same
        // digit.
        wrong_type.replace(
            wrong_type.find("\"startup_attempts\": 7"), 21, "\"startup_attempts\": \"7\"");
        // Dropping the last line leaves "null," before "\n}". rfind removes that comma, so the
        // text stays valid JSON and only the missing required key rejects it.
        std::string no_trailing_comma = without_line(kFullRecord, "diagnostics_exports");
        no_trailing_comma.replace(no_trailing_comma.rfind(','), 1, "");

        const std::vector<LoadCase> cases = {
            { "full record", kFullRecord, true },
            { "extra key", extra_key, true },
            { "optional key missing", without_line(kFullRecord, "last_health_wait_ms"), true },
            { "required key missing", no_trailing_comma, false },
            { "other schema version", schema_two, false },
            { "key twice", duplicate, false },
            { "wrong type", wrong_type, false },
            { "text after the record", std::string(kFullRecord) + "x", false },
            { "not UTF-8", "\xff", false },
        };
        for (const auto& c : cases) {
            test::TempDir tmp;
            const AppConfig config = config_in(tmp.path());
            ASSERT_TRUE(write_file(kpi_stats::file_path(config), c.file));
            const DesktopKpis kpis = kpi_stats::load_or_default(config);
            // Readable cases check only the two fields the variants leave untouched.
            if (c.readable) {
                EXPECT_EQ(kpis.startup_attempts, 7u) << c.name;
                EXPECT_EQ(kpis.last_startup_failed_stage, "prepare_runtime") << c.name;
            } else {
                // Any rejected text yields the whole default record, not a partial one.
                EXPECT_EQ(kpis, DesktopKpis {}) << c.name;
            }
        }
    }

    TEST(KpiStats, FirstUpdateWritesThePrettyRecord)
    {
        test::TempDir tmp;
        // The home does not exist yet, so the first update must create its directory.
        const AppConfig config = config_in(tmp / "home");
        EXPECT_EQ(kpi_stats::load_or_default(config), DesktopKpis {});
        // With no file, snapshot_best_effort gives nothing, while load_or_default gives the
        // default record.
        EXPECT_FALSE(kpi_stats::snapshot_best_effort(config));

        kpi_stats::record_startup_attempt(config);
        auto text = read_text_file(kpi_stats::file_path(config));
        ASSERT_TRUE(text);
        EXPECT_TRUE(
            text->starts_with("{\n  \"schema_version\": 1,\n  \"last_updated_unix_seconds\": "));
        EXPECT_TRUE(text->ends_with("\n  \"diagnostics_exports\": 0\n}"));
        const auto snapshot = kpi_stats::snapshot_best_effort(config);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->startup_attempts, 1u);
        EXPECT_GT(snapshot->last_updated_unix_seconds, 0u);
        EXPECT_LE(snapshot->last_updated_unix_seconds, unix_seconds_now());

        // A record of another schema is replaced by the effect of the next update alone.
        ASSERT_TRUE(write_file(
            kpi_stats::file_path(config), "{\"schema_version\": 2, \"startup_attempts\": 99}"));
        // The schema-2 text is not merged: the update starts from the default record, so 99 is
        // lost and only diagnostics_exports becomes 1.
        kpi_stats::record_diagnostics_export(config);
        const DesktopKpis replaced = kpi_stats::load_or_default(config);
        EXPECT_EQ(replaced.diagnostics_exports, 1u);
        EXPECT_EQ(replaced.startup_attempts, 0u);
    }

    TEST(KpiStats, NamedUpdates)
    {
        test::TempDir tmp;
        const AppConfig config = config_in(tmp.path());
        DesktopKpis before;
        before.last_health_wait_success_ms = 1500;
        // At the maximum, the timeout below must leave health_wait_runs saturated rather than
        // wrapped to 0.
        before.health_wait_runs = std::numeric_limits<std::uint64_t>::max();
        ASSERT_TRUE(kpi_stats::save(config, before));

        kpi_stats::record_health_wait_timeout(config, 90000);
        kpi_stats::record_startup_failure_prepare_runtime(config);
        // Two failures make startup_failures 2, and the later stage replaces the failed stage.
        kpi_stats::record_startup_failure_start_all(config);
        kpi_stats::record_service_restart(config);
        kpi_stats::record_startup_duration(config, std::chrono::steady_clock::now());
        // A success after the timeout sets last_health_wait_ms to 700, the latest run, while the
        // timeout value stays 90000.
        kpi_stats::record_health_wait_success(config, 700);

        const DesktopKpis k = kpi_stats::load_or_default(config);
        EXPECT_EQ(k.health_wait_runs, std::numeric_limits<std::uint64_t>::max())
            << "counters saturate";
        EXPECT_EQ(k.health_wait_timeouts, 1u);
        EXPECT_EQ(k.health_wait_successes, 1u);
        EXPECT_EQ(k.last_health_wait_timeout_ms, 90000u);
        EXPECT_EQ(k.last_health_wait_success_ms, 700u);
        EXPECT_EQ(k.last_health_wait_ms, 700u);
        EXPECT_EQ(k.startup_failures, 2u);
        EXPECT_EQ(k.last_startup_failed_stage, "start_all");
        EXPECT_EQ(k.service_restarts, 1u);
        EXPECT_TRUE(k.last_startup_total_ms.has_value());
    }

    TEST(KpiStats, FailedUpdateCheckIsReportedWithTheEarlierRecord)
    {
        test::TempDir tmp;
        const AppConfig config = config_in(tmp.path());
        kpi_stats::record_runtime_update_check_started(config);
        testing::internal::CaptureStderr();
        // The failure adds one error and stores an event. The event's kpis show 0 errors, which is
        // the record from before this failure.
        kpi_stats::record_runtime_update_check_finished(config, std::chrono::steady_clock::now(),
            fail("Failed to fetch runtime manifest: timed out"));
        // A finish with ok() adds no check; runtime_update_checks stays 1, the count from the
        // start call.
        kpi_stats::record_runtime_update_check_finished(
            config, std::chrono::steady_clock::now(), ok());
        const std::string err = testing::internal::GetCapturedStderr();

        const DesktopKpis k = kpi_stats::load_or_default(config);
        EXPECT_EQ(k.runtime_update_checks, 1u);
        EXPECT_EQ(k.runtime_update_errors, 1u);
        EXPECT_TRUE(k.last_runtime_update_check_ms.has_value());

        const auto events = load_recent_events(config, 10);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].tags.at("component"), "runtime_updater");
        EXPECT_EQ(events[0].tags.at("action"), "check_updates");
        EXPECT_EQ(events[0].detail, "Failed to fetch runtime manifest: timed out");
        ASSERT_TRUE(events[0].kpis);
        EXPECT_EQ(events[0].kpis->runtime_update_errors, 0u);
        EXPECT_EQ(events[0].kpis->runtime_update_checks, 1u);
        // The remote send is dropped and reported on stderr, yet the event is still stored.
        EXPECT_NE(err.find("dropped crash because"), std::string::npos);
    }

    TEST(KpiStats, UnwritableDataDirectoryIsIgnored)
    {
        test::TempDir tmp;
        // A regular file stands where the home's parent directory would be, so nothing can be
        // created below it. Updates must return quietly, and save must report false.
        const auto blocker = tmp.write("not-a-dir", "x");
        const AppConfig config = config_in(blocker / "home");
        kpi_stats::record_startup_attempt(config);
        EXPECT_FALSE(kpi_stats::save(config, DesktopKpis {}));
        EXPECT_EQ(kpi_stats::load_or_default(config), DesktopKpis {});
    }

    TEST(KpiStats, ConcurrentUpdatesAllCount)
    {
        test::TempDir tmp;
        const AppConfig config = config_in(tmp.path());
        std::vector<std::thread> threads;
        // 8 threads times 25 updates gives 200; any lost read-modify-write would leave fewer.
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 25; ++i)
                    kpi_stats::record_service_restart(config);
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(kpi_stats::load_or_default(config).service_restarts, 200u);
        // The home must hold exactly one entry, so any temporary file used while saving must be
        // gone.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tmp.path()))
            ++entries;
        EXPECT_EQ(entries, 1u) << "no temporary file stays behind";
    }

} // namespace
} // namespace brx
