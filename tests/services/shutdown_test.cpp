// Ending the services: the graceful stop with its busy wait (driven by a clock of the test's own,
// so two minutes pass at once), the signal sequence per child and per process group, the exit
// hook, the orphan clean-up of pid files, and crash detection.

#include "core/fs.h"
#include "core/http_client.h"
#include "fake_payload.h"
#include "platform/process_stat.h"
#include "services/pid_files.h"
#include "services/service_manager.h"
#include "services/service_slot.h"
#include "support/loopback_server.h"
#include "support/test_helpers.h"

#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;

    // A clock that only moves when the supervisor sleeps. Short sleeps (the child polls) also pass
    // in real time, so a child really gets its chance to exit between polls.
    struct VirtualClock {
        std::mutex mutex;
        // The virtual time starts at the real steady-clock time and only moves forward through
        // sleep.
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

        // The functions capture this, so the clock must outlive any manager given its timing. In
        // each test the clock is declared before the manager, so the manager is destroyed first.
        SupervisorTiming timing()
        {
            SupervisorTiming t;
            t.now = [this] {
                std::lock_guard lock(mutex);
                return now;
            };
            // Virtual time advances before any real wait, and only sleeps of 100 ms or less also
            // pass in real time. For example, a 2 s busy-poll wait moves now by 2000 ms at once,
            // while a 20 ms child poll both advances now and really waits 20 ms.
            t.sleep = [this](std::chrono::milliseconds d) {
                {
                    std::lock_guard lock(mutex);
                    now += d;
                }
                if (d <= 100ms)
                    std::this_thread::sleep_for(d);
            };
            return t;
        }
    };

    // Events may arrive from the supervisor's threads, so both recording and reading lock the
    // mutex.
    struct Recorder {
        std::mutex mutex;
        std::vector<std::pair<std::string, Json>> events;
        EventEmitter emitter()
        {
            return [this](std::string_view event, const Json& payload) {
                std::lock_guard lock(mutex);
                events.emplace_back(std::string(event), payload);
            };
        }
        // Only shutdown-progress events are kept, and their payloads are read as plain strings in
        // arrival order.
        std::vector<std::string> texts()
        {
            std::lock_guard lock(mutex);
            std::vector<std::string> out;
            for (const auto& [event, payload] : events) {
                if (event == "brivanta://shutdown-progress")
                    out.push_back(payload.get<std::string>());
            }
            return out;
        }
    };

    // A manager whose analysis base URL points at a loopback server of the test (the graceful
    // stop's
    // "/shutdown" and "/status"), while the children are the stand-ins.
    AppConfig config_with_analysis_server(
        const test::FakePayload& payload, const test::LoopbackServer& server)
    {
        // Only the analysis port is redirected, so the manager's analysis HTTP calls reach the
        // test server while the other settings stay those of the fake payload.
        AppConfig config = payload.config();
        config.analysis_port = server.port();
        return config;
    }

    // Each case builds a fresh payload, server, clock and manager, starts the services and stops
    // them with an emitter. It then compares the progress texts and checks that every slot, pid
    // file and process is gone.
    TEST(GracefulStop, BusyWaitTimelines)
    {
        struct Case {
            const char* name;
            std::optional<std::string>
                shutdown_body; // nullopt: no server route at all (404 body "")
            std::function<test::ServerResponse(int poll)> status;
            bool status_refused;
            std::vector<std::string> expected;
        };
        // busy_for(n) answers busy with 2 active jobs for polls 1 through n and idle afterwards.
        // With n = 2, polls 1 and 2 are busy and give the (2s) and (4s) lines, and poll 3 is idle
        // and gives the finished line.
        auto busy_for = [](int polls) {
            return [polls](int poll) {
                bool busy = poll <= polls;
                return test::ServerResponse { 200, {},
                    busy ? "{\"busy\": true, \"active_jobs\": 2}"
                         : "{\"busy\": false, \"active_jobs\": 0}" };
            };
        };
        // A shutdown answer that is not deferred gives no progress text at all. That includes an
        // answer with no deferred member, one that is not JSON, and no route at all.
        const std::vector<Case> cases = {
            { "not deferred", "{\"deferred\": false}", busy_for(0), false, {} },
            { "no deferred member", "{\"accepted\": true}", busy_for(0), false, {} },
            { "shutdown not JSON", "bye", busy_for(0), false, {} },
            { "no shutdown route", std::nullopt, busy_for(0), false, {} },
            { "busy for two polls", "{\"deferred\": true}", busy_for(2), false,
                { "Waiting for analysis to finish\u2026",
                    "Waiting for 2 analysis job(s) to finish\u2026 (2s)",
                    "Waiting for 2 analysis job(s) to finish\u2026 (4s)",
                    "Analysis finished, shutting down services\u2026" } },
            { "busy without active_jobs", "{\"deferred\": true}",
                [](int poll) {
                    // Without active_jobs the job count is shown as 0. A busy value that is not a
                    // boolean, on poll 2, ends the wait as finished.
                    return test::ServerResponse { 200, {},
                        poll == 1 ? "{\"busy\": true}" : "{\"busy\": \"no\"}" };
                },
                false,
                { "Waiting for analysis to finish\u2026",
                    "Waiting for 0 analysis job(s) to finish\u2026 (2s)",
                    "Analysis finished, shutting down services\u2026" } },
            { "status connection drops", "{\"deferred\": true}", busy_for(0), true,
                { "Waiting for analysis to finish\u2026" } },
            { "status never JSON", "{\"deferred\": true}",
                [](int) {
                    // A status that never parses keeps the wait going until its limit, which the
                    // virtual clock reaches at once, so only the forcing line follows the first
                    // text.
                    return test::ServerResponse { 200, {}, "<html>" };
                },
                false,
                { "Waiting for analysis to finish\u2026",
                    "Max wait exceeded, forcing shutdown\u2026" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            test::FakePayload payload(Json { { "analysis", "no-listen" } });
            test::LoopbackServer server;
            if (c.shutdown_body) {
                std::string body = *c.shutdown_body;
                server.post("/shutdown", [body](const test::RecordedRequest&) {
                    return test::ServerResponse { 200, {}, body };
                });
            }
            // The counter is shared with the handler by reference and pre-incremented, so the
            // first poll is number 1.
            int polls = 0;
            test::Route status;
            status.path = "/status";
            status.handler = [&](const test::RecordedRequest&) { return c.status(++polls); };
            // With status_refused the answering route is left out and a route that drops its
            // connection mid-body is registered in its place.
            if (!c.status_refused)
                server.add(status);
            AppConfig config = config_with_analysis_server(payload, server);
            if (c.status_refused) {
                // The status endpoint fails at the transport level: the connection drops
                // mid-answer.
                test::Route broken;
                broken.path = "/status";
                broken.body = "{\"busy\": true, \"active_jobs\": 1}";
                broken.fault = test::Fault::DropMidBody;
                broken.fault_after = 3;
                server.add(broken);
            }
            VirtualClock clock;
            ServiceManager manager(config, payload.workspace(), payload.runtime());
            // Timing is set before start_all, so both the start and the stop run on the virtual
            // clock.
            manager.set_timing(clock.timing());
            ASSERT_TRUE(manager.start_all().has_value());
            Recorder recorder;
            EventEmitter emit = recorder.emitter();
            // The emitter is passed by pointer and lives on the stack until after the call
            // returns.
            manager.stop_all_with_emitter(&emit);
            EXPECT_EQ(recorder.texts(), c.expected);
            EXPECT_FALSE(manager.running());
            // After a stop the manager reports not running but stopping. The crash-detection test
            // relies on this stopping state to skip polling and reaping.
            EXPECT_TRUE(manager.stopping());
            for (const auto& service : kServiceDescriptors) {
                EXPECT_FALSE(manager.slot(service.kind).child.has_value());
                EXPECT_FALSE(manager.slot(service.kind).started_at.has_value());
                EXPECT_FALSE(fs::exists(payload.home() / "run" / service.pid_file));
            }
            EXPECT_TRUE(test::live_processes_mentioning(payload.home().string()).empty());
        }
        // Zombies are checked once, after every case, so reaping has to have happened inside each
        // stop.
        EXPECT_TRUE(test::zombie_children().empty());
    }

    // Another shell's analysis service may listen on the configured port; a manager that never
    // started its own (or whose start failed before it) must leave that one running.
    TEST(GracefulStop, AManagerWithoutAnAnalysisChildAsksNobodyToShutDown)
    {
        test::FakePayload payload;
        test::LoopbackServer server;
        server.post("/shutdown", [](const test::RecordedRequest&) {
            return test::ServerResponse { 200, {}, "{\"deferred\": false}" };
        });
        ServiceManager manager(config_with_analysis_server(payload, server), payload.workspace(), payload.runtime());
        // This manager never started, so it has no analysis child, and the stop must send no
        // request at all to the server's /shutdown.
        manager.stop_all();
        EXPECT_TRUE(server.requests_to("/shutdown").empty());
        EXPECT_FALSE(manager.running());
        EXPECT_TRUE(manager.stopping());
    }

    TEST(GracefulStop, WithoutAnEmitterNothingIsSentAndTheWaitStillHappens)
    {
        test::FakePayload payload(Json { { "analysis", "busy:1" } });
        AppConfig config = payload.config();
        VirtualClock clock;
        ServiceManager manager(config, payload.workspace(), payload.runtime());
        manager.set_timing(clock.timing());
        ASSERT_TRUE(manager.start_all().has_value());
        ASSERT_TRUE(test::wait_until([&] { return payload.recorded("analysis").has_value(); }));
        // The real analysis stand-in must be listening before the stop asks it.
        ASSERT_TRUE(test::wait_until([&] {
            auto client = HttpClient::create();
            return client && client->get(manager.analysis_base_url() + "/health").has_value();
        }));
        // The clock is read directly here; no supervisor is sleeping at this point.
        auto before = clock.now;
        manager.stop_all();
        EXPECT_GE(clock.now - before, 4s); // two busy polls of two seconds each
        EXPECT_TRUE(test::live_processes_mentioning(payload.home().string()).empty());
    }

    // All three services get the same behaviour, but only the web child is stopped individually.
    // The other two are left for stop_all.
    TEST(StopChild, SignalSequenceReachesTheWholeGroup)
    {
        struct Case {
            const char* name;
            const char* behaviour;
        };
        const std::vector<Case> cases = {
            { "exits on SIGTERM", "ok" },
            { "ignores SIGTERM", "ignore-term" },
            { "leaves a worker that ignores SIGTERM", "worker" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            test::FakePayload payload(Json { { "analysis", c.behaviour },
                { "control-plane", c.behaviour }, { "web", c.behaviour } });
            AppConfig config = payload.config();
            ServiceManager manager(config, payload.workspace(), payload.runtime());
            SupervisorTiming timing;
            timing.child_poll_interval = 20ms; // the same thirty polls, sooner
            manager.set_timing(timing);
            ASSERT_TRUE(manager.start_all().has_value());
            for (const char* role : { "analysis", "control-plane", "web" })
                ASSERT_TRUE(test::wait_until([&] { return payload.recorded(role).has_value(); }));
            std::optional<int> worker;
            if (std::string(c.behaviour) == "worker") {
                ASSERT_TRUE(test::wait_until(
                    [&] { return fs::exists(payload.home() / "fake-web-worker.pid"); }));
                worker = std::stoi(*read_file(payload.home() / "fake-web-worker.pid"));
            }
            // The web child's pid doubles as its process group id, and group membership is checked
            // against it after the stop.
            int group = static_cast<int>(manager.slot(ServiceKind::Web).child->pid());
            ServiceProcessSlot& slot = manager.slot(ServiceKind::Web);
            // try_stop_child works on the slot reference and leaves it with no child.
            manager.try_stop_child(slot);
            EXPECT_FALSE(slot.child.has_value());
            // Every member of the group gets the signals; a worker killed here may linger briefly
            // as a zombie of whoever reaps orphans on this machine, which is not ours to wait for.
            EXPECT_TRUE(test::wait_until([&] { return test::live_group_members(group).empty(); }));
            // stop_all then ends the analysis and control-plane services that are still running.
            manager.stop_all();
            EXPECT_TRUE(test::wait_until(
                [&] { return test::live_processes_mentioning(payload.home().string()).empty(); }));
            // Nothing waited after SIGKILL; a child killed that way is collected by a later call.
            EXPECT_TRUE(test::wait_until([] {
                // Children killed with SIGKILL are not waited for during the stop, so the loop
                // keeps reaping until none await reaping and no zombies remain.
                reap_finished_children();
                return children_awaiting_reap() == 0 && test::zombie_children().empty();
            }));
        }
    }

    TEST(RunCleanup, StopsTheServicesOncePerProcess)
    {
        test::FakePayload payload;
        ServiceManagerSlot slot;
        ExitLatch latch;
        {
            auto guard = slot.manager.lock();
            ASSERT_TRUE(guard.has_value());
            (**guard).emplace(payload.config(), payload.workspace(), payload.runtime());
            ASSERT_TRUE((**guard)->start_all().has_value());
        }
        Recorder recorder;
        // The first cleanup stops the services and sets the latch, but leaves the manager in the
        // slot in its stopping state.
        run_cleanup(latch, slot, recorder.emitter());
        EXPECT_TRUE(latch.done.load());
        {
            auto guard = slot.manager.lock();
            ASSERT_TRUE((**guard).has_value()); // the manager stays in the slot
            EXPECT_TRUE((**guard)->stopping());
            // Started again behind the latch's back: a second exit path must not stop it.
            ASSERT_TRUE((**guard)->start_all().has_value());
        }
        // With the latch already done, this second call must leave the restarted manager running;
        // the test then stops it by hand.
        run_cleanup(latch, slot, recorder.emitter());
        {
            auto guard = slot.manager.lock();
            EXPECT_TRUE((**guard)->running());
            (**guard)->stop_all();
        }
        EXPECT_TRUE(test::live_processes_mentioning(payload.home().string()).empty());
    }

    // The stand-in of a service started the way the launch starts it, but not by a launch: it
    // has our command line and no identity recorded for it.
    ChildProcess spawn_look_alike(
        const test::FakePayload& payload, ServiceKind kind, const AppConfig& config)
    {
        // The helper manager is never started. It only yields the launch plan, so the spawned
        // process gets exactly the launch's argv, working directory and environment.
        ServiceManager helper(config, payload.workspace(), payload.runtime());
        auto plan = helper.launch_plan();
        EXPECT_TRUE(plan.has_value());
        const ServiceCommand& command = kind == ServiceKind::Analysis
            ? plan->analysis
            : (kind == ServiceKind::ControlPlane ? plan->control_plane : plan->web);
        SpawnOptions options;
        options.working_dir = command.working_dir;
        options.environment = command.env;
        // Both output streams are sent to null, so the look-alike writes nothing into the test's
        // output.
        options.stdout_target = StdioTarget::null();
        options.stderr_target = StdioTarget::null();
        auto child = spawn_process(command.argv(), options);
        EXPECT_TRUE(child.has_value());
        // The handle is moved out of the result, and the caller owns the process from then on.
        return std::move(*child);
    }

    // Starts the three services and lets go of them as a shell that died would: they run on, and
    // their pid files with the identities beside them stay. The handles are kept only so the test
    // can collect the processes afterwards.
    std::vector<ChildProcess> start_and_abandon(const test::FakePayload& payload, const AppConfig& config)
    {
        // The manager lives only inside this function. Each child handle is moved out and its slot
        // emptied, so the manager holds no child when it goes out of scope.
        ServiceManager manager(config, payload.workspace(), payload.runtime());
        EXPECT_TRUE(manager.start_all().has_value());
        for (const char* role : { "analysis", "control-plane", "web" })
            EXPECT_TRUE(test::wait_until([&] { return payload.recorded(role).has_value(); }));
        std::vector<ChildProcess> children;
        for (const auto& service : kServiceDescriptors) {
            auto& slot = manager.slot(service.kind);
            if (slot.child)
                children.push_back(std::move(*slot.child));
            slot.child.reset();
        }
        // The shell that started them (this process, here) is gone as far as the records say.
        test::disown_pid_files(payload.home());
        return children;
    }

    // A pid counts as running only when its stat can be read and does not show it as exited.
    bool runs(pid_t pid)
    {
        auto stat = platform::read_process_stat(pid);
        return stat && !stat->has_exited();
    }

    // Pid files whose text does not lead to one of our processes: none is signalled, every file
    // goes.
    TEST(OrphanCleanup, PidFileTable)
    {
        // Text cases write c.text as given. Every other target derives the text from a pid: the
        // test's own, a reaped child's, or a live process's.
        enum class Target { Text, ForeignProcess, LookAlike, Self, DeadPid };
        struct Case {
            const char* name;
            const char* file;
            Target target;
            std::string text; // for Target::Text
            const char* line; // the start of the line written, or "" for none
        };
        // Letters and the empty file are removed silently. Numbers outside the usable pid range
        // are logged as ignored with the number: 2147483648 exceeds the largest int, and 0 and
        // 4294967295 are rejected as well.
        const std::vector<Case> cases = {
            { "letters", "web.pid", Target::Text, "abc", "" },
            { "empty", "control-plane.pid", Target::Text, "", "" },
            { "zero", "web.pid", Target::Text, "0",
                "[orphan-cleanup] Ignoring PID file web.pid (pid=0)" },
            { "2^31", "web.pid", Target::Text, "2147483648",
                "[orphan-cleanup] Ignoring PID file web.pid (pid=2147483648)" },
            { "2^32-1", "analysis.pid", Target::Text, "4294967295",
                "[orphan-cleanup] Ignoring PID file analysis.pid (pid=4294967295)" },
            { "the shell itself", "web.pid", Target::Self, "",
                "[orphan-cleanup] Ignoring PID file web.pid" },
            { "dead pid", "web.pid", Target::DeadPid, "", "[orphan-cleanup] Stale PID file web.pid" },
            { "another program", "control-plane.pid", Target::ForeignProcess, "",
                "[orphan-cleanup] PID file control-plane.pid" },
            { "our command line, but not a process we launched", "web.pid", Target::LookAlike, "",
                "[orphan-cleanup] PID file web.pid" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            test::FakePayload payload;
            AppConfig config = payload.config();
            std::optional<ChildProcess> process;
            std::string text = c.text;
            switch (c.target) {
            case Target::Text:
                break;
            case Target::Self:
                text = std::to_string(::getpid());
                break;
            case Target::DeadPid: {
                // The child is waited for before its pid is written, so the file names a process
                // that has already exited.
                ChildProcess gone = *spawn_process({ "/bin/true" }, {});
                (void)gone.wait();
                text = std::to_string(gone.pid());
                break;
            }
            case Target::ForeignProcess:
                // A plain sleep process stands for another program; its pid is recorded with no
                // identity file beside it.
                process = *spawn_process({ "/bin/sleep", "60" }, {});
                text = std::to_string(process->pid());
                break;
            case Target::LookAlike:
                // The look-alike runs our service's command line but was not launched by a
                // manager. The test waits for its record before writing its pid.
                process = spawn_look_alike(payload, ServiceKind::Web, config);
                ASSERT_TRUE(test::wait_until([&] { return payload.recorded("web").has_value(); }));
                text = std::to_string(process->pid());
                break;
            }
            fs::create_directories(payload.home() / "run");
            (void)write_file(payload.home() / "run" / c.file, text);

            SupervisorTiming timing;
            timing.child_poll_interval = 20ms;
            // Only the start of stderr is compared, because the rest of these lines carries
            // details such as the pid.
            testing::internal::CaptureStderr();
            cleanup_orphans_for(config, timing);
            std::string err = testing::internal::GetCapturedStderr();

            // Every case must remove the pid file, whatever it held.
            EXPECT_FALSE(fs::exists(payload.home() / "run" / c.file));
            if (std::string(c.line).empty()) {
                EXPECT_EQ(err, "");
            } else {
                EXPECT_TRUE(err.starts_with(c.line)) << err;
            }
            // An empty inner result from try_wait means the process is still running and so was
            // not signalled. It is then killed by group and reaped so the final zombie check
            // passes.
            if (process) {
                auto state = process->try_wait();
                ASSERT_TRUE(state.has_value());
                EXPECT_FALSE(state->has_value()) << "a process that is not ours was signalled";
                (void)process->signal_group(SIGKILL);
                (void)process->wait();
            }
        }
        EXPECT_TRUE(test::zombie_children().empty());
    }

    // Our services left behind by a shell that died, whatever they have made of their titles, are
    // stopped; a process that is not the one recorded (another program, or one that got a dead
    // service's number) is never signalled.
    TEST(OrphanCleanup, IdentityTable)
    {
        enum class Foreign { None, ReusedPid, EarlierBoot };
        struct Case {
            const char* name;
            Json behaviour;
            Foreign foreign;
            // An empty title skips the cmdline check.
            const char* title; // what /proc/<pid>/cmdline of the web service shows, "" for any
        };
        const std::vector<Case> cases = {
            { "Python stand-ins rename themselves (prctl, argv rewrite)",
                Json { { "analysis", "retitle" }, { "control-plane", "retitle" },
                    { "web", "retitle" } },
                Foreign::None, "vexmold-web: serving" },
            { "a Node web service sets process.title as next start does",
                Json { { "web", "node-title" }, { "control-plane", "ignore-term" } }, Foreign::None,
                "next-server (v14.2.3)" },
            { "a pid file naming a process that got a dead service's number",
                Json::object(), Foreign::ReusedPid, "" },
            { "an identity from an earlier boot", Json::object(), Foreign::EarlierBoot, "" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A missing node fails this case instead of skipping it, and the loop continues with
            // the remaining cases.
            if (c.behaviour.dump().find("node-title") != std::string::npos
                && !fs::exists("/usr/bin/node") && !fs::exists("/usr/local/bin/node")) {
                ADD_FAILURE() << "node is needed for the Node stand-in";
                continue;
            }
            test::FakePayload payload(c.behaviour);
            AppConfig config = payload.config();
            const fs::path run = payload.home() / "run";
            std::vector<ChildProcess> ours;
            std::optional<ChildProcess> stranger;
            if (c.foreign == Foreign::None) {
                // The handles come back in kServiceDescriptors order; the checks below use ours[2]
                // as the web service and pair ours[i] with kServiceDescriptors[i].
                ours = start_and_abandon(payload, config);
                ASSERT_EQ(ours.size(), 3u);
                for (const auto& service : kServiceDescriptors) {
                    EXPECT_TRUE(fs::exists(run / service.pid_file));
                    EXPECT_TRUE(fs::exists(process_record_path(payload.home(), service.pid_file)));
                }
                if (*c.title) {
                    auto cmdline = read_file(
                        "/proc/" + std::to_string(ours[2].pid()) + "/cmdline");
                    ASSERT_TRUE(cmdline.has_value());
                    EXPECT_TRUE(cmdline->starts_with(c.title)) << *cmdline;
                }
            } else {
                // The record names this number, but another process: its start time or its boot
                // differs from what runs under the number now.
                stranger = *spawn_process({ "/bin/sleep", "60" }, {});
                // The identity read from the live sleep process is altered in one field, so the
                // record no longer matches what runs under that pid.
                auto identity = platform::read_process_identity(stranger->pid());
                ASSERT_TRUE(identity.has_value());
                if (c.foreign == Foreign::ReusedPid)
                    identity->start_ticks -= 1;
                else
                    identity->boot_id = "00000000-0000-0000-0000-000000000000";
                // The pid file and its process record are written together; the record is asserted
                // present before the cleanup runs.
                write_pid_file(payload.home(), "web.pid", stranger->id(), identity);
                ASSERT_TRUE(fs::exists(process_record_path(payload.home(), "web.pid")));
            }

            SupervisorTiming timing;
            timing.child_poll_interval = 20ms;
            testing::internal::CaptureStderr();
            cleanup_orphans_for(config, timing);
            std::string err = testing::internal::GetCapturedStderr();

            for (const auto& service : kServiceDescriptors) {
                EXPECT_FALSE(fs::exists(run / service.pid_file));
                EXPECT_FALSE(fs::exists(process_record_path(payload.home(), service.pid_file)));
            }
            if (stranger) {
                // A mismatched identity yields exactly this one stderr line, and both files are
                // still removed.
                EXPECT_EQ(err,
                    "[orphan-cleanup] PID file web.pid (pid=" + std::to_string(stranger->pid())
                        + ") names a process that is not our web service \u2014 leaving it "
                          "alone, removing the file\n");
                // The stranger must still be alive; it is then killed and reaped, and the case
                // ends here.
                EXPECT_TRUE(runs(stranger->pid())) << "a process that is not ours was signalled";
                (void)stranger->signal(SIGKILL);
                (void)stranger->wait();
                continue;
            }
            for (std::size_t i = 0; i < ours.size(); ++i) {
                const auto& service = kServiceDescriptors[i];
                // Each abandoned service must be reported as an orphan under its pid file name and
                // pid.
                EXPECT_NE(err.find("[orphan-cleanup] Orphan process found: "
                              + std::string(service.pid_file) + " (pid="
                              + std::to_string(ours[i].pid()) + ")"),
                    std::string::npos)
                    << err;
                // Waiting on each handle both proves the orphan ended and reaps it.
                auto status = ours[i].wait();
                ASSERT_TRUE(status.has_value());
            }
            EXPECT_TRUE(test::wait_until(
                [&] { return test::live_processes_mentioning(payload.home().string()).empty(); }));
        }
        EXPECT_TRUE(test::zombie_children().empty());
    }

    TEST(OrphanCleanup, TheAnalysisOrphanIsAskedToShutDownFirst)
    {
        test::FakePayload payload(
            Json { { "analysis", "ok" }, { "control-plane", "ok" }, { "web", "ok" } });
        AppConfig config = payload.config();
        // Only the analysis orphan stays recorded, so the cleanup's handling of that one service
        // is checked alone.
        std::vector<ChildProcess> ours = start_and_abandon(payload, config);
        ASSERT_EQ(ours.size(), 3u);
        ASSERT_TRUE(test::wait_until([&] {
            auto client = HttpClient::create();
            return client
                && client
                       ->get("http://127.0.0.1:" + std::to_string(config.analysis_port) + "/health")
                       .has_value();
        }));
        // Only the analysis pid file is left; it holds blanks and a line end around the number.
        for (const char* file : { "control-plane.pid", "web.pid" })
            remove_pid_file(payload.home(), file);
        (void)write_file(
            payload.home() / "run" / "analysis.pid", " " + std::to_string(ours[0].pid()) + "\n");
        SupervisorTiming timing;
        timing.child_poll_interval = 20ms;
        testing::internal::CaptureStderr();
        cleanup_orphans_for(config, timing);
        std::string err = testing::internal::GetCapturedStderr();
        // Exactly one orphan line is printed, for the analysis file.
        EXPECT_EQ(err,
            "[orphan-cleanup] Orphan process found: analysis.pid (pid="
                + std::to_string(ours[0].pid()) + ")\n");
        auto status = ours[0].wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(fs::exists(payload.home() / "fake-analysis-shutdown-requested"));
        EXPECT_FALSE(fs::exists(payload.home() / "run" / "analysis.pid"));
        // The unrecorded control-plane and web processes must still run; the test kills and reaps
        // them itself.
        for (std::size_t i = 1; i < ours.size(); ++i) {
            EXPECT_TRUE(runs(ours[i].pid()));
            (void)ours[i].signal_group(SIGKILL);
            (void)ours[i].wait();
        }
    }

    // A shell that dies without its exit path (killed, or aborting like a crash) takes its
    // services with it: the group guard ends each service's whole process group, a worker that
    // ignores SIGTERM included, and nothing of them remains 3 s later.
    TEST(GroupGuard, ServicesEndWithAShellThatDiesWithoutItsExitPath)
    {
        for (const char* mode : { "wait", "abort" }) {
            SCOPED_TRACE(mode);
            test::FakePayload payload(Json { { "analysis", "retitle" },
                { "control-plane", "ignore-term" }, { "web", "worker" } });
            AppConfig config = payload.config();
            // The shell is the services_child program, told to wait for a kill or to abort.
            auto shell = test::start_services_child(payload, config, mode);
            ASSERT_TRUE(shell.has_value());
            // In wait mode the test makes sure every service and the web worker are up before
            // killing the shell. In abort mode the child aborts right after printing ready.
            if (std::string(mode) == "wait") {
                for (const char* role : { "analysis", "control-plane", "web" })
                    ASSERT_TRUE(test::wait_until([&] { return payload.recorded(role).has_value(); }));
                ASSERT_TRUE(test::wait_until(
                    [&] { return fs::exists(payload.home() / "fake-web-worker.pid"); }));
                EXPECT_FALSE(test::live_processes_mentioning(payload.home().string()).empty());
                ASSERT_TRUE(shell->signal(SIGKILL).has_value());
            }
            auto ended = shell->wait();
            ASSERT_TRUE(ended.has_value());
            // Either way the shell must end by a signal, SIGKILL or SIGABRT, never through an exit
            // path.
            EXPECT_TRUE(ended->is_signalled()) << ended->text();
            // The 3 s limit is the promise stated above the test.
            EXPECT_TRUE(test::wait_until(
                [&] { return test::live_processes_mentioning(payload.home().string()).empty(); },
                3s))
                << "services outlived the shell";
        }
    }

    TEST(CrashDetection, ExitsAreReportedOnceWithCodeAndBusyFlag)
    {
        test::FakePayload payload(
            Json { { "analysis", "busy:1000" }, { "control-plane", "exit:3" } });
        AppConfig config = payload.config();
        ServiceManager manager(config, payload.workspace(), payload.runtime());
        ASSERT_TRUE(manager.start_all().has_value());
        ASSERT_TRUE(test::wait_until([&] {
            auto client = HttpClient::create();
            return client && client->get(manager.analysis_base_url() + "/health").has_value();
        }));
        // The analysis pid is saved first so the test can send the signal itself later.
        int analysis_pid = static_cast<int>(manager.slot(ServiceKind::Analysis).child->pid());

        // The control plane exits with 3 on its own.
        std::vector<ServiceExitedPayload> exits;
        testing::internal::CaptureStderr();
        // Each check may return several exits or none, so the results are collected until at least
        // one is found.
        ASSERT_TRUE(test::wait_until([&] {
            auto found = manager.check_children_for_crashes();
            exits.insert(exits.end(), found.begin(), found.end());
            return !exits.empty();
        }));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[crash-monitor] Service 'control-plane' exited unexpectedly (code=Some(3))\n");
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(to_json_compact(exits[0].to_json()),
            "{\"service\":\"control-plane\",\"exit_code\":3,\"was_busy\":false}");
        EXPECT_FALSE(fs::exists(payload.home() / "run" / "control-plane.pid"));
        // The control plane's exit leaves the analysis busy flag set.
        EXPECT_TRUE(manager.analysis_busy());

        // The analysis service dies by a signal while its last answered poll said busy.
        ::kill(analysis_pid, SIGSEGV);
        exits.clear();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(test::wait_until([&] {
            auto found = manager.check_children_for_crashes();
            exits.insert(exits.end(), found.begin(), found.end());
            return !exits.empty();
        }));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[crash-monitor] Service 'analysis' exited unexpectedly (code=None)\n");
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(to_json_compact(exits[0].to_json()),
            "{\"service\":\"analysis\",\"exit_code\":null,\"was_busy\":true}");
        EXPECT_FALSE(manager.analysis_busy());

        // A deliberate stop is never a crash: while stopping nothing is polled or reaped.
        manager.stop_all();
        // After a deliberate stop the check reports nothing.
        EXPECT_TRUE(manager.check_children_for_crashes().empty());
        EXPECT_TRUE(test::live_processes_mentioning(payload.home().string()).empty());
    }

    TEST(CrashMonitor, ReportsAnExitToThePageAndEndsWhenTheManagerIsReplaced)
    {
        test::FakePayload payload(Json { { "web", "exit:1" } });
        auto slot = std::make_shared<ServiceManagerSlot>();
        {
            auto guard = slot->manager.lock();
            (**guard).emplace(payload.config(), payload.workspace(), payload.runtime());
            ASSERT_TRUE((**guard)->start_all().has_value());
            // The generation is set while the guard is held; changing it later is what ends the
            // monitor.
            slot->generation = 1;
        }
        Recorder recorder;
        ASSERT_TRUE(start_crash_monitor(slot, recorder.emitter(), CrashMonitorOptions { 20ms, 1 })
                        .has_value());
        // The monitor emits from its own thread, so the recorder's lock is taken for every read of
        // events.
        ASSERT_TRUE(test::wait_until([&] {
            std::lock_guard lock(recorder.mutex);
            return !recorder.events.empty();
        }));
        {
            std::lock_guard lock(recorder.mutex);
            EXPECT_EQ(recorder.events[0].first, "brivanta://service-exited");
            EXPECT_EQ(to_json_compact(recorder.events[0].second),
                "{\"service\":\"web\",\"exit_code\":1,\"was_busy\":false}");
        }
        // The exit also became an issue event, kept locally.
        EXPECT_TRUE(test::wait_until([&] {
            // The same exit is also stored as a line in recent-events.jsonl under the home.
            auto stored = read_file(payload.home() / "issue-reporting" / "recent-events.jsonl");
            return stored
                && stored->find("Service 'web' exited unexpectedly (code=1).") != std::string::npos;
        }));
        // A newer manager takes the slot: the old monitor ends and its share of the slot goes.
        {
            auto guard = slot->manager.lock();
            (**guard)->stop_all();
            (**guard).reset();
            // Resetting the manager and moving generation to 2 is what the monitor must notice in
            // order to stop.
            slot->generation = 2;
        }
        // A use count of 1 means the monitor has let go of its copy of the shared slot.
        EXPECT_TRUE(test::wait_until([&] { return slot.use_count() == 1; }));
        EXPECT_TRUE(test::live_processes_mentioning(payload.home().string()).empty());
    }

} // namespace
} // namespace brx
