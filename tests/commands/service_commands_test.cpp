// The service, runtime-update and database commands driven through the dispatcher: answers with an
// empty and a poisoned slot, the database reset on real folders (links, subfolders, files that
// cannot be removed), the runtime update commands against an unconfigured updater and a loopback
// manifest host, and the restart of real stand-in services with its crash monitor.

#include "command_harness.h"
#include "commands/dispatcher.h"
#include "core/fs.h"
#include "issues/kpi_stats.h"
#include "payload/payload_pointer.h"
#include "services/fake_payload.h"
#include "services/metrics.h"
#include "services/service_slot.h"
#include "services/startup.h"
#include "support/loopback_server.h"
#include "support/unremovable.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <list>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using test::CommandHarness;
    using test::StoredReport;
    using test::Unremovable;

    // Drives the service, database and runtime-update commands through a CommandHarness whose app
    // state holds a shared ServiceManagerSlot and MetricsState, both registered by the fixture
    // before any call. The slot's mutex guards an optional ServiceManager beside a generation
    // counter. The test code bumps that counter each time it places or clears a manager, and
    // background health waits and crash monitors compare against it. Small helpers poison a lock,
    // write files of a set size, start a payload's services into the slot, and read the slot's
    // pids or running state. Tests then compare command answers, stored reports, KPI counters and
    // emitted events. The destructor stops and clears the slot before the payload list is
    // destroyed, so no service outlives its files.
    template <class T> void poison(PoisonableMutex<T>& mutex)
    {
        // The guard is still alive when the exception leaves the block, so unwinding releases it
        // with the mutex marked poisoned. The catch swallows the exception, leaving only the
        // poisoned state behind.
        try {
            auto guard = mutex.lock();
            throw std::runtime_error("a task failed while holding the lock");
        } catch (const std::runtime_error&) {
        }
        // ASSERT_TRUE in a void helper only returns from the helper. A caller goes on even if
        // poisoning did not take, but the failure is still recorded.
        ASSERT_TRUE(mutex.is_poisoned());
    }

    // Missing parent folders are created first, so one call can write a deep path such as
    // db/backups/old.sqlite3. The file holds exactly count bytes, which the freed_bytes checks add
    // up.
    void write_bytes(const fs::path& path, std::size_t count)
    {
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the full expression, so the bytes are on
        // disk before the next statement runs.
        std::ofstream(path, std::ios::binary) << std::string(count, 'x');
    }

    class ServiceCommandsTest : public ::testing::Test {
    protected:
        ServiceCommandsTest()
        {
            // Both states are registered before any command is called. The commands find them
            // through the app's state store, while the fixture keeps its own shared_ptr to inspect
            // and poison them directly.
            harness.app().states().manage(slot);
            harness.app().states().manage(metrics);
        }

        ~ServiceCommandsTest() override
        {
            // Whatever still runs is stopped, and background waits and monitors see the slot
            // change.
            auto guard = slot->manager.lock_ignoring_poison();
            // The slot may be empty, as in tests that never start services or that cleared it
            // themselves. lock_ignoring_poison lets teardown also run after the poisoning test.
            if (*guard)
                (*guard)->stop_all();
            guard->reset();
            // The bump after the reset ends any health wait whose predicate remembers an earlier
            // generation, as the wait in AStopOrResetEndsTheHealthWaitOfTheServicesItStops does.
            slot->generation.fetch_add(1);
        }

        // Starts the stand-in services and puts their supervisor in the slot, as the start-up does.
        AppConfig start_in_slot(const test::FakePayload& payload)
        {
            // The config comes from the payload, so its ports and home match the running services.
            // Tests read KPIs and stored reports from the home in the returned copy.
            AppConfig config = payload.config();
            ServiceManager manager(config, payload.workspace(), payload.runtime());
            auto started = manager.start_all();
            // EXPECT rather than ASSERT: a failed start is recorded, but the manager is still
            // stored and the test goes on against it.
            EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
            auto guard = slot->manager.lock();
            (**guard).emplace(std::move(manager));
            // The manager is placed and the generation bumped under one lock, so a reader holding
            // the lock never sees the new manager beside the old generation.
            slot->generation.fetch_add(1);
            return config;
        }

        // Pids come in get_pids order, which tests compare index by index and match to the
        // analysis, control-plane, web order of the answers. A failed lock or an empty slot gives
        // an empty list.
        std::vector<std::uint32_t> slot_pids()
        {
            std::vector<std::uint32_t> out;
            auto guard = slot->manager.lock();
            if (guard && **guard) {
                for (const auto& [name, pid] : (**guard)->get_pids())
                    out.push_back(pid);
            }
            return out;
        }

        bool manager_running()
        {
            auto guard = slot->manager.lock();
            // False when the lock fails, when the slot is empty, or when the stored manager has
            // stopped. This lets tests tell a kept but stopped supervisor from a running one.
            return guard && **guard && (**guard)->running();
        }

        // A test's stand-in payload, kept until the services that run from it are stopped above:
        // removed under them, it took their files away while a crash monitor still watched, and
        // the event it then wrote brought the folder back.
        test::FakePayload& new_payload(const Json& behaviour = Json::object())
        {
            // std::list keeps each returned reference valid as later payloads are added. The loop
            // tests depend on this because they call new_payload once per iteration.
            return payloads.emplace_back(behaviour);
        }

        // Declared first, so it is destroyed after the harness and the slot, and only once the
        // destructor body has stopped the services.
        std::list<test::FakePayload> payloads;
        // Only the service commands are registered, and each call goes through the real
        // dispatcher.
        CommandHarness harness { { commands::register_service_commands } };
        // The same shared_ptr is handed to the app state, so commands and test work on one slot
        // and one metrics table.
        std::shared_ptr<ServiceManagerSlot> slot = std::make_shared<ServiceManagerSlot>();
        std::shared_ptr<MetricsState> metrics = std::make_shared<MetricsState>();
    };

    // Collects each entry's name in answer order, so a test can check the order without depending
    // on pids that change.
    std::vector<std::string> names_of(const Json& statuses)
    {
        std::vector<std::string> out;
        for (const auto& entry : statuses)
            out.push_back(entry["name"].get<std::string>());
        return out;
    }

    TEST_F(ServiceCommandsTest, AnEmptySlotAnswersWithoutASupervisor)
    {
        AppConfig settings = AppConfig::defaults();
        // Ports differ from the defaults, so the answer shows that the stopped list takes its
        // ports from the settings file.
        settings.analysis_port = 18781;
        settings.control_plane_port = 18782;
        settings.web_port = 13001;
        harness.write_settings(settings);

        // With no supervisor, each service is listed as stopped with a null pid and its port from
        // the settings, in analysis, control-plane, web order.
        auto status = harness.call("get_service_status");
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(status->dump(),
            R"([{"name":"analysis","status":"stopped","pid":null,"port":18781,"detail":"Not running."},)"
            R"({"name":"control-plane","status":"stopped","pid":null,"port":18782,"detail":"Not running."},)"
            R"({"name":"web","status":"stopped","pid":null,"port":13001,"detail":"Not running."}])");

        // Stop on an empty slot answers null as a success, while restart fails because there is
        // nothing to restart.
        EXPECT_EQ(harness.call("stop_services").value_or(Json("failed")), Json(nullptr));
        EXPECT_EQ(harness.call("restart_services"),
            Result<Json>(fail(std::string("Services not running"))));
        // With no db folder written, the reset answers zero freed bytes and no error.
        EXPECT_EQ(harness.call("reset_database").value_or(Json()).dump(), R"({"freed_bytes":0})");

        auto measured = harness.call("get_service_metrics");
        ASSERT_TRUE(measured.has_value()) << measured.error();
        // Each service's metrics entry is null when nothing runs, while the desktop entry is still
        // an object.
        EXPECT_TRUE((*measured)["analysis"].is_null());
        EXPECT_TRUE((*measured)["control_plane"].is_null());
        EXPECT_TRUE((*measured)["web"].is_null());
        EXPECT_TRUE((*measured)["desktop"].is_object()) << measured->dump();
        // None of these answers stores a report.
        EXPECT_TRUE(harness.reports().empty());

        // break_settings_load makes loading the settings fail with kIsADirectoryText. The stopped
        // list needs its ports from the settings, so the status call fails with that text.
        harness.break_settings_load();
        EXPECT_EQ(harness.call("get_service_status"),
            Result<Json>(fail(std::string(test::kIsADirectoryText))));
        EXPECT_TRUE(harness.reports().empty())
            << "the stopped list's settings failure goes unreported";
    }

    TEST_F(ServiceCommandsTest, APoisonedSlotIsAnsweredAndReportedPerCommand)
    {
        fs::create_directories(harness.data_dir() / "db");
        // The database file lets the test check at the end that a reset failing on the lock
        // removed nothing.
        write_bytes(harness.data_dir() / "db" / "vex_mold.sqlite3", 10);
        // Both the slot and the metrics table are poisoned, so each command meets a poisoned lock
        // whichever state it touches.
        poison(slot->manager);
        poison(metrics->table);
        const std::string poisoned = "poisoned lock: another task failed inside";

        struct Case {
            const char* command;
            // The report a command is expected to store, or nullopt when it answers the error
            // without storing one.
            std::optional<StoredReport> report;
        };
        const Case cases[] = {
            { "restart_services", StoredReport { "services", "restart_lock", poisoned } },
            { "stop_services", StoredReport { "services", "stop_lock", poisoned } },
            { "get_service_status", StoredReport { "services", "status_lock", poisoned } },
            { "reset_database", std::nullopt },
            { "get_service_metrics", std::nullopt },
        };
        // expected grows as the loop runs, and the full report list is compared after each call.
        // Each command must therefore add exactly its own report and nothing more.
        std::vector<StoredReport> expected;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command);
            auto answer = harness.call(c.command);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), poisoned);
            if (c.report)
                expected.push_back(*c.report);
            EXPECT_EQ(harness.reports(), expected);
        }
        EXPECT_TRUE(fs::exists(harness.data_dir() / "db" / "vex_mold.sqlite3"))
            << "nothing deleted behind the lock";
    }

    TEST_F(ServiceCommandsTest, ResetDatabaseRemovesTopLevelFilesOnlyAndNeverFollowsLinks)
    {
        const fs::path db = harness.data_dir() / "db";
        write_bytes(db / "vex_mold.sqlite3", 100);
        write_bytes(db / "vex_mold.sqlite3-wal", 50);
        write_bytes(db / "backups" / "old.sqlite3", 70);
        const fs::path outside = harness.root() / "elsewhere" / "precious.sqlite3";
        write_bytes(outside, 1000);
        // One link points at a file outside the data directory and one at a folder. Both sit
        // directly in db, where the reset works.
        fs::create_symlink(outside, db / "link-to-precious");
        fs::create_symlink(harness.root() / "elsewhere", db / "link-to-folder");
        // lstat measures the link itself rather than its target, which is the size the reset is
        // expected to count.
        const auto link_size = [](const fs::path& link) {
            struct stat st { };
            EXPECT_EQ(::lstat(link.c_str(), &st), 0);
            return static_cast<std::uint64_t>(st.st_size);
        };
        const std::uint64_t links
            = link_size(db / "link-to-precious") + link_size(db / "link-to-folder");

        // freed_bytes should be 100 + 50 for the two top-level files plus the two link sizes. The
        // 70-byte backup in a subfolder and the 1000-byte target are left out.
        auto answer = harness.call("reset_database");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        // The links count as what they are; their targets are neither counted nor touched.
        EXPECT_EQ((*answer)["freed_bytes"], 150 + links);
        EXPECT_FALSE(fs::exists(db / "vex_mold.sqlite3"));
        EXPECT_FALSE(fs::exists(db / "vex_mold.sqlite3-wal"));
        // is_symlink is used instead of exists because exists follows the link. It would stay true
        // while the outside target still exists.
        EXPECT_FALSE(fs::is_symlink(db / "link-to-precious"));
        EXPECT_FALSE(fs::is_symlink(db / "link-to-folder"));
        EXPECT_TRUE(fs::exists(db / "backups" / "old.sqlite3")) << "subfolders stay";
        EXPECT_EQ(fs::file_size(outside), 1000u);
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(ServiceCommandsTest, ResetDatabaseFailuresAreReported)
    {
        const fs::path db = harness.data_dir() / "db";
        const fs::path outside = harness.root() / "elsewhere";
        write_bytes(outside / "precious.sqlite3", 1000);

        // A "db" that is a link would take the deletion out of the data directory.
        fs::create_directories(harness.data_dir());
        // Inside the data directory, db itself is made a link to the outside folder.
        fs::create_symlink(outside, db);
        auto linked = harness.call("reset_database");
        ASSERT_FALSE(linked.has_value());
        // rfind(prefix, 0) == 0 checks that the text starts with the prefix. The rest is the path,
        // which depends on the temporary root.
        EXPECT_EQ(linked.error().rfind("Database folder is a symbolic link: ", 0), 0u)
            << linked.error();
        EXPECT_TRUE(fs::exists(outside / "precious.sqlite3"));
        // fs::remove deletes the link itself and leaves the outside folder and its file in place.
        fs::remove(db);

        // A "db" that is a file cannot be listed.
        write_bytes(db, 5);
        auto file = harness.call("reset_database");
        EXPECT_EQ(file, Result<Json>(fail(std::string("Not a directory (os error 20)"))));
        fs::remove(db);

        auto reports = harness.reports();
        ASSERT_EQ(reports.size(), 2u);
        // The first report's text holds a path, so only its action is compared; the second report
        // is compared whole.
        EXPECT_EQ(reports[0].action, "reset_database_read_dir");
        EXPECT_EQ(reports[1],
            (StoredReport {
                "database", "reset_database_read_dir", "Not a directory (os error 20)" }));

        // A settings failure stops the command before the folder is looked at, and it is stored
        // under its own action.
        harness.break_settings_load();
        EXPECT_EQ(harness.call("reset_database"),
            Result<Json>(fail(std::string(test::kIsADirectoryText))));
        EXPECT_EQ(harness.reports().back(),
            (StoredReport { "database", "reset_database_load_config", test::kIsADirectoryText }));
    }

    TEST_F(ServiceCommandsTest, ResetDatabaseThatCannotRemoveAFileFails)
    {
        const fs::path db = harness.data_dir() / "db";
        write_bytes(db / "vex_mold.sqlite3", 100);
        write_bytes(db / "vex_mold.sqlite3-shm", 30);
        // Unremovable pins the file for as long as it lives. When it cannot, the test is skipped
        // rather than failed.
        Unremovable pinned(db / "vex_mold.sqlite3");
        if (!pinned.active())
            GTEST_SKIP() << "no way to make a file unremovable here";

        auto answer = harness.call("reset_database");
        // gtest evaluates the streamed message only on failure, that is, when there is a value to
        // dump.
        ASSERT_FALSE(answer.has_value()) << answer->dump();
        // The three partial checks cover the prefix, the file name and the OS error text without
        // spelling out the temporary path.
        EXPECT_EQ(answer.error().rfind("Failed to remove ", 0), 0u) << answer.error();
        EXPECT_NE(answer.error().find("vex_mold.sqlite3: "), std::string::npos) << answer.error();
        EXPECT_NE(answer.error().find("(os error "), std::string::npos) << answer.error();
        const auto reports = harness.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].component, "database");
        EXPECT_EQ(reports[0].action, "reset_database_remove");
        EXPECT_TRUE(fs::exists(db / "vex_mold.sqlite3"));
        // The removal goes on past the pinned file: the -shm file is gone, yet one report is
        // stored for the failure.
        EXPECT_FALSE(fs::exists(db / "vex_mold.sqlite3-shm")) << "the rest is still removed";
    }

    TEST_F(ServiceCommandsTest, RuntimeUpdateCommandsWithoutAConfiguredUpdater)
    {
        // nullopt unsets the variable for the test's span. A blank base URL checks that whitespace
        // alone does not count as configured.
        test::ScopedEnv url("BRIVANTA_RUNTIME_UPDATE_MANIFEST_URL", std::nullopt);
        test::ScopedEnv base("BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL", "   ");
        const std::string unconfigured = "Online runtime recovery is unavailable because no "
                                         "manifest URL/public key is configured.";
        const std::string no_payload
            = "No runtime payload available and the runtime updater is not configured.";

        struct Case {
            const char* command;
            std::string text;
            std::optional<StoredReport> report;
        };
        // The probe fails without storing a report, while the check and the repair each store one
        // under their own action, in call order.
        const Case cases[] = {
            { "check_runtime_payload_updates", no_payload,
                StoredReport { "runtime_updater", "check_updates", no_payload } },
            { "probe_online_payload_repair", unconfigured, std::nullopt },
            { "execute_online_payload_repair", unconfigured,
                StoredReport { "runtime_updater", "execute_repair", unconfigured } },
        };
        std::vector<StoredReport> expected;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command);
            auto answer = harness.call(c.command);
            ASSERT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_EQ(answer.error(), c.text);
            if (c.report)
                expected.push_back(*c.report);
            EXPECT_EQ(harness.reports(), expected);
        }
        // KPIs are read from the settings' home. After the three failures, only one check and one
        // error are counted, and the check's time is set.
        AppConfig settings = harness.read_settings();
        DesktopKpis counted = kpi_stats::load_or_default(settings);
        EXPECT_EQ(counted.runtime_update_checks, 1u);
        EXPECT_EQ(counted.runtime_update_errors, 1u);
        EXPECT_TRUE(counted.last_runtime_update_check_ms.has_value());

        // With a bootable runtime the disabled updater is an answer, not a failure.
        fs::create_directories(harness.data_dir() / "runtime" / "venv" / "bin");
        // The venv python link and the workspace package.json lay out the local runtime that the
        // check and the probe then accept as bootable.
        fs::create_symlink(
            "/usr/bin/python3", harness.data_dir() / "runtime" / "venv" / "bin" / "python");
        write_bytes(harness.data_dir() / "runtime" / "workspace" / "package.json", 2);
        auto disabled = harness.call("check_runtime_payload_updates");
        ASSERT_TRUE(disabled.has_value()) << disabled.error();
        EXPECT_EQ((*disabled)["status"], "disabled");
        EXPECT_EQ((*disabled)["configured"], false);
        auto probe = harness.call("probe_online_payload_repair");
        ASSERT_TRUE(probe.has_value()) << probe.error();
        EXPECT_EQ(probe->dump(),
            R"({"available":false,"payload_version":null,"detail":"A bootable local runtime already exists."})");
        // The successful check counts a second check but no error, and the probe counts nothing.
        // Reports stay at the two stored earlier.
        counted = kpi_stats::load_or_default(settings);
        EXPECT_EQ(counted.runtime_update_checks, 2u);
        EXPECT_EQ(counted.runtime_update_errors, 1u);
        EXPECT_EQ(harness.reports().size(), 2u);

        // Unreadable settings: rejected before anything is counted or reported.
        harness.break_settings_load();
        for (const char* command : { "check_runtime_payload_updates", "probe_online_payload_repair",
                 "execute_online_payload_repair" }) {
            SCOPED_TRACE(command);
            EXPECT_EQ(
                harness.call(command), Result<Json>(fail(std::string(test::kIsADirectoryText))));
        }
        // The check count is still 2, so all three commands stopped at the settings load.
        EXPECT_EQ(kpi_stats::load_or_default(settings).runtime_update_checks, 2u);
        EXPECT_EQ(harness.reports().size(), 2u);
    }

    TEST_F(ServiceCommandsTest, ManifestFetchFailuresAreReportedByTheCheckAndTheRepairOnly)
    {
        test::LoopbackServer host;
        // The host answers 404 for the manifest, so each command gets as far as the fetch and
        // fails on it.
        host.get("/runtime/manifest.json", "missing", 404);
        test::ScopedEnv url(
            "BRIVANTA_RUNTIME_UPDATE_MANIFEST_URL", host.url("/runtime/manifest.json"));

        std::vector<std::string> actions;
        for (const char* command : { "probe_online_payload_repair", "check_runtime_payload_updates",
                 "execute_online_payload_repair" }) {
            SCOPED_TRACE(command);
            auto answer = harness.call(command);
            ASSERT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_NE(answer.error().find("manifest"), std::string::npos) << answer.error();
        }
        for (const auto& report : harness.reports())
            actions.push_back(report.action);
        EXPECT_EQ(actions, (std::vector<std::string> { "check_updates", "execute_repair" }));
        // Each of the three commands fetched the manifest once, yet only the check and the repair
        // stored reports.
        EXPECT_EQ(host.requests_to("/runtime/manifest.json").size(), 3u);
    }

    TEST_F(ServiceCommandsTest, RestartStartsFreshServicesWithAHealthWaitAndACrashMonitor)
    {
        test::FakePayload& payload = new_payload();
        const AppConfig config = start_in_slot(payload);
        // Three pids, one per service, in the same order as the restart's answer.
        const auto before = slot_pids();
        ASSERT_EQ(before.size(), 3u);

        auto answer = harness.call("restart_services");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(
            names_of(*answer), (std::vector<std::string> { "analysis", "control-plane", "web" }));
        const auto after = slot_pids();
        ASSERT_EQ(after.size(), 3u);
        // Each service gets a new process, so no pid carries over from before the restart.
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NE(before[i], after[i]);
        // The answer's first entry carries the new analysis pid, so it is built after the restart.
        EXPECT_EQ((*answer)[0]["pid"], after[0]);
        // The count is read from the supervisor's config home; one successful restart counts once.
        EXPECT_EQ(kpi_stats::load_or_default(config).service_restarts, 1u);

        // wait_until polls the app's recorded events until a health-update says every service is
        // healthy.
        EXPECT_TRUE(test::wait_until([&] {
            for (const auto& [event, payload_json] : harness.app().events()) {
                if (event == "brivanta://health-update" && payload_json["all_healthy"] == true)
                    return true;
            }
            return false;
        })) << "the health wait reports the restarted services";

        // Checked before the kill below: the crash it causes is stored as an event of its own.
        EXPECT_TRUE(test::stored_reports(config.vexmold_home).empty())
            << "nothing failed in the restart itself";

        // The restarted services are watched: a crash is told to the page.
        ASSERT_EQ(::kill(static_cast<pid_t>(after[2]), SIGKILL), 0);
        // after[2] is the web process. SIGKILL gives it no chance to clean up, so a service-exited
        // event naming web must come from the monitor attached by the restart.
        EXPECT_TRUE(test::wait_until([&] {
            for (const auto& [event, payload_json] : harness.app().events()) {
                if (event == "brivanta://service-exited" && payload_json["service"] == "web")
                    return true;
            }
            return false;
        })) << "no crash monitor watches the restarted services";
    }

    // Consent switched off on the Diagnostics screen reaches the services at their next start,
    // although the supervisor took its copy of the settings while consent was on.
    TEST_F(ServiceCommandsTest, RestartStartsTheServicesWithTheConsentAsItNowStands)
    {
        test::FakePayload& payload = new_payload();
        // Consent is on both in the saved settings and in the copy the supervisor takes at
        // construction.
        AppConfig consenting = payload.config();
        consenting.issue_reporting_opt_in = true;
        ASSERT_TRUE(save(consenting).has_value());
        {
            // The manager is built from the consenting copy directly, not through start_in_slot,
            // so its settings can later differ from what is stored.
            ServiceManager manager(consenting, payload.workspace(), payload.runtime());
            ASSERT_TRUE(manager.start_all().has_value());
            auto guard = slot->manager.lock();
            (**guard).emplace(std::move(manager));
            slot->generation.fetch_add(1);
        }
        const auto before = slot_pids();
        ASSERT_EQ(before.size(), 3u);
        // A record counts only when its pid is the expected process, so a record left by an
        // earlier process is ignored. The value returned is the opt-in variable from the recorded
        // environment.
        auto recorded_env = [&](const char* role, std::uint32_t pid) -> std::optional<Json> {
            auto record = payload.recorded(role);
            if (!record || (*record)["pid"] != pid)
                return std::nullopt;
            return (*record)["env"]["VEXMOLD_ISSUE_REPORTING_OPT_IN"];
        };
        // Each service writes its record after it starts, so the test waits for the record before
        // reading it.
        ASSERT_TRUE(test::wait_until([&] { return recorded_env("analysis", before[0]).has_value(); }));
        EXPECT_EQ(*recorded_env("analysis", before[0]), "1");

        // Only the stored settings change; the running supervisor still holds consent on.
        ASSERT_TRUE(update_config(payload.home(), [](AppConfig& stored) -> Result<bool> {
            stored.issue_reporting_opt_in = false;
            return true;
        }).has_value());
        auto answer = harness.call("restart_services");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        const auto after = slot_pids();
        ASSERT_EQ(after.size(), 3u);
        const char* roles[3] = { "analysis", "control-plane", "web" };
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(roles[i]);
            ASSERT_TRUE(test::wait_until([&] { return recorded_env(roles[i], after[i]).has_value(); }));
            // Each new process sees 0, so the restart reads the stored consent rather than reusing
            // the supervisor's copy.
            EXPECT_EQ(*recorded_env(roles[i], after[i]), "0");
        }
    }

    // A stop or a database reset that comes while a restart is under way wins: the restart does
    // not start the services again behind it, so the page's "Restart services to reinitialize"
    // is true.
    TEST_F(ServiceCommandsTest, AStopDuringARestartWins)
    {
        // Each command runs the same sequence with a fresh payload and freshly started services.
        for (const char* command : { "stop_services", "reset_database" }) {
            SCOPED_TRACE(command);
            test::FakePayload& payload = new_payload();
            start_in_slot(payload);
            fs::create_directories(harness.data_dir() / "db");
            // The generation before the restart lets the wait below see when the restart retires
            // it.
            const std::uint64_t before = slot->generation.load();

            // launch::async gives the restart its own thread, and get() below waits for it. The
            // test's own command must arrive while the restart is paused.
            auto restart = std::async(std::launch::async, [&] { return harness.call("restart_services"); });
            // The restart has stopped the services and retired their generation: it now pauses
            // before starting them again.
            ASSERT_TRUE(test::wait_until([&] {
                auto guard = slot->manager.lock();
                // The generation and the manager's state are read under one lock, so both describe
                // the same moment.
                return slot->generation.load() != before && guard && **guard && !(**guard)->running();
            }));
            auto stopped = harness.call(command);
            ASSERT_TRUE(stopped.has_value()) << stopped.error();
            auto restarted = restart.get();
            // The restart still answers success even though it left the services stopped.
            ASSERT_TRUE(restarted.has_value()) << restarted.error();

            EXPECT_FALSE(manager_running());
            EXPECT_TRUE(slot_pids().empty());
            // Processes are matched by the payload home in their command lines. Waiting until none
            // remain shows the restart started nothing behind the stop.
            EXPECT_TRUE(test::wait_until(
                [&] { return test::live_processes_mentioning(payload.home().string()).empty(); }));
            auto guard = slot->manager.lock();
            ASSERT_TRUE(guard.has_value());
            (**guard).reset();
            // The slot is cleared and the generation bumped by hand, so the next iteration starts
            // from an empty slot, as the destructor would leave it.
            slot->generation.fetch_add(1);
        }
    }

    // The page's stop and the database reset end the health wait that watched the services they
    // stop, as a restart does: no more all-false reports for stopped services, and no time-out
    // counted for them.
    TEST_F(ServiceCommandsTest, AStopOrResetEndsTheHealthWaitOfTheServicesItStops)
    {
        using namespace std::chrono_literals;
        for (const char* command : { "stop_services", "reset_database" }) {
            SCOPED_TRACE(command);
            // The analysis service never answers healthy, so the wait keeps polling.
            test::FakePayload& payload = new_payload(Json { { "analysis", "health-503" } });
            const AppConfig config = start_in_slot(payload);
            fs::create_directories(harness.data_dir() / "db");
            // The start-up's wait, on a thread of the test's own, ended by the same sign.
            std::weak_ptr<ServiceManagerSlot> weak = slot;
            // The predicate holds this generation and a weak pointer. It ends the wait once the
            // generation changes or the slot is gone, and never keeps the slot alive.
            const std::uint64_t generation = slot->generation.load();
            std::atomic<int> reports { 0 };
            // Only health-update events are counted. A count above zero shows the wait is polling
            // before the command is sent.
            EventEmitter emit = [&](std::string_view event, const Json&) {
                if (event == "brivanta://health-update")
                    reports.fetch_add(1);
            };
            std::thread wait([&] {
                // 20 s is the wait's limit and 20 ms its poll interval; the limit matters only if
                // the predicate never fires.
                wait_for_startup_health(emit, config, 20s, 20ms, [weak, generation] {
                    auto current = weak.lock();
                    return !current || current->generation.load() != generation;
                });
            });
            ASSERT_TRUE(test::wait_until([&] { return reports.load() > 0; }));

            auto stopped = harness.call(command);
            // Only the wait's own end lets the join return before its 20 s limit, at which it
            // would record a time-out.
            wait.join();
            ASSERT_TRUE(stopped.has_value()) << stopped.error();
            // Neither a run nor a time-out is counted for a wait ended by the generation change.
            const auto kpis = kpi_stats::load_or_default(config);
            EXPECT_EQ(kpis.health_wait_runs, 0u);
            EXPECT_EQ(kpis.health_wait_timeouts, 0u);
            EXPECT_FALSE(manager_running());
            auto guard = slot->manager.lock();
            ASSERT_TRUE(guard.has_value());
            (**guard).reset();
            slot->generation.fetch_add(1);
        }
    }

    TEST_F(ServiceCommandsTest, RestartRunsThePayloadActivatedWhileTheServicesRan)
    {
        test::FakePayload& payload = new_payload();
        start_in_slot(payload);
        // A runtime update activates a newer payload while the services run from the first one.
        const fs::path updated = payload.home() / "runtime" / "payloads" / "2.0.0";
        fs::create_directories(updated);
        // The three runtime entries are copied with links kept as links, so the copy runs like the
        // original.
        for (const char* entry : { "workspace", "venv", "node" })
            fs::copy(payload.runtime() / entry, updated / entry,
                fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // Marks 2.0.0 as the active payload version under the payload home, while the old services
        // keep running.
        ASSERT_TRUE(payload::set_active_payload_version(payload.home(), "2.0.0"));

        auto answer = harness.call("restart_services");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        for (const char* role : { "analysis", "control-plane", "web" }) {
            SCOPED_TRACE(role);
            // Each service records its working directory. Requiring the updated path plus a slash
            // rules out a sibling folder that merely shares the prefix.
            EXPECT_TRUE(test::wait_until([&] {
                const auto record = payload.recorded(role);
                return record && (*record)["cwd"].get<std::string>().starts_with(updated.string() + "/");
            })) << "the restarted service works in the activated payload";
        }
        auto guard = slot->manager.lock();
        ASSERT_TRUE(guard && **guard);
        // The new supervisor is built on the activated folder and reports that it pins a payload.
        EXPECT_EQ((**guard)->runtime_dir(), updated);
        EXPECT_TRUE((**guard)->pins_payload());
    }

    TEST_F(ServiceCommandsTest, StopKeepsTheSupervisorAndStatusAnswersFromIt)
    {
        test::FakePayload& payload = new_payload();
        const AppConfig config = start_in_slot(payload);
        // With the defaults in the settings file, a status built from the settings would show the
        // default ports instead of the supervisor's.
        harness.write_settings(AppConfig::defaults());

        EXPECT_EQ(harness.call("stop_services").value_or(Json("failed")), Json(nullptr));
        EXPECT_FALSE(manager_running());
        auto status = harness.call("get_service_status");
        ASSERT_TRUE(status.has_value()) << status.error();
        // The supervisor's own ports, not those of the settings file's stopped list.
        EXPECT_EQ((*status)[0]["port"], config.analysis_port);
        EXPECT_EQ((*status)[2]["port"], config.web_port);
        // A stopped supervisor keeps its entries but has no process ids.
        for (const auto& entry : *status)
            EXPECT_TRUE(entry["pid"].is_null()) << entry.dump();

        // A restart of the stopped supervisor brings the services back.
        auto restarted = harness.call("restart_services");
        ASSERT_TRUE(restarted.has_value()) << restarted.error();
        EXPECT_TRUE(manager_running());
    }

    TEST_F(ServiceCommandsTest, RestartThatCannotStartIsReportedAndNotCounted)
    {
        test::FakePayload& payload = new_payload();
        const AppConfig config = start_in_slot(payload);
        // A control-plane program that cannot be executed (not even by root: no execute bit at
        // all).
        fs::permissions(payload.runtime() / "node", fs::perms::owner_read | fs::perms::owner_write);

        auto answer = harness.call("restart_services");
        ASSERT_FALSE(answer.has_value());
        const auto reports = test::stored_reports(config.vexmold_home);
        ASSERT_EQ(reports.size(), 1u) << "reported with the supervisor's own settings";
        EXPECT_EQ(reports[0].component, "services");
        EXPECT_EQ(reports[0].action, "restart_all");
        // A failed restart leaves the count at zero and the services stopped.
        EXPECT_EQ(kpi_stats::load_or_default(config).service_restarts, 0u);
        EXPECT_FALSE(manager_running());
    }

    TEST_F(ServiceCommandsTest, RestartDuringExitStartsNothing)
    {
        test::FakePayload& payload = new_payload();
        start_in_slot(payload);
        // With a latch whose done flag is set, restart answers as if nothing ran, while the
        // running services are still stopped.
        auto latch = std::make_shared<ExitLatch>();
        latch->done = true;
        harness.app().states().manage(latch);

        EXPECT_EQ(harness.call("restart_services"),
            Result<Json>(fail(std::string("Services not running"))));
        EXPECT_FALSE(manager_running());
        EXPECT_TRUE(slot_pids().empty());
    }

    TEST_F(ServiceCommandsTest, ResetDatabaseStopsRunningServicesFirst)
    {
        test::FakePayload& payload = new_payload();
        start_in_slot(payload);
        write_bytes(harness.data_dir() / "db" / "vex_mold.sqlite3", 64);

        // The reset stops the services before it deletes; 64 freed bytes show the database file
        // was removed.
        auto answer = harness.call("reset_database");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ((*answer)["freed_bytes"], 64);
        EXPECT_FALSE(manager_running());
        auto guard = slot->manager.lock();
        ASSERT_TRUE(guard.has_value());
        EXPECT_TRUE(**guard) << "the supervisor stays in the slot";
    }

} // namespace
} // namespace brx
