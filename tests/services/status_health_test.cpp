// Status of the services and their health: the status-detail table, the health checks against
// loopback servers, and the health wait with its events and lines.

#include "fake_payload.h"
#include "services/health.h"
#include "services/service_manager.h"
#include "support/loopback_server.h"
#include "support/test_helpers.h"

#include <csignal>
#include <gtest/gtest.h>
#include <mutex>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;

    ChildProcess spawn_python(const std::string& code)
    {
        SpawnOptions options;
        options.stdout_target = StdioTarget::null();
        // The snippet runs through python3 with -c, so each case's whole program is one string;
        // stdout is discarded so the child prints nothing into the test output.
        auto child = spawn_process({ "/usr/bin/python3", "-c", code }, options);
        EXPECT_TRUE(child.has_value());
        return std::move(*child);
    }

    // Gives the cases that expect snapshot.exit to be set a child that has ended but is still a
    // zombie, so snapshot_service_status is what collects its status.
    ChildProcess spawn_exited(const std::string& code)
    {
        ChildProcess child = spawn_python(code);
        // Wait for the end without reaping it, so the status read is the one that observes the
        // exit.
        siginfo_t info {};
        ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT);
        return child;
    }

    // Table-driven check of snapshot_service_status. Each case builds a slot with an optional
    // child and a start instant backdated by its age, then passes in a health flag. It compares
    // the status, detail, pid and observed exit, and what is left in the slot afterwards.
    TEST(ServiceStatusDetail, EachSituationHasItsStatusPidAndSentence)
    {
        // One fixed instant is used both as the base for backdating and as the now passed in, so
        // ages such as 29s and 30s come out exact.
        auto now = std::chrono::steady_clock::now();
        // healthy is the health-check answer fed to the snapshot; exit_observed says whether
        // snapshot.exit must be filled.
        struct Case {
            const char* name;
            std::function<std::optional<ChildProcess>()> child;
            std::chrono::seconds age;
            bool healthy;
            ServiceStatus status;
            bool has_pid;
            std::string detail;
            bool exit_observed;
        };
        // The table fixes the precedence. An observed exit wins over a true health flag: exit code
        // 0 while healthy is still Failed. A death by signal reads Stopped whatever the flag says.
        // A live child that is unhealthy is Starting at 29s and Failed from 30s.
        const std::vector<Case> cases = {
            { "no child", [] { return std::nullopt; }, 0s, false, ServiceStatus::Stopped, false,
                "Not running.", false },
            { "exit code 0", [] { return spawn_exited("raise SystemExit(0)"); }, 0s, true,
                ServiceStatus::Failed, false, "Process exited with code 0.", true },
            { "exit code 3", [] { return spawn_exited("raise SystemExit(3)"); }, 0s, false,
                ServiceStatus::Failed, false, "Process exited with code 3.", true },
            // A death by signal shows as not running; crash detection reports it separately.
            { "killed by SIGKILL",
                [] {
                    // The process kills itself, so it ends with no exit code; the case still
                    // expects the exit to be observed but the status to read Stopped.
                    return spawn_exited("import os, signal; os.kill(os.getpid(), signal.SIGKILL)");
                },
                0s, false, ServiceStatus::Stopped, false, "Not running.", true },
            { "segfault",
                [] {
                    // Same as the SIGKILL case but with healthy set to true, showing that a signal
                    // death ignores the health flag.
                    return spawn_exited("import os, signal; os.kill(os.getpid(), signal.SIGSEGV)");
                },
                0s, true, ServiceStatus::Stopped, false, "Not running.", true },
            { "running and healthy", [] { return spawn_python("import time; time.sleep(60)"); },
                45s, true, ServiceStatus::Healthy, true, "Health check responding.", false },
            { "starting at 0s", [] { return spawn_python("import time; time.sleep(60)"); }, 0s,
                false, ServiceStatus::Starting, true,
                "Process started 0s ago; waiting for health check.", false },
            { "starting at 29s", [] { return spawn_python("import time; time.sleep(60)"); }, 29s,
                false, ServiceStatus::Starting, true,
                "Process started 29s ago; waiting for health check.", false },
            { "failed at 30s", [] { return spawn_python("import time; time.sleep(60)"); }, 30s,
                false, ServiceStatus::Failed, true,
                "Process is still running but did not become healthy after 30s.", false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ServiceProcessSlot slot;
            // The factory runs inside the loop, so each process is spawned only when its case
            // begins; nullopt leaves the slot empty.
            slot.child = c.child();
            if (slot.child)
                slot.started_at = now - c.age;
            std::optional<std::uint32_t> pid;
            // The pid is read before the snapshot, because a snapshot that observes an exit
            // releases the child from the slot.
            if (slot.child)
                pid = slot.child->id();
            ServiceSnapshot snapshot = snapshot_service_status(slot, c.healthy, now);
            EXPECT_EQ(snapshot.status, c.status);
            EXPECT_EQ(snapshot.detail, c.detail);
            // Only a live child reports a pid; absent and exited children report none.
            EXPECT_EQ(snapshot.pid, c.has_pid ? pid : std::nullopt);
            EXPECT_EQ(snapshot.exit.has_value(), c.exit_observed);
            // An observed exit releases the child (already reaped) and clears the instant.
            EXPECT_EQ(slot.child.has_value(), !c.exit_observed && c.has_pid);
            EXPECT_EQ(slot.started_at.has_value(), slot.child.has_value());
            // The sleeping children the snapshot left in the slot are killed and reaped here, so
            // none outlives its case.
            if (slot.child) {
                (void)slot.child->signal(SIGKILL);
                (void)slot.child->wait();
            }
        }
        // Checks that every spawned child was reaped, either by the snapshot or by the cleanup
        // above.
        EXPECT_TRUE(test::zombie_children().empty());
    }

    // Runs check_service_with_client against one loopback server, whose route for a path is set
    // afresh per case. It covers the status rule for "/" and the JSON rule for "/health", then the
    // short-limit client and a stopped server.
    TEST(HealthCheck, BodiesStatusesAndTransportFailures)
    {
        test::LoopbackServer server;
        struct Case {
            const char* path;
            int status;
            std::string body;
            std::chrono::milliseconds delay;
            bool healthy;
        };
        // By these expectations "/" is healthy on 200 or 204 whatever the body. "/health" needs
        // 200 and a top-level object whose ok is the boolean true. A nested ok, the string "true",
        // a bare fragment, an array, 404 or 503 all count as unhealthy.
        const std::vector<Case> cases = {
            { "/", 200, "anything at all", 0ms, true },
            { "/", 204, "", 0ms, true },
            { "/", 503, "", 0ms, false },
            { "/health", 200, "{\"ok\": true}", 0ms, true },
            { "/health", 200, "{\"ok\":true}", 0ms, true },
            { "/health", 200, "{\"service\": \"x\", \"ok\": true, \"jobs\": 0}", 0ms, true },
            { "/health", 200, "{\"ok\": false}", 0ms, false },
            { "/health", 200, "{\"ok\": false, \"detail\": {\"ok\":true}}", 0ms, false },
            { "/health", 200, "{\"ok\": \"true\"}", 0ms, false },
            { "/health", 200, "\"ok\": true", 0ms, false },
            { "/health", 200, "[{\"ok\": true}]", 0ms, false },
            { "/health", 404, "{\"ok\": true}", 0ms, false },
            { "/health", 503, "{\"ok\": true}", 0ms, false },
        };
        // What a body or status means is read with time to spare, so a busy machine decides
        // nothing here; the health client's own short limit is tried on a server that never
        // answers.
        HttpClientOptions patient_options;
        patient_options.connect_timeout = 60s;
        patient_options.total_timeout = 60s;
        auto patient = HttpClient::create(std::move(patient_options));
        ASSERT_TRUE(patient.has_value());
        // The client with the health check's own limits; it is used only where a timeout is what
        // decides the result.
        auto client = health::make_health_client();
        ASSERT_TRUE(client.has_value());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status) + " " + c.body);
            test::Route route;
            route.path = c.path;
            route.status = c.status;
            route.body = c.body;
            route.delay = c.delay;
            server.add(route);
            EXPECT_EQ(health::check_service_with_client(*patient, server.url(c.path)), c.healthy);
        }
        {
            test::Route silent;
            silent.path = "/health";
            silent.status = 200;
            silent.body = "{\"ok\": true}";
            // With StallAfter and fault_after of 0 the head arrives but no body follows. "/health"
            // must read its body, so the short-limit client gives up and the check reports false.
            silent.fault = test::Fault::StallAfter;
            silent.fault_after = 0;
            server.add(silent);
            EXPECT_FALSE(health::check_service_with_client(*client, server.url("/health")));
        }
        // The web UI may stream its page without end, or pause before its body: its status line
        // alone decides, and the check neither waits for the body nor reads it.
        for (test::Fault fault : { test::Fault::EndlessBody, test::Fault::StallAfter }) {
            for (int status : { 200, 500 }) {
                // The trace names the fault and the status, so a failure shows which of the four
                // combinations broke.
                SCOPED_TRACE((fault == test::Fault::EndlessBody ? "endless body after "
                                                                : "silence after the head of ")
                    + std::to_string(status));
                test::Route route;
                route.path = "/";
                route.status = status;
                route.body = "<html><body>streaming";
                route.fault = fault;
                route.fault_after = 0;
                server.add(route);
                // The patient client is used here, so the result cannot come from a timeout: a 200
                // head alone must give true and a 500 head false.
                EXPECT_EQ(
                    health::check_service_with_client(*patient, server.url("/")), status == 200);
            }
        }
        // After stop nothing listens on the port, so the request fails and the check must return
        // false.
        server.stop();
        EXPECT_FALSE(health::check_service_with_client(*client, server.url("/")));
    }

    // Three loopback servers standing in for the services, and a recorder of events and lines.
    struct HealthFixture {
        // Each server has its own port; the constructor copies the ports into the config, so the
        // health wait polls exactly these servers.
        test::LoopbackServer analysis, control, web;
        AppConfig config = AppConfig::defaults();
        // The mutex guards events, which the emitter appends under the lock; lines and outcomes
        // are appended without it.
        std::mutex mutex;
        std::vector<std::pair<std::string, Json>> events;
        std::vector<std::string> lines;
        std::vector<health::HealthWaitOutcome> outcomes;

        HealthFixture()
        {
            config.analysis_port = analysis.port();
            config.control_plane_port = control.port();
            config.web_port = web.port();
        }

        // The callback captures this, so the fixture must outlive any wait that holds it.
        EventEmitter emitter()
        {
            return [this](std::string_view event, const Json& payload) {
                std::lock_guard lock(mutex);
                events.emplace_back(std::string(event), payload);
            };
        }

        // The log and outcome callbacks append to the fixture and capture this, as the emitter
        // does.
        health::HealthWaitOptions options()
        {
            health::HealthWaitOptions o;
            o.poll_interval = 10ms;
            // These servers answer at once; only a busy machine could make one miss the short
            // limit, and each poll here must find what the server says.
            o.request_limit = 60s;
            o.log_line = [this](const std::string& line) { lines.push_back(line); };
            o.record_outcome
                = [this](const health::HealthWaitOutcome& outcome) { outcomes.push_back(outcome); };
            return o;
        }
    };

    // Removes every digit, so lines with varying timings compare as fixed shapes; "[health] web
    // healthy after 12ms" becomes "[health] web healthy after ms".
    std::string without_digits(std::string text)
    {
        std::string out;
        for (char c : text) {
            if (c < '0' || c > '9')
                out += c;
        }
        return out;
    }

    // All three answer on the first poll, so the wait sends exactly one health-update and one
    // "done" startup step. It logs each service once plus a summary and records one successful
    // outcome.
    TEST(HealthWait, AllHealthyAtTheFirstPollEndsAtOnce)
    {
        HealthFixture f;
        f.analysis.get("/health", "{\"ok\": true}");
        f.control.get("/health", "{\"ok\":true}");
        f.web.get("/", "<html></html>");
        HealthReport report = health::wait_for_healthy(f.config, 60s, f.emitter(), f.options());
        EXPECT_TRUE(report.all_healthy);
        ASSERT_EQ(f.events.size(), 2u);
        EXPECT_EQ(f.events[0].first, "brivanta://health-update");
        // The update payload carries one flag per service and then all_healthy, in that key order.
        EXPECT_EQ(to_json_compact(f.events[0].second),
            "{\"analysis\":true,\"control_plane\":true,\"web\":true,\"all_healthy\":true}");
        EXPECT_EQ(f.events[1].first, "brivanta://startup-step");
        EXPECT_EQ(to_json_compact(f.events[1].second),
            "{\"detail\":\"All services are ready\",\"label\":\"Warming "
            "up\",\"status\":\"done\",\"step\":\"healthy\"}");
        std::vector<std::string> shapes;
        for (const auto& line : f.lines)
            shapes.push_back(without_digits(line));
        // Announcements come in the fixed order analysis, control-plane, web, and the summary line
        // comes last.
        EXPECT_EQ(shapes,
            (std::vector<std::string> { "[health] analysis healthy after ms\n",
                "[health] control-plane healthy after ms\n", "[health] web healthy after ms\n",
                "[health] all services healthy after ms\n" }));
        ASSERT_EQ(f.outcomes.size(), 1u);
        EXPECT_TRUE(f.outcomes[0].success);
    }

    TEST(HealthWait, TimeoutReportsTheLastPollAndNamesWhatIsMissing)
    {
        HealthFixture f;
        f.analysis.get("/health", "{\"ok\": true}");
        f.control.get("/health", "{\"ok\": true}");
        f.web.get("/", "", 503);
        // A limit of zero seconds: one poll, then the time-out.
        HealthReport report = health::wait_for_healthy(f.config, 0s, f.emitter(), f.options());
        EXPECT_FALSE(report.all_healthy);
        EXPECT_TRUE(report.analysis);
        ASSERT_EQ(f.events.size(), 2u);
        // The step stays active and names the missing service as "web".
        EXPECT_EQ(to_json_compact(f.events[1].second),
            "{\"detail\":\"Waiting for web...\",\"label\":\"Warming "
            "up\",\"status\":\"active\",\"step\":\"healthy\"}");
        // Three lines: the two healthy announcements and the timeout line, which lists all three
        // flags from the last poll.
        ASSERT_EQ(f.lines.size(), 3u);
        EXPECT_EQ(without_digits(f.lines[2]),
            "[health] timeout after ms \u2014 analysis=true control=true web=false\n");
        ASSERT_EQ(f.outcomes.size(), 1u);
        EXPECT_FALSE(f.outcomes[0].success);
    }

    TEST(HealthWait, ServicesThatComeUpLaterAreAnnouncedOnce)
    {
        HealthFixture f;
        f.analysis.get("/health", "{\"ok\": true}");
        f.web.get("/", "ok");
        // The control plane answers only from its third poll on.
        int polls = 0;
        test::Route route;
        route.path = "/health";
        // The counter is captured by reference and counts every request to this route. The first
        // two replies are 503 and the third is 200, so the wait needs exactly three polls.
        route.handler = [&polls](const test::RecordedRequest&) {
            ++polls;
            return test::ServerResponse { polls >= 3 ? 200 : 503, {}, "{\"ok\": true}" };
        };
        f.control.add(route);
        HealthReport report = health::wait_for_healthy(f.config, 60s, f.emitter(), f.options());
        EXPECT_TRUE(report.all_healthy);
        // Each poll sends a report and a step: three polls.
        ASSERT_EQ(f.events.size(), 6u);
        // Odd-indexed events are the startup steps. The first two polls still wait on
        // control-plane; the third reports done.
        EXPECT_EQ(f.events[1].second["detail"], "Waiting for control-plane...");
        EXPECT_EQ(f.events[3].second["detail"], "Waiting for control-plane...");
        EXPECT_EQ(f.events[5].second["status"], "done");
        // analysis is healthy on every poll, yet its line must appear only once, on its first
        // success.
        std::size_t analysis_lines = 0;
        for (const auto& line : f.lines)
            analysis_lines += line.starts_with("[health] analysis healthy") ? 1 : 0;
        EXPECT_EQ(analysis_lines, 1u);
        // Four lines in all: one per service plus the final summary.
        EXPECT_EQ(f.lines.size(), 4u);
    }

    // Kills a busy analysis child behind the manager's back. get_status must report it stopped and
    // delete its pid file. Crash detection must still report the exit once, with the busy flag
    // recorded before the death.
    TEST(GetStatus, AnExitedServiceLosesItsPidFileAndIsStillOwedToCrashDetection)
    {
        // The behaviour strings pick how each fake service acts; "no-listen" keeps web Starting
        // with a live pid.
        test::FakePayload payload(Json { { "analysis", "busy:1000" }, { "web", "no-listen" } });
        AppConfig config = payload.config();
        ServiceManager manager(config, payload.workspace(), payload.runtime());
        ASSERT_TRUE(manager.start_all().has_value());
        // One crash poll finds the analysis service busy.
        ASSERT_TRUE(test::wait_until([&] {
            // No child may have died yet while these crash polls wait for the busy flag.
            EXPECT_TRUE(manager.check_children_for_crashes().empty());
            return manager.analysis_busy();
        }));
        int analysis_pid = static_cast<int>(manager.slot(ServiceKind::Analysis).child->id());
        ::kill(analysis_pid, SIGKILL);
        // Waits, without reaping, until the exit is visible, so that get_status is the first
        // reader. WNOHANG makes each poll return at once, and si_pid stays 0 while nothing has
        // exited.
        ASSERT_TRUE(test::wait_until([&] {
            siginfo_t info {};
            info.si_pid = 0;
            return ::waitid(
                       P_PID, static_cast<id_t>(analysis_pid), &info, WEXITED | WNOWAIT | WNOHANG)
                == 0
                && info.si_pid == analysis_pid;
        }));

        // The status read sees the death first: not running, like a stopped service.
        std::vector<ServiceInfo> infos = manager.get_status();
        // The entries come in the order analysis, control plane, web, so index 2 is web.
        ASSERT_EQ(infos.size(), 3u);
        EXPECT_EQ(infos[0].name, "analysis");
        EXPECT_EQ(infos[0].status, ServiceStatus::Stopped);
        EXPECT_EQ(infos[0].detail, "Not running.");
        EXPECT_FALSE(infos[0].pid.has_value());
        EXPECT_EQ(infos[0].port, config.analysis_port);
        EXPECT_EQ(infos[2].status, ServiceStatus::Starting);
        EXPECT_TRUE(infos[2].pid.has_value());
        // Only the dead service loses its pid file; the still-running web keeps its own.
        EXPECT_FALSE(fs::exists(payload.home() / "run" / "analysis.pid"));
        EXPECT_TRUE(fs::exists(payload.home() / "run" / "web.pid"));
        EXPECT_EQ(to_json_compact(infos[0].to_json()),
            "{\"name\":\"analysis\",\"status\":\"stopped\",\"pid\":null,\"port\":"
                + std::to_string(config.analysis_port) + ",\"detail\":\"Not running.\"}");

        // Crash detection still reports the death, with the busy flag seen before it.
        EXPECT_EQ(manager.get_status()[0].detail, "Not running.");
        // The status reads above have already seen the death, yet the exit still reaches crash
        // detection; exit_code is null because SIGKILL left no code.
        auto exits = manager.check_children_for_crashes();
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(to_json_compact(exits[0].to_json()),
            "{\"service\":\"analysis\",\"exit_code\":null,\"was_busy\":true}");
        // A second crash poll finds nothing, so each exit is reported once.
        EXPECT_TRUE(manager.check_children_for_crashes().empty());
        manager.stop_all();
    }

} // namespace
} // namespace brx

namespace brx {
namespace {

    // For each bad analysis behaviour, get_status must keep analysis Starting while the other two
    // become Healthy. A zero-limit health wait must then time out with analysis as the only one
    // missing.
    TEST(ServiceHealth, StandInsThatAnswerBadlyStayStartingAndTheWaitTimesOut)
    {
        struct Case {
            const char* behaviour;
        };
        const std::vector<Case> cases
            = { { "slow-health" }, { "health-503" }, { "nested-ok" }, { "no-listen" } };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.behaviour);
            // Only analysis is given a behaviour; control plane and web keep the payload's
            // default, which the first wait expects to come up healthy.
            test::FakePayload payload(Json { { "analysis", c.behaviour } });
            AppConfig config = payload.config();
            ServiceManager manager(config, payload.workspace(), payload.runtime());
            ASSERT_TRUE(manager.start_all().has_value());
            // The other two come up; the analysis service never counts as healthy.
            ASSERT_TRUE(test::wait_until([&] {
                // check_all polls all three services once and returns their flags.
                HealthReport report = health::check_all(config);
                return report.control_plane && report.web;
            }));
            // Every poll keeps to the shell's short limit, which the slow service misses; on a busy
            // machine one of the others may miss it as well now and then, so the polls are repeated
            // until the other two pass, and none may find the analysis service healthy.
            std::vector<ServiceInfo> infos;
            ASSERT_TRUE(test::wait_until([&] {
                infos = manager.get_status();
                // The expectation runs on every poll, not just the last, so any single poll that
                // shows analysis past Starting fails the test.
                EXPECT_EQ(infos[0].status, ServiceStatus::Starting);
                return infos[1].status == ServiceStatus::Healthy
                    && infos[2].status == ServiceStatus::Healthy;
            }));
            // The detail must be the waiting sentence, not the one for a service that never became
            // healthy.
            EXPECT_TRUE(infos[0].detail.starts_with("Process started ")) << infos[0].detail;

            std::vector<std::string> lines;
            health::HealthWaitOptions options;
            options.poll_interval = 10ms;
            options.log_line = [&](const std::string& line) { lines.push_back(line); };
            options.record_outcome = [](const health::HealthWaitOutcome&) {};
            // A 0s wait makes one poll; it is repeated until that poll sees the other two up,
            // since a busy machine can make them miss the short limit.
            ASSERT_TRUE(test::wait_until([&] {
                lines.clear();
                HealthReport last = health::wait_for_healthy(config, 0s, nullptr, options);
                EXPECT_FALSE(last.analysis);
                return !lines.empty()
                    && lines.back().find("analysis=false control=true web=true") != std::string::npos;
            })) << (lines.empty() ? std::string() : lines.back());
            // Each case stops its services before the next payload starts.
            manager.stop_all();
        }
    }

} // namespace
} // namespace brx
