// The start-up sequence end to end on a fresh data directory, its failure table, repeated and
// concurrent start-ups, and a hundred start/stop cycles that must leave nothing behind.

#include "core/fs.h"
#include "core/panic.h"
#include "core/process.h"
#include "core/task_runtime.h"
#include "fake_payload.h"
#include "platform/process_stat.h"
#include "services/health.h"
#include "services/startup.h"
#include "support/test_helpers.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;

    // The application as the sequence sees it: events and lines are recorded, blocking tasks run on
    // threads joined at the end.
    class StartupHarness {
    public:
        explicit StartupHarness(fs::path home)
        {
            host.home = std::move(home);
            host.emit = [this](std::string_view event, const Json& payload) {
                std::lock_guard lock(m_mutex);
                m_events.emplace_back(std::string(event), payload);
            };
            host.log_line = [this](const std::string& line) {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(line);
            };
            host.spawn_blocking = [this](std::function<void()> task) -> Status {
                std::lock_guard lock(m_mutex);
                m_threads.emplace_back(std::move(task));
                return ok();
            };
            host.resource_dir = [] { return Result<fs::path>(fail("no resources in this test")); };
            host.health_limit = 20s;
            host.health_poll_interval = 20ms;
            host.crash_monitor_interval = 50ms;
            host.timing.child_poll_interval = 10ms;
        }

        ~StartupHarness() { shut_down(); }

        // Stops what the slot holds and retires it, so background waits and monitors end.
        void shut_down()
        {
            if (auto guard = slot->manager.lock()) {
                if (**guard)
                    (**guard)->stop_all();
                (**guard).reset();
            }
            slot->generation.fetch_add(1);
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(m_mutex);
                threads.swap(m_threads);
            }
            for (auto& t : threads)
                t.join();
        }

        // Waits for the background tasks handed out so far to end by themselves.
        void join_background()
        {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(m_mutex);
                threads.swap(m_threads);
            }
            for (auto& t : threads)
                t.join();
        }

        std::vector<std::pair<std::string, Json>> events()
        {
            std::lock_guard lock(m_mutex);
            return m_events;
        }
        std::vector<Json> events_named(std::string_view name)
        {
            std::vector<Json> out;
            for (auto& [event, payload] : events()) {
                if (event == name)
                    out.push_back(payload);
            }
            return out;
        }
        std::vector<std::string> lines()
        {
            std::lock_guard lock(m_mutex);
            return m_lines;
        }
        std::vector<std::string> startup_labels()
        {
            std::vector<std::string> out;
            for (const auto& line : lines()) {
                if (line.starts_with("[startup] "))
                    out.push_back(line.substr(10, line.rfind(": ") - 10));
            }
            return out;
        }

        StartupHost host;
        std::shared_ptr<ServiceManagerSlot> slot = std::make_shared<ServiceManagerSlot>();

    private:
        std::mutex m_mutex;
        std::vector<std::pair<std::string, Json>> m_events;
        std::vector<std::string> m_lines;
        std::vector<std::thread> m_threads;
    };

    Json read_json_file(const fs::path& path)
    {
        auto text = read_file(path);
        if (!text)
            return Json();
        return parse_json(*text).value_or(Json());
    }

    TEST(StartServices, EndToEndOnAFreshDataDirectory)
    {
        test::FakePayload payload;
        StartupHarness harness(payload.home());
        harness.host.run_id = "page-run-7";
        auto answer = start_services(harness.host, harness.slot);
        ASSERT_TRUE(answer.has_value()) << answer.error();

        Json saved = read_json_file(payload.home() / "desktop-config.json");
        ASSERT_TRUE(saved.is_object());
        EXPECT_EQ(saved["first_run_complete"], true);
        ASSERT_EQ(answer->size(), 3u);
        const char* names[3] = { "analysis", "control-plane", "web" };
        const char* port_keys[3] = { "analysis_port", "control_plane_port", "web_port" };
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ((*answer)[i].name, names[i]);
            EXPECT_EQ((*answer)[i].port, saved[port_keys[i]].get<std::uint16_t>());
            EXPECT_TRUE((*answer)[i].pid.has_value());
        }
        EXPECT_TRUE(fs::exists(payload.home() / "runtime" / "ready"));

        // The health wait runs on in the background until everything answers.
        ASSERT_TRUE(test::wait_until([&] {
            auto steps = harness.events_named("brivanta://startup-step");
            return !steps.empty() && steps.back()["status"] == "done"
                && steps.back()["step"] == "healthy";
        }));
        auto steps = harness.events_named("brivanta://startup-step");
        ASSERT_GE(steps.size(), 4u);
        EXPECT_EQ(to_json_compact(steps[0]),
            "{\"detail\":\"Launching analysis, control plane, and web UI...\",\"label\":\"Starting "
            "services\","
            "\"status\":\"active\",\"step\":\"services\"}");
        EXPECT_EQ(steps[1]["status"], "done");
        std::string launched = steps[1]["detail"].get<std::string>();
        EXPECT_TRUE(launched.starts_with("Services launched (") && launched.ends_with("ms)"))
            << launched;
        EXPECT_EQ(steps[2]["detail"], "Waiting for local services to respond...");
        EXPECT_EQ(steps.back()["detail"], "All services are ready");
        auto health = harness.events_named("brivanta://health-update");
        ASSERT_FALSE(health.empty());
        EXPECT_EQ(health.back()["all_healthy"], true);
        // Every report names the page's run, after the four flags, so the page can tell them from
        // the reports of another start's wait.
        for (const auto& report : health) {
            ASSERT_EQ(report.size(), 5u) << report.dump();
            EXPECT_EQ(std::prev(report.end()).key(), "run_id");
            EXPECT_EQ(report["run_id"], "page-run-7");
        }

        // Other orphans were ended before the ports were looked at, so that order is the lines'
        // order.
        EXPECT_EQ(harness.startup_labels(),
            (std::vector<std::string> { "ensure_runtime_ready", "migration check",
                "cleanup_orphans", "ports+config", "start_all (processes spawned)" }));
        Json kpis = read_json_file(payload.home() / "kpi-stats.json");
        EXPECT_EQ(kpis["startup_attempts"], 1);
        EXPECT_TRUE(kpis["last_startup_total_ms"].is_number());

        auto url = get_web_url(payload.home());
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(saved["web_port"].get<int>()));
        harness.shut_down();
        EXPECT_TRUE(test::live_processes_mentioning(payload.home().string()).empty());
        EXPECT_TRUE(harness.events_named("brivanta://service-exited").empty());
    }

    // The start-up writes only its own fields: consent switched on while the runtime is prepared
    // (a long first unpack) is neither undone by the first-run mark nor by the ports, and the
    // services start with it.
    TEST(StartServices, ASettingChangedWhileItRunsIsKept)
    {
        test::FakePayload payload;
        StartupHarness harness(payload.home());
        std::atomic<int> changes { 0 };
        // The preparation looks for a bundled payload early on: the user acts at that moment.
        harness.host.resource_dir = [&] {
            auto changed = update_config(payload.home(), [](AppConfig& stored) -> Result<bool> {
                stored.issue_reporting_opt_in = true;
                stored.issue_reporting_prompt_shown = true;
                return true;
            });
            EXPECT_TRUE(changed.has_value());
            changes.fetch_add(1);
            return Result<fs::path>(fail("no resources in this test"));
        };
        auto answer = start_services(harness.host, harness.slot);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        ASSERT_GT(changes.load(), 0);

        Json saved = read_json_file(payload.home() / "desktop-config.json");
        ASSERT_TRUE(saved.is_object());
        EXPECT_EQ(saved["issue_reporting_opt_in"], true);
        EXPECT_EQ(saved["issue_reporting_prompt_shown"], true);
        EXPECT_EQ(saved["first_run_complete"], true);
        EXPECT_EQ(saved["analysis_port"], (*answer)[0].port);
        EXPECT_EQ(saved["web_port"], (*answer)[2].port);
        for (const char* role : { "analysis", "control-plane", "web" }) {
            SCOPED_TRACE(role);
            std::optional<Json> record;
            ASSERT_TRUE(test::wait_until([&] { return (record = payload.recorded(role)).has_value(); }));
            EXPECT_EQ((*record)["env"]["VEXMOLD_ISSUE_REPORTING_OPT_IN"], "1");
        }
    }

    // A stop of the services ends the health wait of the start-up that launched them at once: it
    // sends nothing more into the page and records no time-out though nothing failed. The menu's
    // restart stops them on the start-ups' own path; the page's stop and the database reset stop
    // them for good (and count the stop, so a restart pausing meanwhile leaves them stopped).
    TEST(StartServices, AStopEndsTheHealthWaitOfTheServicesItStops)
    {
        // [case, the stop]
        const std::pair<const char*,
            std::function<void(StartupHarness&, std::optional<std::uint16_t>)>>
            cases[] = {
                { "restart",
                    [](StartupHarness& harness, std::optional<std::uint16_t> analysis_port) {
                        std::lock_guard serial(harness.slot->start_mutex);
                        auto stopped = stop_for_restart(*harness.slot, &harness.host.emit);
                        ASSERT_TRUE(stopped.has_value()) << stopped.error();
                        ASSERT_TRUE(stopped->has_value());
                        EXPECT_EQ((*stopped)->settings.analysis_port, analysis_port);
                    } },
                { "deliberate stop",
                    [](StartupHarness& harness, std::optional<std::uint16_t>) {
                        const std::uint64_t stops = harness.slot->stops.load();
                        ASSERT_TRUE(stop_deliberately(*harness.slot).has_value());
                        EXPECT_EQ(harness.slot->stops.load(), stops + 1);
                    } },
            };
        for (const auto& [name, stop] : cases) {
            SCOPED_TRACE(name);
            // The analysis service never answers healthy, so the start-up's wait keeps polling.
            test::FakePayload payload(Json { { "analysis", "health-503" } });
            StartupHarness harness(payload.home());
            auto answer = start_services(harness.host, harness.slot);
            ASSERT_TRUE(answer.has_value()) << answer.error();
            ASSERT_TRUE(test::wait_until(
                [&] { return !harness.events_named("brivanta://health-update").empty(); }));

            stop(harness, (*answer)[0].port);
            const std::size_t updates = harness.events_named("brivanta://health-update").size();
            // The wait ends by itself (its limit is 20 s away, where it would record a time-out):
            // nothing else retires it here. A poll whose answer was on its way to the page as the
            // stop came may still arrive; no later one.
            harness.join_background();
            EXPECT_LE(harness.events_named("brivanta://health-update").size(), updates + 1);
            Json kpis = read_json_file(payload.home() / "kpi-stats.json");
            ASSERT_TRUE(kpis.is_object());
            EXPECT_EQ(kpis["health_wait_timeouts"], 0);
            EXPECT_EQ(kpis["health_wait_runs"], 0);
            auto guard = harness.slot->manager.lock();
            ASSERT_TRUE(guard && **guard) << "the supervisor stays in the slot";
            EXPECT_FALSE((**guard)->running());
        }
    }

    TEST(StartServices, AnEndedShellsServicesAreEndedAndTheirPortsReused)
    {
        test::FakePayload payload;
        AppConfig config = payload.config();
        ASSERT_TRUE(save(config).has_value());
        // An earlier shell that was killed left its services running with their pid files.
        {
            ServiceManager earlier(config, payload.workspace(), payload.runtime());
            ASSERT_TRUE(earlier.start_all().has_value());
            ASSERT_TRUE(test::wait_until([&] { return health::check_all(config).all_healthy; }));
            // Dropping the manager releases the handles without stopping anything, as a crash
            // would.
        }
        // ...and that shell is gone.
        test::disown_pid_files(payload.home());
        // In this test the "earlier run" is this process, so its services are our children: once
        // the clean-up has ended them, the test reaps them itself (a real earlier run's services
        // are not).
        std::vector<pid_t> earlier;
        for (const auto& service : kServiceDescriptors)
            earlier.push_back(std::stoi(*read_file(payload.home() / "run" / service.pid_file)));
        StartupHarness harness(payload.home());
        testing::internal::CaptureStderr();
        auto answer = start_services(harness.host, harness.slot);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_NE(
            err.find("[orphan-cleanup] Orphan process found: analysis.pid"), std::string::npos)
            << err;
        EXPECT_NE(err.find("[orphan-cleanup] Orphan process found: web.pid"), std::string::npos)
            << err;
        // The shutdown request reached the earlier analysis service on the port it listened on.
        EXPECT_TRUE(fs::exists(payload.home() / "fake-analysis-shutdown-requested"));
        Json saved = read_json_file(payload.home() / "desktop-config.json");
        EXPECT_EQ(saved["analysis_port"], config.analysis_port);
        EXPECT_EQ(saved["web_port"], config.web_port);
        harness.shut_down();
        EXPECT_TRUE(test::wait_until(
            [&] { return test::live_processes_mentioning(payload.home().string()).empty(); }));
        for (pid_t pid : earlier) {
            int status = 0;
            EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        }
    }

    // Services whose shell still runs are that shell's: a start-up on the same data directory
    // (which the data directory's lock keeps the shell itself from) neither asks them to shut
    // down nor signals them, and leaves their records alone.
    TEST(StartServices, TheServicesOfALiveShellAreLeftAlone)
    {
        test::FakePayload payload;
        AppConfig config = payload.config();
        ASSERT_TRUE(save(config).has_value());
        auto shell = test::start_services_child(payload, config, "wait");
        ASSERT_TRUE(shell.has_value());
        ASSERT_TRUE(test::wait_until([&] { return health::check_all(config).all_healthy; }));
        std::vector<std::string> records;
        for (const auto& service : kServiceDescriptors)
            records.push_back(read_file(payload.home() / "run" / service.pid_file).value_or(""));
        std::vector<pid_t> theirs;
        for (const auto& record : records)
            theirs.push_back(static_cast<pid_t>(std::stoi(record)));

        StartupHarness harness(payload.home());
        testing::internal::CaptureStderr();
        auto answer = start_services(harness.host, harness.slot);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string file(kServiceDescriptors[i].pid_file);
            EXPECT_NE(err.find("[orphan-cleanup] PID file " + file + " (pid=" + records[i]
                          + ") belongs to a running shell (pid=" + std::to_string(shell->pid())
                          + ")"),
                std::string::npos)
                << err;
        }
        EXPECT_EQ(err.find("Orphan process found"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(payload.home() / "fake-analysis-shutdown-requested"));
        // Its ports were busy, so this start-up took others; the live shell's services still
        // answer on theirs.
        EXPECT_NE((*answer)[0].port, config.analysis_port);
        EXPECT_TRUE(test::wait_until([&] { return health::check_all(config).all_healthy; }));
        for (pid_t pid : theirs) {
            auto stat = platform::read_process_stat(pid);
            EXPECT_TRUE(stat && !stat->has_exited()) << pid;
        }

        harness.shut_down();
        ASSERT_TRUE(shell->signal(SIGKILL).has_value());
        (void)shell->wait();
        EXPECT_TRUE(test::wait_until(
            [&] { return test::live_processes_mentioning(payload.home().string()).empty(); }));
    }

    TEST(StartServices, FailureTable)
    {
        enum class Setup { UnreadableSettings, DbIsAFile, NoRuntime, WebSpawnFails, PoisonedSlot };
        struct Case {
            const char* name;
            Setup setup;
            std::string error_start;
            std::optional<std::string> failed_step; // the "step" of the failed step event
            std::optional<std::string> kpi_stage;
        };
        const std::vector<Case> cases = {
            { "settings cannot be read", Setup::UnreadableSettings, "Is a directory (os error 21)",
                std::nullopt, std::nullopt },
            // Runtime preparation failures are classified by their stage, whatever their text says.
            { "db is a plain file", Setup::DbIsAFile,
                "Failed to create db: ", "runtime-update-stage", "prepare_runtime" },
            { "no runtime", Setup::NoRuntime,
                "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime "
                "updater.",
                "runtime-update-stage", "prepare_runtime" },
            { "web cannot be spawned", Setup::WebSpawnFails,
                "Failed to start web (next): ", "services", "start_all" },
            { "poisoned slot", Setup::PoisonedSlot, "poisoned lock: another task failed inside",
                std::nullopt, std::nullopt },
        };
        // Unreadable settings are reported against the default record, whose data directory comes
        // from XDG_DATA_HOME: keep that inside the test.
        test::TempDir xdg("brx-xdg");
        test::ScopedEnv xdg_env("XDG_DATA_HOME", xdg.path().string());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            test::FakePayload payload;
            StartupHarness harness(payload.home());
            switch (c.setup) {
            case Setup::UnreadableSettings:
                fs::remove(payload.home() / "desktop-config.json");
                fs::create_directories(payload.home() / "desktop-config.json");
                break;
            case Setup::DbIsAFile:
                (void)write_file(payload.home() / "db", "");
                break;
            case Setup::NoRuntime:
                fs::remove_all(payload.runtime());
                break;
            case Setup::WebSpawnFails:
                fs::remove_all(payload.workspace() / "apps" / "web");
                break;
            case Setup::PoisonedSlot:
                catch_panic([&] {
                    auto guard = harness.slot->manager.lock();
                    panic("a task failed while holding the slot");
                });
                break;
            }
            testing::internal::CaptureStderr();
            auto answer = start_services(harness.host, harness.slot);
            (void)testing::internal::GetCapturedStderr();
            ASSERT_FALSE(answer.has_value());
            EXPECT_TRUE(answer.error().starts_with(c.error_start)) << answer.error();
            if (c.setup == Setup::UnreadableSettings) {
                // Reported as the failed command ("startup", "start_services_load_config").
                auto stored = read_file(
                    xdg / "com.brivanta.desktop" / "issue-reporting" / "recent-events.jsonl");
                ASSERT_TRUE(stored.has_value());
                EXPECT_NE(stored->find("start_services_load_config"), std::string::npos);
            }

            std::optional<Json> failed;
            for (const auto& step : harness.events_named("brivanta://startup-step")) {
                if (step["status"] == "failed")
                    failed = step;
            }
            EXPECT_EQ(failed.has_value(), c.failed_step.has_value());
            if (failed && c.failed_step) {
                EXPECT_EQ((*failed)["step"], *c.failed_step);
                EXPECT_EQ((*failed)["detail"],
                    *c.failed_step == "services" ? "A local service could not be started."
                                                 : "Runtime update could not be prepared.");
            }
            Json kpis = read_json_file(payload.home() / "kpi-stats.json");
            auto stored = read_file(payload.home() / "issue-reporting" / "recent-events.jsonl");
            if (c.kpi_stage) {
                EXPECT_EQ(kpis["startup_failures"], 1);
                EXPECT_EQ(kpis["last_startup_failed_stage"], *c.kpi_stage);
                // One startup-failure event, kept locally (no consent in these settings).
                ASSERT_TRUE(stored.has_value());
                auto event = parse_json(stored->substr(0, stored->find('\n')));
                ASSERT_TRUE(event.has_value());
                EXPECT_EQ((*event)["message"], "Desktop services failed to start");
                std::string kind = to_json_compact((*event)["kind"]);
                EXPECT_NE(kind.find(*c.kpi_stage), std::string::npos) << kind;
                EXPECT_NE(kind.find(*c.failed_step == "services" ? "service_start_failed"
                                                                 : "runtime_prepare_failed"),
                    std::string::npos)
                    << kind;
            } else if (kpis.is_object()) {
                EXPECT_EQ(kpis["startup_failures"], 0);
            }
            // Whatever failed, nothing launched by this attempt keeps running.
            EXPECT_TRUE(test::wait_until(
                [&] { return test::live_processes_mentioning(payload.home().string()).empty(); }));
            harness.slot->manager.clear_poison();
        }
        EXPECT_TRUE(test::zombie_children().empty());
    }

    TEST(StartupFailureClassification, ArchivePhrasesMeanRuntimePreparation)
    {
        struct Case {
            const char* text;
            const char* step;
        };
        const std::vector<Case> cases = {
            { "Failed to extract payload: disk full", "runtime-update-stage" },
            { "FAILED TO UNPACK archive", "runtime-update-stage" },
            { "x: Failed to open payload archive /a", "runtime-update-stage" },
            { "failed to read payload archive", "runtime-update-stage" },
            { "Failed to activate staged payload directory", "runtime-update-stage" },
            { "Failed to start web (next): No such file", "services" },
            { "No runtime payload is available.", "services" },
            { "", "services" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(startup_failure_step_metadata(c.text).step, c.step);
        }
        EXPECT_EQ(startup_failure_step_for_stage("prepare_runtime").code, "runtime_prepare_failed");
        EXPECT_EQ(startup_failure_step_for_stage("start_all").code, "service_start_failed");
    }

    // Threads of this process named "crash-monitor".
    int crash_monitor_threads()
    {
        int count = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            auto comm = read_file(task.path() / "comm");
            if (comm && *comm == "crash-monitor\n")
                ++count;
        }
        return count;
    }

    TEST(StartServices, RepeatedAndConcurrentCallsLeaveOneSetOfServicesAndOneMonitor)
    {
        test::FakePayload payload;
        StartupHarness harness(payload.home());
        auto first = start_services(harness.host, harness.slot);
        ASSERT_TRUE(first.has_value()) << first.error();
        std::vector<std::uint32_t> first_pids;
        for (const auto& info : *first)
            first_pids.push_back(*info.pid);

        // A page reload: the earlier services are stopped (not reported as crashes) and replaced.
        auto second = start_services(harness.host, harness.slot);
        ASSERT_TRUE(second.has_value()) << second.error();
        for (auto pid : first_pids)
            EXPECT_TRUE(test::wait_until([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));

        // Two at once: serialised, and the later one wins.
        std::optional<Result<std::vector<ServiceInfo>>> a, b;
        std::thread ta([&] { a = start_services(harness.host, harness.slot); });
        std::thread tb([&] { b = start_services(harness.host, harness.slot); });
        ta.join();
        tb.join();
        ASSERT_TRUE(a && a->has_value());
        ASSERT_TRUE(b && b->has_value());
        std::vector<std::uint32_t> current;
        {
            auto guard = harness.slot->manager.lock();
            ASSERT_TRUE(guard.has_value());
            for (const auto& [name, pid] : (**guard)->get_pids())
                current.push_back(pid);
        }
        ASSERT_EQ(current.size(), 3u);
        // Only the slot's three services run (the node stand-ins and the analysis module).
        auto alive = test::live_processes_mentioning(payload.runtime().string());
        std::sort(alive.begin(), alive.end());
        std::vector<int> expected(current.begin(), current.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(test::wait_until([&] {
            alive = test::live_processes_mentioning(payload.runtime().string());
            std::sort(alive.begin(), alive.end());
            return alive == expected;
        }));
        // The monitors of the replaced managers end at their next check; one keeps watching.
        EXPECT_TRUE(test::wait_until([] { return crash_monitor_threads() == 1; }));
        EXPECT_TRUE(harness.events_named("brivanta://service-exited").empty());
        harness.shut_down();
        EXPECT_TRUE(test::wait_until([] { return crash_monitor_threads() == 0; }));
        EXPECT_TRUE(test::zombie_children().empty());
    }

    TEST(StartServices, HundredStartStopCyclesLeaveNoProcessAndNoZombie)
    {
        test::FakePayload payload;
        StartupHarness harness(payload.home());
        harness.host.spawn_blocking = nullptr; // no health waits: this is about processes only
        for (int cycle = 0; cycle < 100; ++cycle) {
            SCOPED_TRACE(cycle);
            auto answer = start_services(harness.host, harness.slot);
            ASSERT_TRUE(answer.has_value()) << answer.error();
            std::vector<int> groups;
            for (const auto& info : *answer)
                groups.push_back(static_cast<int>(*info.pid));
            {
                auto guard = harness.slot->manager.lock();
                ASSERT_TRUE(guard.has_value());
                (**guard)->stop_all();
                (**guard).reset();
                harness.slot->generation.fetch_add(1);
            }
            // A member still running after the stop's grace is killed, and SIGKILL takes effect
            // asynchronously: the stop does not wait for it (a process in uninterruptible sleep
            // would hold it), so its end is awaited here.
            for (int group : groups) {
                ASSERT_TRUE(test::wait_until([&] { return test::live_group_members(group).empty(); }))
                    << "group " << group;
            }
            ASSERT_TRUE(test::wait_until(
                [&] { return test::live_processes_mentioning(payload.runtime().string()).empty(); }));
            ASSERT_TRUE(test::wait_until([] {
                reap_finished_children();
                return test::zombie_children().empty();
            }));
        }
    }

    // The shell ends its process as soon as the exit path returns, so whatever a start-up in
    // progress has launched must be stopped by then, whichever step the exit overtakes.
    TEST(StartServices, AnExitDuringTheStartUpLeavesNoServiceBehind)
    {
        for (std::string_view step :
            { "ensure_runtime_ready", "cleanup_orphans", "start_all (processes spawned)" }) {
            SCOPED_TRACE(step);
            test::FakePayload payload;
            StartupHarness harness(payload.home());
            ExitLatch latch;
            std::atomic<bool> exit_returned { false };
            std::thread exit_path;
            harness.host.log_line = [&](const std::string& line) {
                if (!line.starts_with("[startup] " + std::string(step) + ":"))
                    return;
                exit_path = std::thread([&] {
                    run_cleanup(latch, *harness.slot, nullptr);
                    exit_returned.store(true);
                });
                // An exit path that does not wait for this start-up returns at once; one that
                // waits stays blocked until the start-up ends, so the bound only keeps it going.
                test::wait_until([&] { return exit_returned.load(); }, 300ms);
            };
            auto answer = start_services(harness.host, harness.slot);
            ASSERT_TRUE(exit_path.joinable());
            exit_path.join();

            // The moment the exit path is done, no pid file is left and every service has been
            // told to end, by KILL at the latest; on a busy machine one killed last may take a
            // moment to go, and it is reaped later (see stop_child_process). One launched after
            // the exit path would run on.
            const auto nothing_runs = [&] {
                return test::live_processes_mentioning(payload.runtime().string()).empty();
            };
            const auto nothing_unreaped = [] {
                reap_finished_children();
                return test::zombie_children().empty();
            };
            EXPECT_TRUE(test::wait_until(nothing_runs));
            EXPECT_FALSE(fs::exists(payload.home() / "run" / "analysis.pid"));
            EXPECT_EQ(answer ? std::string("services started") : answer.error(),
                "The application is closing; the local services were not started.");

            // A start-up asked for after the exit launches nothing.
            harness.host.log_line = nullptr;
            auto later = start_services(harness.host, harness.slot);
            EXPECT_FALSE(later.has_value());
            EXPECT_TRUE(test::wait_until(nothing_runs));
            EXPECT_TRUE(test::wait_until(nothing_unreaped));
        }
    }

    // Runs in the death test's child, whose address space is capped while the start-up hands its
    // health wait to a real blocking pool, so that no thread can be started for it.
    [[noreturn]] void start_up_whose_health_wait_cannot_start()
    {
        test::ChildChecks checks;
        test::FakePayload payload;
        StartupHarness harness(payload.home());
        TaskRuntime runtime { TaskRuntime::Options { .quick_workers = 1 } };
        test::wait_until_runtime_settled(runtime);
        bool capped = false;
        harness.host.spawn_blocking = [&](std::function<void()> task) {
            test::NoRoomForNewThreads limit;
            capped = limit.active();
            return runtime.spawn_blocking(std::move(task));
        };
        auto answer = start_services(harness.host, harness.slot);
        checks.check(capped, "the address space is capped");
        checks.check(!answer
                && answer.error().starts_with("Failed to start waiting for the local services: "
                                              "no thread could be started to run it ("),
            answer ? std::string("started") : answer.error());
        {
            auto guard = harness.slot->manager.lock();
            checks.check(guard && !**guard, "the slot holds no services");
        }
        checks.check(test::wait_until([&] {
            return test::live_processes_mentioning(payload.runtime().string()).empty();
        }),
            "no service of the failed start-up keeps running");

        // Once threads can be created, the next start-up starts and its health wait runs.
        harness.host.spawn_blocking
            = [&](std::function<void()> task) { return runtime.spawn_blocking(std::move(task)); };
        auto again = start_services(harness.host, harness.slot);
        checks.check(again.has_value(), again ? std::string("started") : again.error());
        checks.check(test::wait_until([&] {
            auto health = harness.events_named("brivanta://health-update");
            return !health.empty() && health.back()["all_healthy"] == true;
        }),
            "the health wait of the next start-up runs");
        harness.shut_down();
        runtime.shutdown();
        checks.end();
    }

    // A start-up whose health wait cannot be started fails with the reason, and stops the
    // services it launched: nothing would ever tell the page that they answer.
    TEST(StartServicesDeathTest, AHealthWaitThatCannotStartFailsTheStartUpWithTheReason)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(start_up_whose_health_wait_cannot_start(), ::testing::ExitedWithCode(0), "");
    }

    TEST(StartupInfo, KeysInOrderAndTheFirstRunFlag)
    {
        test::FakePayload payload;
        auto info = get_startup_info(payload.home(), [] { return Result<fs::path>(fail("none")); });
        ASSERT_TRUE(info.has_value()) << info.error();
        Json json = info->to_json();
        std::vector<std::string> keys;
        for (auto it = json.begin(); it != json.end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys,
            (std::vector<std::string> {
                "config", "needs_first_run", "bundled", "startup_recovery" }));
        EXPECT_EQ(json["needs_first_run"], true);
        EXPECT_EQ(json["bundled"], false);
        EXPECT_EQ(json["startup_recovery"]["current_shell_version"], "0.2.23");

        test::TempDir fresh;
        auto url = get_web_url(fresh.path());
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(*url, "http://127.0.0.1:3001");
    }

} // namespace
} // namespace brx
