// The launch: search path, interpreter choice, the environment of each service, log and pid files,
// and what a failed launch leaves behind.

#include "core/fs.h"
#include "fake_payload.h"
#include "payload/payload_pointer.h"
#include "platform/process_stat.h"
#include "services/launch_plan.h"
#include "services/pid_files.h"
#include "services/service_manager.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using test::FakePayload;
    using test::TempDir;

    // Each case builds a temp tree, fills in a SearchPathEnvironment and compares the composed
    // PATH with the expected entries joined by ":". In every case here /opt/homebrew/bin and
    // /usr/local/bin appear, runtime and workspace entries come before them, an nvm current/bin
    // comes after them, and the shell PATH comes last.
    TEST(SearchPath, EntriesFollowTheRuntimeLayoutAndTheShellEnvironment)
    {
        struct Case {
            const char* name;
            std::vector<std::string> dirs; // created below the temp dir
            // Unset (nullopt) and set-but-empty are different inputs. An empty value must add
            // nothing, even when nvm/current/bin exists below the temp dir.
            std::optional<std::string> nvm_dir; // relative to the temp dir, "" for empty
            // When true, home_dir points at temp/home, so a .nvm/current/bin below it is found
            // when nvm_dir is unset.
            bool home_known;
            std::optional<std::string> path;
            // Entries are joined in order with ":". A leading "$" is replaced by the temp dir
            // path, so "$/rt" becomes "<tmp>/rt".
            std::vector<std::string> expected; // "$" stands for the temp dir
        };
        // In "everything present", rt/node exists and the runtime dir itself leads the list. In
        // "bare runtime" it is absent, and only the two fixed directories remain.
        const std::vector<Case> cases = {
            { "bare runtime", {}, std::nullopt, false, std::nullopt,
                { "/opt/homebrew/bin", "/usr/local/bin" } },
            { "everything present",
                { "rt/node", "rt/venv/bin", "rt/python-home/bin", "ws/.venv/bin",
                    "nvm/current/bin" },
                "nvm", false, "/usr/bin:/bin",
                { "$/rt", "$/rt/venv/bin", "$/rt/python-home/bin", "$/ws/.venv/bin",
                    "/opt/homebrew/bin", "/usr/local/bin", "$/nvm/current/bin", "/usr/bin:/bin" } },
            { "NVM_DIR empty contributes nothing", { "nvm/current/bin" }, "", false, std::nullopt,
                { "/opt/homebrew/bin", "/usr/local/bin" } },
            { "home .nvm when NVM_DIR unset", { "home/.nvm/current/bin" }, std::nullopt, true,
                std::nullopt,
                { "/opt/homebrew/bin", "/usr/local/bin", "$/home/.nvm/current/bin" } },
            { "nvm without current/bin", { "nvm" }, "nvm", false, std::nullopt,
                { "/opt/homebrew/bin", "/usr/local/bin" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            for (const auto& d : c.dirs)
                fs::create_directories(dir / d);
            SearchPathEnvironment env;
            if (c.nvm_dir)
                env.nvm_dir = c.nvm_dir->empty() ? std::string() : (dir / *c.nvm_dir).string();
            if (c.home_known)
                env.home_dir = dir / "home";
            env.path = c.path;
            std::string expected;
            // For {"$/rt", "/opt/homebrew/bin"} the loop yields "<tmp>/rt:/opt/homebrew/bin". The
            // separator goes before every entry but the first.
            for (std::size_t i = 0; i < c.expected.size(); ++i) {
                std::string entry = c.expected[i];
                if (entry.starts_with("$"))
                    entry = dir.path().string() + entry.substr(1);
                expected += (i ? ":" : "") + entry;
            }
            // The runtime and workspace roots are passed separately from the environment, so only
            // the directories created above can add layout entries.
            EXPECT_EQ(compose_search_path(dir / "rt", dir / "ws", env), expected);
        }
    }

    // The candidate order is python, python3 and python3.12 under rt/venv/bin, then the same three
    // under ws/.venv/bin. Empty files are enough, because only their presence is checked.
    TEST(PythonInterpreter, FirstExistingCandidateWinsAndTheErrorListsAllSix)
    {
        struct Case {
            const char* name;
            std::vector<std::string> present;
            std::optional<std::string> expected;
        };
        // The first case has both a runtime and a workspace python, and the runtime one must win.
        // The second shows that python3.12 alone is still found.
        const std::vector<Case> cases = {
            { "runtime venv python", { "rt/venv/bin/python", "ws/.venv/bin/python" },
                "rt/venv/bin/python" },
            { "runtime venv python3.12 only", { "rt/venv/bin/python3.12" },
                "rt/venv/bin/python3.12" },
            { "workspace venv python3", { "ws/.venv/bin/python3" }, "ws/.venv/bin/python3" },
            { "none", {}, std::nullopt },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            for (const auto& p : c.present)
                dir.write(p, "");
            auto found = find_python_interpreter(dir / "rt", dir / "ws");
            if (c.expected) {
                // Streaming found.error() prints the lookup's message if an expected interpreter
                // was not found.
                ASSERT_TRUE(found.has_value()) << found.error();
                EXPECT_EQ(*found, dir / *c.expected);
            } else {
                ASSERT_FALSE(found.has_value());
                std::string d = dir.path().string();
                // The message names all six absolute candidates, in search order and separated by
                // ", ", so the user sees every place that was tried.
                EXPECT_EQ(found.error(),
                    "No Python binary found. The runtime payload may be damaged \u2014 try "
                    "reinstalling the application. "
                    "Searched: "
                        + d + "/rt/venv/bin/python, " + d + "/rt/venv/bin/python3, " + d
                        + "/rt/venv/bin/python3.12, " + d + "/ws/.venv/bin/python, " + d
                        + "/ws/.venv/bin/python3, " + d + "/ws/.venv/bin/python3.12");
            }
        }
    }

    // The plan is built twice from the same inputs: first with only the workspace venv and
    // python-home, then after adding rt/venv/bin and rt/node.
    TEST(LaunchPlan, NodeAndPythonHomeFollowTheRuntimeLayout)
    {
        TempDir dir;
        // Only the workspace python3 exists, so the analysis service must use it.
        dir.write("ws/.venv/bin/python3", "");
        // python-home exists without rt/venv, which is the case where PYTHONHOME must stay unset.
        fs::create_directories(dir / "rt" / "python-home");
        AppConfig config = AppConfig::defaults();
        config.vexmold_home = dir / "home";
        Environment shell;
        std::string path = "/x";
        LaunchInputs inputs { config, dir / "ws", dir / "rt", path, shell };
        auto plan = build_launch_plan(inputs);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        // Without RUNTIME/node both node services run the bare name through PATH.
        EXPECT_EQ(plan->control_plane.argv()[0], "node");
        // search_path means the bare program name is resolved through PATH rather than used as a
        // path.
        EXPECT_TRUE(plan->control_plane.search_path);
        EXPECT_EQ(plan->web.argv()[0], "node");
        EXPECT_EQ(plan->analysis.program, dir / "ws/.venv/bin/python3");
        // python-home alone (no RUNTIME/venv) does not set PYTHONHOME.
        EXPECT_FALSE(plan->analysis.env.contains("PYTHONHOME"));

        // Only the venv directory is created, without an interpreter in it. Its presence is what
        // switches PYTHONHOME on.
        fs::create_directories(dir / "rt" / "venv" / "bin");
        dir.write("rt/node", "");
        plan = build_launch_plan(inputs);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->control_plane.program, dir / "rt/node");
        EXPECT_EQ(plan->analysis.env.get("PYTHONHOME"), (dir / "rt/python-home").string());
    }

    // Spawns the stand-ins through a real manager and checks what each service actually received.
    class LaunchedServices : public ::testing::Test {
    protected:
        // The manager exists only once launch() ran. Stopping it here keeps spawned children from
        // outliving the test, even when an assertion failed midway.
        void TearDown() override
        {
            if (manager) {
                manager->stop_all();
            }
        }

        void launch(Environment shell)
        {
            config = payload.config();
            manager.emplace(config, payload.workspace(), payload.runtime());
            manager->set_shell_environment(std::move(shell));
            auto started = manager->start_all();
            ASSERT_TRUE(started.has_value()) << started.error();
            for (const char* role : { "analysis", "control-plane", "web" }) {
                ASSERT_TRUE(test::wait_until([&] { return payload.recorded(role).has_value(); }))
                    << role;
            }
        }

        FakePayload payload;
        AppConfig config;
        // Held in an optional because it can only be built inside launch(), once the config is
        // known.
        std::optional<ServiceManager> manager;
    };

    TEST_F(LaunchedServices, EachServiceGetsItsArgumentsWorkingDirectoryAndEnvironment)
    {
        // The surrounding whitespace and newline must be trimmed: the analysis service expects
        // exactly "secret-key".
        payload.write_api_key("  secret-key \n");
        Environment shell;
        shell.set("HF_HOME", "/mine/hf");
        // An empty shell value is passed through as empty, not dropped or replaced by a default.
        shell.set("VEXMOLD_TAGGING_BACKEND", "");
        // The shell's VEXMOLD_HOME is overridden by the payload home in all three services.
        shell.set("VEXMOLD_HOME", "/wrong/home");
        // An unrelated shell variable reaches the analysis service unchanged.
        shell.set("KEEP_ME", "1");
        launch(shell);

        std::string home = payload.home().string();
        std::string ws = payload.workspace().string();
        std::string rt = payload.runtime().string();
        std::string analysis_url = "http://127.0.0.1:" + std::to_string(config.analysis_port);
        std::string control_url = "http://127.0.0.1:" + std::to_string(config.control_plane_port);

        struct Expectation {
            const char* role;
            std::string cwd;
            std::vector<std::pair<std::string, std::optional<std::string>>>
                env; // nullopt: must be absent
        };
        // The table shows which variables each role gets and which it must not see. Only analysis
        // gets PYTHONPATH and the API key. HF_HOME comes from the shell, while XDG and torch
        // caches point into the runtime's model-cache.
        const std::vector<Expectation> table = {
            { "analysis", ws,
                { { "PYTHONPATH", "apps/analysis-service/src" }, { "VEXMOLD_HOME", home },
                    { "VEXMOLD_SOURCE_ROOT", ws }, { "VEXMOLD_FIXTURES_ROOT", ws + "/jams" },
                    { "VEXMOLD_ANALYSIS_HOST", "127.0.0.1" },
                    { "VEXMOLD_ANALYSIS_PORT", std::to_string(config.analysis_port) },
                    { "VEXMOLD_API_KEY", "secret-key" }, { "VEXMOLD_TAGGING_BACKEND", "" },
                    { "VEXMOLD_SSM_AST_BACKEND", "pytorch_ast" },
                    { "VEXMOLD_TEMPO_BEAT_BACKEND", "beat_this_pytorch" },
                    { "VEXMOLD_ENABLE_TAGGING_ML", "1" }, { "HF_HOME", "/mine/hf" },
                    { "XDG_CACHE_HOME", rt + "/model-cache/xdg" },
                    { "TORCH_HOME", rt + "/model-cache/torch" },
                    { "HF_HUB_DISABLE_TELEMETRY", "1" }, { "VEXMOLD_ISSUE_REPORTING_OPT_IN", "0" },
                    { "PATH", manager->path_env() }, { "KEEP_ME", "1" },
                    { "PYTHONHOME", std::nullopt } } },
            { "control-plane", ws,
                { { "VEXMOLD_HOME", home }, { "VEXMOLD_SOURCE_ROOT", ws },
                    { "VEXMOLD_FIXTURES_ROOT", ws + "/jams" },
                    { "VEXMOLD_CONTROL_PLANE_HOST", "127.0.0.1" },
                    { "VEXMOLD_CONTROL_PLANE_PORT", std::to_string(config.control_plane_port) },
                    { "VEXMOLD_ANALYSIS_API_BASE_URL", analysis_url },
                    { "PATH", manager->path_env() }, { "PYTHONPATH", std::nullopt },
                    { "VEXMOLD_API_KEY", std::nullopt }, { "HF_HOME", "/mine/hf" },
                    { "VEXMOLD_SSM_AST_BACKEND", std::nullopt } } },
            { "web", ws + "/apps/web",
                { { "VEXMOLD_HOME", home }, { "VEXMOLD_SOURCE_ROOT", ws },
                    { "VEXMOLD_WEB_HOST", "127.0.0.1" },
                    { "VEXMOLD_WEB_PORT", std::to_string(config.web_port) },
                    { "VEXMOLD_ANALYSIS_API_BASE_URL", analysis_url },
                    { "VEXMOLD_CONTROL_PLANE_API_BASE_URL", control_url },
                    { "VEXMOLD_FIXTURES_ROOT", std::nullopt },
                    { "VEXMOLD_ISSUE_REPORTING_OPT_IN", "0" } } },
        };
        for (const auto& row : table) {
            SCOPED_TRACE(row.role);
            Json record = *payload.recorded(row.role);
            // Both sides are canonical, so a symlinked temp dir still compares equal to the
            // directory the service reports.
            EXPECT_EQ(fs::path(record["cwd"].get<std::string>()), fs::canonical(row.cwd));
            const Json& env = record["env"];
            for (const auto& [name, value] : row.env) {
                SCOPED_TRACE(name);
                if (value) {
                    // ASSERT stops the test at the first missing variable, which avoids reading a
                    // name that is not there.
                    ASSERT_TRUE(env.contains(name));
                    EXPECT_EQ(env[name].get<std::string>(), *value);
                } else {
                    EXPECT_FALSE(env.contains(name));
                }
            }
        }
        // Arguments as the services receive them.
        // (The node stand-in is a script, so its interpreter comes first on its command line.)
        auto cmdline = [&](const char* role) {
            Json record = *payload.recorded(role);
            // The recorded cmdline is a JSON array and is converted element by element into
            // strings.
            return std::vector<std::string>(record["cmdline"].begin(), record["cmdline"].end());
        };
        EXPECT_EQ(cmdline("analysis"),
            (std::vector<std::string> {
                rt + "/venv/bin/python", "-m", "vex_mold_analysis.api.local_server" }));
        EXPECT_EQ(cmdline("control-plane"),
            (std::vector<std::string> { "/usr/bin/python3", rt + "/node",
                "--experimental-strip-types", "apps/control-plane/src/cli/local_server.js" }));
        auto web_cmdline = cmdline("web");
        std::vector<std::string> web_args(web_cmdline.begin() + 2, web_cmdline.end());
        EXPECT_EQ(web_args,
            (std::vector<std::string> { ws + "/apps/web/node_modules/next/dist/bin/next", "start",
                "-p", std::to_string(config.web_port), "-H", "127.0.0.1" }));
        // Model caches exist for the analysis service.
        EXPECT_TRUE(fs::is_directory(payload.runtime() / "model-cache" / "torch"));
    }

    // A stale web log is planted before launch. Afterwards each pid file, its identity record and
    // each log's open mode are checked, then stop_all must remove the run files.
    TEST_F(LaunchedServices, PidFilesHoldTheChildrenAndLogsAreTruncatedPerLaunch)
    {
        // The logs directory is created first so the old log can be written before any service
        // exists.
        fs::create_directories(payload.home() / "logs");
        (void)write_file(payload.home() / "logs" / "web-ui.log", "old run output\n");
        launch(Environment::current());

        for (const auto& service : kServiceDescriptors) {
            SCOPED_TRACE(std::string(service.name));
            auto text = read_file(payload.home() / "run" / service.pid_file);
            ASSERT_TRUE(text.has_value());
            ASSERT_TRUE(manager->slot(service.kind).child.has_value());
            // The pid file holds exactly the decimal child id, with no trailing newline.
            EXPECT_EQ(*text, std::to_string(manager->slot(service.kind).child->id()));
            EXPECT_TRUE(fs::exists(payload.home() / "logs" / service.log_file));
            // Standard output appends, so a log truncated under the running service (the logs
            // clean-up) goes on at its new end instead of leaving a hole.
            auto fdinfo = read_file("/proc/" + std::to_string(manager->slot(service.kind).child->id())
                + "/fdinfo/1");
            ASSERT_TRUE(fdinfo.has_value());
            // Linux fdinfo shows "flags:" followed by an octal number. The parse starts 6
            // characters in, just past the label, and stoul skips the tab. For "flags:\t02102001",
            // base 8 gives a value whose 02000 bit (O_APPEND) is set.
            const auto flags_at = fdinfo->find("flags:");
            ASSERT_NE(flags_at, std::string::npos);
            EXPECT_NE(std::stoul(fdinfo->substr(flags_at + 6), nullptr, 8) & O_APPEND, 0u);
            // Beside it, the identity that proves the number ours to a later run.
            auto record = read_process_record(payload.home(), service.pid_file);
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record, platform::read_process_identity(manager->slot(service.kind).child->pid()));
        }
        auto web_log = read_file(payload.home() / "logs" / "web-ui.log");
        ASSERT_TRUE(web_log.has_value());
        // The old content is gone, so each launch truncates the log before the service writes to
        // it.
        EXPECT_EQ(web_log->find("old run output"), std::string::npos);
        EXPECT_TRUE(manager->running());

        manager->stop_all();
        // After stop_all, neither the pid file nor the record beside it may remain for any
        // service.
        for (const auto& service : kServiceDescriptors) {
            EXPECT_FALSE(fs::exists(payload.home() / "run" / service.pid_file));
            EXPECT_FALSE(fs::exists(process_record_path(payload.home(), service.pid_file)));
        }
    }

    TEST(StartAll, AFailedLaunchStopsWhatItStartedAndLeavesTheManagerAsItWas)
    {
        FakePayload payload;
        AppConfig config = payload.config();
        // The web service's working directory is missing, so its spawn fails after the other two
        // ran.
        fs::remove_all(payload.workspace() / "apps" / "web");
        // Launch order matters here: analysis and control-plane spawn before web, so the failure
        // comes after two children exist.
        ServiceManager manager(config, payload.workspace(), payload.runtime());
        auto started = manager.start_all();
        ASSERT_FALSE(started.has_value());
        // The message names the role and its program. Error 2 is ENOENT, from the missing working
        // directory.
        EXPECT_TRUE(started.error().starts_with("Failed to start web (next): ")) << started.error();
        EXPECT_TRUE(started.error().ends_with("(os error 2)")) << started.error();
        // Rollback leaves no running flag, no child in any slot and no pid file, as if start_all
        // had never been called.
        EXPECT_FALSE(manager.running());
        for (const auto& service : kServiceDescriptors) {
            EXPECT_FALSE(manager.slot(service.kind).child.has_value());
            EXPECT_FALSE(fs::exists(payload.home() / "run" / service.pid_file));
        }
        // The analysis and control-plane processes that did start are gone, and reaped.
        EXPECT_TRUE(test::live_processes_mentioning(payload.home().string()).empty());
        // Stopped children must also have been waited for, so none is left as a zombie.
        EXPECT_TRUE(test::zombie_children().empty());

        // No interpreter: nothing is spawned at all.
        fs::remove(payload.runtime() / "venv" / "bin" / "python");
        // The same manager is reused after the failed start. The interpreter lookup fails before
        // any spawn, and its message is returned as is.
        started = manager.start_all();
        ASSERT_FALSE(started.has_value());
        EXPECT_TRUE(started.error().starts_with("No Python binary found.")) << started.error();
    }

    // Every launch takes consent from the settings file as it stands, whatever the manager's copy
    // says: a file that is missing, damaged or cannot be read is no consent, as everywhere else.
    TEST(StartAll, TheServicesGetTheConsentTheSettingsFileHoldsNow)
    {
        FakePayload payload;
        AppConfig consenting = payload.config();
        // The manager's own copy always says yes, so a "0" can only come from the file being read
        // at launch.
        consenting.issue_reporting_opt_in = true;
        const fs::path settings = config_file_path(payload.home());
        struct Case {
            const char* name;
            std::function<void()> settings_file;
            const char* consent;
        };
        // Consenting and non-consenting cases alternate, so each "0" follows a "1" and cannot be
        // left over from the case before.
        const std::vector<Case> cases = {
            { "consent in the file", [&] { ASSERT_TRUE(save(consenting)); }, "1" },
            { "no settings file", [&] { fs::remove(settings); }, "0" },
            { "consent in the file again", [&] { ASSERT_TRUE(save(consenting)); }, "1" },
            { "a damaged file", [&] { ASSERT_TRUE(write_file(settings, "{\"issue_reporting")); },
                "0" },
            { "consent in the file once more", [&] { ASSERT_TRUE(save(consenting)); }, "1" },
            { "a file that cannot be read",
                [&] {
                    fs::remove(settings);
                    // A directory where the file should be makes reading fail, which must count as
                    // no consent.
                    fs::create_directory(settings);
                },
                "0" },
        };
        // One manager serves all cases, so any consent cached from an earlier launch would show up
        // as a wrong value.
        ServiceManager manager(consenting, payload.workspace(), payload.runtime());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // remove_all rather than remove, because the last case leaves a directory at this
            // path.
            fs::remove_all(settings);
            c.settings_file();
            for (const char* role : { "analysis", "web" })
                fs::remove(payload.home() / ("fake-" + std::string(role) + ".json"));
            auto started = manager.start_all();
            ASSERT_TRUE(started.has_value()) << started.error();
            for (const char* role : { "analysis", "web" }) {
                SCOPED_TRACE(role);
                ASSERT_TRUE(test::wait_until([&] { return payload.recorded(role).has_value(); }));
                EXPECT_EQ((*payload.recorded(role))["env"]["VEXMOLD_ISSUE_REPORTING_OPT_IN"],
                    std::string(c.consent));
            }
            // Stopping before the next case lets the next start_all spawn fresh services that read
            // the new file.
            manager.stop_all();
        }
    }

    // Two updates in one session while the services run: each prunes the payloads directory,
    // and the directory the services were started from survives both, also across a restart.
    // Once the services stop it is an old payload like any other.
    TEST(PayloadPin, TheRunningPayloadSurvivesUpdatesUntilTheServicesStop)
    {
        FakePayload payload;
        AppConfig config = payload.config();
        // The runtime is moved to payloads/1.0.0, so the services run from a directory that
        // pruning could otherwise delete.
        const fs::path payloads = runtime_payloads_dir(config);
        const fs::path running = payloads / "1.0.0";
        fs::rename(payload.runtime(), payload.home() / "unpacked");
        fs::create_directories(payloads);
        fs::rename(payload.home() / "unpacked", running);
        const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
        // At 48 hours old, the running payload is older by write time than any update created
        // below.
        fs::last_write_time(running, long_ago);
        ASSERT_TRUE(payload::set_active_payload_version(config.vexmold_home, "1.0.0"));

        ServiceManager manager(config, running / "workspace", running);
        ASSERT_TRUE(manager.start_all().has_value());
        // A started manager pins the directory it launched from.
        EXPECT_TRUE(manager.pins_payload());

        // What an activation does: a newer directory, the pointer, a prune keeping one more.
        int hours = 47;
        auto update = [&](const std::string& version) {
            fs::create_directories(payloads / version / "workspace");
            // The offset is 48 - hours before the decrement, so 1.1.0 gets long_ago+1h, 1.2.0 +2h,
            // 1.3.0 +3h and 1.4.0 +4h. Each is newer than the running payload and still in the
            // past.
            fs::last_write_time(payloads / version, long_ago + std::chrono::hours(48 - hours--));
            // The launch touches the running payload (its model caches); it stays the oldest.
            std::error_code ignored;
            fs::last_write_time(running, long_ago, ignored);
            ASSERT_TRUE(payload::set_active_payload_version(config.vexmold_home, version));
            // Prune runs right after the pointer moves, as an activation does, while the services
            // may still hold the old payload.
            ASSERT_TRUE(payload::prune_old_payloads(config, 1));
        };
        update("1.1.0");
        update("1.2.0");
        // After two prunes the pinned directory and its contents still exist.
        EXPECT_TRUE(fs::exists(running / "workspace" / "package.json"));

        // A restart through the same manager keeps the pin where the services run.
        manager.stop_all();
        // The restart runs from the same directory, so the pin must be taken again for the next
        // update to spare it.
        ASSERT_TRUE(manager.start_all().has_value());
        update("1.3.0");
        EXPECT_TRUE(fs::exists(running / "workspace" / "package.json"));
        // The prune still works on other payloads: the unpinned 1.1.0 is removed.
        EXPECT_FALSE(fs::exists(payloads / "1.1.0")) << "an older payload nobody runs is pruned";

        manager.stop_all();
        // With the services stopped the pin is released, and the next prune removes the running
        // payload like any old one.
        EXPECT_FALSE(manager.pins_payload());
        update("1.4.0");
        EXPECT_FALSE(fs::exists(running));
        // No process that mentions the test home may be left running.
        EXPECT_TRUE(test::live_processes_mentioning(payload.home().string()).empty());
    }

    // The identity recorded beside a pid file: what a launch writes reads back the same, and a
    // record that is damaged or names no signallable process proves nothing.
    TEST(ProcessRecord, ReadsBackWhatIsWrittenAndRefusesTheRest)
    {
        auto own = platform::read_process_identity(::getpid());
        ASSERT_TRUE(own.has_value());
        // An identity read from this process must survive a text round trip unchanged.
        EXPECT_EQ(platform::process_identity_from_text(platform::process_identity_to_text(*own)), own);
        // Rejected inputs include empty text and a bare number. Also rejected are a missing or
        // empty boot_id, and a pid that is zero, past 2147483647, negative or a string. Trailing
        // text after the object is refused too.
        for (const char* text : {
                 "",
                 "1234",
                 "{\"pid\":1234,\"start_ticks\":5}",
                 "{\"pid\":0,\"start_ticks\":5,\"boot_id\":\"b\"}",
                 "{\"pid\":2147483648,\"start_ticks\":5,\"boot_id\":\"b\"}",
                 "{\"pid\":-3,\"start_ticks\":5,\"boot_id\":\"b\"}",
                 "{\"pid\":\"12\",\"start_ticks\":5,\"boot_id\":\"b\"}",
                 "{\"pid\":12,\"start_ticks\":5,\"boot_id\":\"\"}",
                 "{\"pid\":12,\"start_ticks\":5,\"boot_id\":\"b\"} trailing",
             }) {
            SCOPED_TRACE(text);
            EXPECT_FALSE(platform::process_identity_from_text(text).has_value());
        }
    }

    // Surrounding whitespace and a single "+" are accepted, up to the uint32 maximum 4294967295.
    // One more overflows and is refused, as are signs, inner spaces and hex.
    TEST(PidFileText, ParsesDecimalsAndRefusesEverythingElse)
    {
        struct Case {
            const char* text;
            std::optional<std::uint32_t> pid;
        };
        const std::vector<Case> cases = {
            { "1234", 1234u },
            { "  1234 \n", 1234u },
            { "+77", 77u },
            { "4294967295", 4294967295u },
            { "4294967296", std::nullopt },
            { "", std::nullopt },
            { "abc", std::nullopt },
            { "-5", std::nullopt },
            { "12 34", std::nullopt },
            { "++1", std::nullopt },
            { "0x10", std::nullopt },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(parse_pid_file_text(c.text), c.pid);
        }
        EXPECT_FALSE(pid_is_signallable(0));
        // As a pid_t these wrap to negative values (2147483648 to INT_MIN, 4294967295 to -1),
        // which kill would treat as process groups or as every process.
        EXPECT_FALSE(pid_is_signallable(2147483648u));
        EXPECT_FALSE(pid_is_signallable(4294967295u));
        // The test process's own pid is refused too, so it is never signalled through a pid file.
        EXPECT_FALSE(pid_is_signallable(static_cast<std::uint32_t>(::getpid())));
        EXPECT_TRUE(pid_is_signallable(1));
    }

} // namespace
} // namespace brx
