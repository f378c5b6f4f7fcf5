// The application and system commands driven through the dispatcher: the start-up recovery guards
// and their clean-up, the web address, the migration answer, the restart, and the browser, download
// page and folder links with their failure reports.

#include "command_harness.h"
#include "commands/app_commands.h"
#include "core/fs.h"

#include <fstream>
#include <gtest/gtest.h>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using test::CommandHarness;
    using test::StoredReport;

    // Fixture whose harness registers the application and core commands and records their reports.
    class AppCommandsTest : public ::testing::Test {
    protected:
        CommandHarness harness { { commands::register_app_commands,
            commands::register_core_commands } };

        // Writes the record in compact form: any save by a command rewrites it in the pretty form,
        // so unchanged bytes prove that nothing was written.
        std::string write_compact(const AppConfig& settings)
        {
            // The copy points the record's home at the harness's data folder before it is stored.
            AppConfig copy = settings;
            copy.vexmold_home = harness.data_dir();
            fs::create_directories(harness.data_dir());
            std::string text = to_json_compact(copy.to_json());
            EXPECT_TRUE(write_file(harness.settings_file(), text).has_value());
            return text;
        }

        AppConfig with_guards(std::optional<std::string> pending,
            std::optional<std::string> attempted, std::optional<std::string> payload)
        {
            // Defaults with only the three start-up recovery guards set: pending shell update,
            // last attempted shell update and last attempted payload.
            AppConfig settings = AppConfig::defaults();
            settings.startup_recovery
                = { std::move(pending), std::move(attempted), std::move(payload) };
            return settings;
        }
    };

    // Expected guards object as the commands answer it: absent values become JSON null, and the
    // current shell version reads "0.2.23".
    Json guards_json(std::optional<std::string> pending, std::optional<std::string> attempted,
        std::optional<std::string> payload)
    {
        auto text = [](const std::optional<std::string>& value) {
            return value ? Json(*value) : Json(nullptr);
        };
        Json out = Json::object();
        out["current_shell_version"] = "0.2.23";
        out["pending_shell_update_version"] = text(pending);
        out["last_auto_attempted_shell_update_version"] = text(attempted);
        out["last_auto_attempted_payload_version"] = text(payload);
        return out;
    }

    TEST_F(AppCommandsTest, StartupInfoClearsOnlyGuardsThatAreNoLongerNewerThanTheShell)
    {
        using Opt = std::optional<std::string>;
        struct Case {
            const char* name;
            Opt pending, attempted, payload;
            Opt pending_after, attempted_after;
            bool written;
        };
        // Columns: stored guards, the pending and attempted values expected afterwards, and
        // whether the file is rewritten; the payload guard must come back unchanged in every case.
        const Case cases[] = {
            { "pending equals the shell", "0.2.23", {}, {}, {}, {}, true },
            { "pending newer stays, nothing written", "0.2.24", {}, {}, "0.2.24", {}, false },
            { "pre-release of the shell is older", "0.2.23-beta.1", {}, {}, {}, {}, true },
            { "not a version and not the shell's text", "v0.2.24", {}, {}, "v0.2.24", {}, false },
            { "attempted older than the shell", {}, "0.2.22", {}, {}, {}, true },
            { "both cleared in one save", "0.1.0", "0.2.23", {}, {}, {}, true },
            { "the payload guard is never examined", {}, {}, "0.0.1", {}, {}, false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string before
                = write_compact(with_guards(c.pending, c.attempted, c.payload));

            auto answer = harness.call("get_startup_info");
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ((*answer)["startup_recovery"],
                guards_json(c.pending_after, c.attempted_after, c.payload));
            EXPECT_EQ((*answer)["config"]["startup_recovery"]["pending_shell_update_version"],
                c.pending_after ? Json(*c.pending_after) : Json(nullptr));
            // Since write_compact stored the compact form, any difference in the bytes proves a
            // save happened.
            EXPECT_EQ(harness.settings_text() != before, c.written);
            const AppConfig stored = harness.read_settings();
            EXPECT_EQ(stored.startup_recovery.pending_shell_update_version, c.pending_after);
            EXPECT_EQ(stored.startup_recovery.last_auto_attempted_shell_update_version,
                c.attempted_after);
            EXPECT_EQ(stored.startup_recovery.last_auto_attempted_payload_version, c.payload);
        }
        // Clearing guards never files a report.
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(AppCommandsTest, StartupInfoOnAFreshDataDirectory)
    {
        fs::path resources = harness.root() / "resources";
        // The resource folder does not exist yet, so nothing is bundled.
        harness.app().set_resource_dir(resources);

        auto fresh = harness.call("get_startup_info");
        ASSERT_TRUE(fresh.has_value()) << fresh.error();
        std::vector<std::string> keys;
        for (auto it = fresh->begin(); it != fresh->end(); ++it)
            keys.push_back(it.key());
        // The answer's keys must come in exactly this order.
        EXPECT_EQ(keys,
            (std::vector<std::string> {
                "config", "needs_first_run", "bundled", "startup_recovery" }));
        EXPECT_EQ((*fresh)["needs_first_run"], true);
        EXPECT_EQ((*fresh)["bundled"], false);
        EXPECT_EQ((*fresh)["config"]["web_port"], 3001);
        EXPECT_EQ((*fresh)["config"]["vexmold_home"], harness.data_dir().string());
        EXPECT_EQ((*fresh)["startup_recovery"], guards_json({}, {}, {}));
        // Loading the settings on a fresh data folder creates the file as a side effect.
        EXPECT_TRUE(fs::exists(harness.settings_file())) << "the load creates the settings file";

        // The ready marker and a shipped archive change the two flags.
        fs::create_directories(harness.data_dir() / "runtime");
        // A runtime/ready file clears the first-run flag; a payload archive in the resource folder
        // sets the bundled flag.
        std::ofstream(harness.data_dir() / "runtime" / "ready") << "ok";
        fs::create_directories(resources);
        std::ofstream(resources / "payload.tar.gz") << "archive";
        auto prepared = harness.call("get_startup_info");
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        EXPECT_EQ((*prepared)["needs_first_run"], false);
        EXPECT_EQ((*prepared)["bundled"], true);
    }

    TEST_F(AppCommandsTest, MarkPendingShellUpdateStoresTheValueAsGiven)
    {
        using Opt = std::optional<std::string>;
        struct Case {
            const char* name;
            Opt stored;
            Json args;
            Opt after;
            bool written;
        };
        // Pending values are stored verbatim: null and a missing key both clear the guard, while
        // blanks and empty text are stored as values; writing happens only when the value changes.
        const Case cases[] = {
            { "same value writes nothing", "0.2.24", Json { { "version", "0.2.24" } }, "0.2.24",
                false },
            { "null clears", "0.2.24", Json { { "version", nullptr } }, {}, true },
            { "absent clears", "0.2.24", Json::object(), {}, true },
            { "absent on nothing writes nothing", {}, Json::object(), {}, false },
            { "blanks are kept", {}, Json { { "version", " 0.2.24 " } }, " 0.2.24 ", true },
            { "empty text is a value", "0.2.24", Json { { "version", "" } }, "", true },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string before = write_compact(with_guards(c.stored, "0.2.20", {}));
            auto answer = harness.call("mark_pending_shell_update", c.args);
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, guards_json(c.after, "0.2.20", {}));
            EXPECT_EQ(harness.settings_text() != before, c.written);
            EXPECT_EQ(
                harness.read_settings().startup_recovery.pending_shell_update_version, c.after);
        }
    }

    TEST_F(AppCommandsTest, MarkAutoAttemptedTrimsAndIgnoresBlanks)
    {
        using Opt = std::optional<std::string>;
        struct Case {
            const char* name;
            Opt stored;
            std::string version;
            Opt after;
            bool written;
        };
        // The version is trimmed before comparison, so only blanks are ignored and "0.2.24\n"
        // equals the stored value and causes no write.
        const Case cases[] = {
            { "blanks change nothing", "0.2.20", "   ", "0.2.20", false },
            { "trimmed before it is stored", {}, " 0.2.24 ", "0.2.24", true },
            { "the stored value writes nothing", "0.2.24", "0.2.24\n", "0.2.24", false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string before = write_compact(with_guards("0.2.30", c.stored, {}));
            auto answer = harness.call(
                "mark_auto_attempted_shell_update", Json { { "version", c.version } });
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, guards_json("0.2.30", c.after, {}));
            EXPECT_EQ(harness.settings_text() != before, c.written);
        }

        // The version is required and must be a string; the decoding refuses before anything runs.
        auto missing = harness.call("mark_auto_attempted_shell_update");
        // A call with no arguments is refused, and the error names both the command and the field.
        ASSERT_FALSE(missing.has_value());
        EXPECT_NE(missing.error().find("mark_auto_attempted_shell_update"), std::string::npos)
            << missing.error();
        EXPECT_NE(missing.error().find("version"), std::string::npos) << missing.error();
        // A number where the string belongs is refused too, naming the field.
        auto number = harness.call("mark_auto_attempted_shell_update", Json { { "version", 24 } });
        ASSERT_FALSE(number.has_value());
        EXPECT_NE(number.error().find("version"), std::string::npos) << number.error();
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(AppCommandsTest, ClearGuardsKeepsThePendingUpdate)
    {
        // Only the pending version is set, so there is nothing to clear and the file must stay as
        // written.
        const std::string untouched = write_compact(with_guards("0.2.30", {}, {}));
        auto nothing_set = harness.call("clear_startup_recovery_guards");
        ASSERT_TRUE(nothing_set.has_value()) << nothing_set.error();
        EXPECT_EQ(*nothing_set, guards_json("0.2.30", {}, {}));
        EXPECT_EQ(harness.settings_text(), untouched) << "nothing to clear, nothing written";

        // Both attempt guards set: the clear drops them and keeps the pending version.
        write_compact(with_guards("0.2.30", "0.2.30", "1.4.0"));
        auto cleared = harness.call("clear_startup_recovery_guards");
        ASSERT_TRUE(cleared.has_value()) << cleared.error();
        EXPECT_EQ(*cleared, guards_json("0.2.30", {}, {}));
        const auto stored = harness.read_settings().startup_recovery;
        EXPECT_EQ(stored.pending_shell_update_version, "0.2.30");
        EXPECT_FALSE(stored.last_auto_attempted_shell_update_version);
        EXPECT_FALSE(stored.last_auto_attempted_payload_version);
    }

    TEST_F(AppCommandsTest, GuardCommandsAnswerSettingsFailuresWithoutReports)
    {
        struct Case {
            const char* command;
            Json args;
        };
        const Case cases[] = {
            { "mark_pending_shell_update", Json { { "version", "0.3.0" } } },
            { "mark_auto_attempted_shell_update", Json { { "version", "0.3.0" } } },
            { "clear_startup_recovery_guards", Json::object() },
        };

        // The harness makes the settings unloadable; each guard command fails with the same error
        // text and files no report.
        harness.break_settings_load();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command);
            auto answer = harness.call(c.command, c.args);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), test::kIsADirectoryText);
        }
        // The broken settings path is removed so the next part can write a normal file.
        fs::remove_all(harness.settings_file());

        // Readable but not writable: the load succeeds, the save fails.
        write_compact(with_guards("0.2.30", "0.2.24", "1.0.0"));
        // The harness makes the settings readable but not savable: each guard command changes a
        // guard, so its save fails.
        harness.break_settings_save();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command);
            auto answer = harness.call(c.command, c.args);
            EXPECT_FALSE(answer.has_value());
        }
        // The clean-up of get_startup_info cannot be saved either. That does not fail the command
        // (a data folder that cannot be written would end every launch on the error panel): the
        // failure is logged, nothing is reported, and the answer is the cleaned record.
        const std::string stored = write_compact(with_guards("0.2.23", "0.2.20", "1.0.0"));
        // The logged save failure is captured from standard error.
        testing::internal::CaptureStderr();
        auto info = harness.call("get_startup_info");
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(info.has_value()) << info.error();
        // The answer is the cleared record (pending 0.2.23 equals the shell, attempted is older)
        // while the payload guard stays.
        EXPECT_EQ((*info)["startup_recovery"], guards_json({}, {}, "1.0.0"));
        EXPECT_NE(err.find("[startup] Failed to save the cleared start-up recovery guards: "),
            std::string::npos)
            << err;
        // The stored file keeps its original compact bytes because the save failed.
        EXPECT_EQ(read_file(harness.settings_file()).value_or(""), stored);
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(AppCommandsTest, UnreadableSettingsAreReportedByTheCommandsThatLoadThemFirst)
    {
        harness.break_settings_load();
        struct Case {
            const char* command;
            StoredReport report;
        };
        const Case cases[] = {
            { "get_startup_info", { "startup", "get_info_load_config", test::kIsADirectoryText } },
            { "get_web_url", { "system", "get_web_url_config", test::kIsADirectoryText } },
            // The address cannot be made: reported once, by the address, and the page is not
            // opened.
            { "open_in_browser", { "system", "get_web_url_config", test::kIsADirectoryText } },
        };
        // Reports accumulate across calls, so each command must add exactly one report under its
        // own pair.
        std::vector<StoredReport> expected;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command);
            auto answer = harness.call(c.command);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), test::kIsADirectoryText);
            expected.push_back(c.report);
            EXPECT_EQ(harness.reports(), expected);
        }
        EXPECT_TRUE(harness.app().opened().empty());
    }

    // The page's run id comes back in health reports; anything but a short plain token is refused
    // before the start-up begins (nothing is counted, no settings file is made).
    TEST_F(AppCommandsTest, StartServicesRefusesARunIdThatIsNotAShortToken)
    {
        const std::string refused
            = "invalid args `runId` for command `start_services`: expected 1 to 64 letters, "
              "digits, '-' or '_'";
        // Refused cases: empty, 65 characters, a blank, path separators, a letter outside the
        // allowed set, a newline, and a number instead of a string, which gets a type error
        // instead.
        const std::pair<Json, std::string> cases[] = {
            { Json(""), refused },
            { Json(std::string(65, 'a')), refused },
            { Json("run 1"), refused },
            { Json("../run"), refused },
            { Json("r\u00fcn"), refused },
            { Json("run\n1"), refused },
            { Json(7),
                "invalid args `runId` for command `start_services`: invalid type: number 7, "
                "expected a string" },
        };
        for (const auto& [run_id, text] : cases) {
            SCOPED_TRACE(run_id.dump());
            EXPECT_EQ(harness.call("start_services", Json { { "runId", run_id } }),
                Result<Json>(fail(text)));
        }
        // Neither the settings file nor the statistics file is created by a refused call.
        EXPECT_FALSE(fs::exists(harness.settings_file()));
        EXPECT_FALSE(fs::exists(harness.data_dir() / "kpi-stats.json"));
    }

    TEST_F(AppCommandsTest, WebAddressMigrationAndRestart)
    {
        AppConfig settings = AppConfig::defaults();
        auto url = harness.call("get_web_url");
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(*url, "http://127.0.0.1:3001");

        settings.web_host = "localhost";
        settings.web_port = 40123;
        harness.write_settings(settings);
        EXPECT_EQ(harness.call("get_web_url").value_or(Json()), "http://localhost:40123");

        EXPECT_EQ(
            harness.call("run_migration"), Result<Json>(fail(std::string("No legacy data found"))));
        EXPECT_EQ(harness.call("check_migration").value_or(Json("missing")), Json(nullptr));

        // The restart goes to the application; its call is never answered by the command itself.
        auto restart = harness.call("restart_app");
        // The restart call gets no answer, but the application records one restart.
        EXPECT_FALSE(restart.has_value());
        EXPECT_EQ(harness.app().restarts(), 1);
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(AppCommandsTest, OpenersGetTheWebUiAndTheDownloadPage)
    {
        ASSERT_TRUE(harness.call("open_in_browser").has_value());
        ASSERT_TRUE(harness.call("open_download_page").has_value());
        // The opener records each address it is given, in call order.
        const auto opened = harness.app().opened();
        ASSERT_EQ(opened.size(), 2u);
        EXPECT_EQ(opened[0], "http://127.0.0.1:3001");
        EXPECT_EQ(opened[1], commands::download_page_url());
        // The download page must be an https address whose only path is "/download.html": the
        // first slash after the scheme, searched from index 8, begins that suffix.
        EXPECT_EQ(opened[1].rfind("https://", 0), 0u) << opened[1];
        EXPECT_TRUE(opened[1].ends_with("/download.html")) << opened[1];
        EXPECT_EQ(opened[1].find('/', 8), opened[1].size() - std::string("/download.html").size())
            << opened[1];
    }

    TEST_F(AppCommandsTest, FoldersAreCreatedAndAnsweredAsText)
    {
        fs::path downloads = harness.home() / "Downloads";
        harness.app().set_download_dir(downloads);
        harness.app().set_home_dir(harness.home());

        // Asking for the path creates the folder.
        auto path = harness.call("get_downloads_folder_path");
        ASSERT_TRUE(path.has_value()) << path.error();
        EXPECT_EQ(*path, downloads.string());
        EXPECT_TRUE(fs::is_directory(downloads));

        // With the folder removed, opening it creates it again before the opener runs.
        fs::remove(downloads);
        ASSERT_TRUE(harness.call("open_downloads_folder").has_value());
        EXPECT_TRUE(fs::is_directory(downloads)) << "created before it is opened";
        EXPECT_EQ(harness.app().opened(), std::vector<std::string> { downloads.string() });

        fs::path exports = harness.home() / "Brivantix" / "exports";
        // Two rounds: the first creates the exports folder, the second answers with it already in
        // place.
        for (int round = 0; round < 2; ++round) {
            auto answer = harness.call("get_default_export_path");
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, exports.string());
            EXPECT_TRUE(fs::is_directory(exports));
        }

        // A folder name that is not valid UTF-8 is created as it is; only the answer is lossy.
        fs::path odd = harness.home() / "D\xff";
        // The raw byte in the folder name is kept for creation; the answer text is converted
        // lossily.
        harness.app().set_download_dir(odd);
        auto lossy = harness.call("get_downloads_folder_path");
        ASSERT_TRUE(lossy.has_value()) << lossy.error();
        EXPECT_EQ(*lossy, (harness.home() / "D\xEF\xBF\xBD").string());
        EXPECT_TRUE(fs::is_directory(odd));
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(AppCommandsTest, SystemCommandFailuresAreReportedUnderTheirPairs)
    {
        // A regular file where a parent folder should be makes every creation below it fail.
        fs::path blocked = harness.home() / "blocked";
        // A regular file where a parent folder belongs makes every folder creation under it fail
        // with the OS's "Not a directory" error.
        std::ofstream(blocked) << "a file";
        const std::string not_a_directory = "Not a directory (os error 20)";

        enum class Setup { NoHome, BlockedFolders, OpenerFails };
        struct Case {
            const char* command;
            Setup setup;
            std::string text;
            std::string action;
        };
        // Each case pairs a command and a setup with the expected error text and the report action
        // filed under "system".
        const Case cases[] = {
            { "get_downloads_folder_path", Setup::NoHome,
                "Failed to resolve downloads directory: unknown path", "resolve_downloads_path" },
            { "get_downloads_folder_path", Setup::BlockedFolders,
                "Failed to create downloads directory: " + not_a_directory, "mkdir_downloads" },
            { "open_downloads_folder", Setup::NoHome,
                "Failed to resolve downloads directory: unknown path", "open_downloads_resolve" },
            { "open_downloads_folder", Setup::BlockedFolders,
                "Failed to create downloads directory: " + not_a_directory,
                "open_downloads_mkdir" },
            { "open_downloads_folder", Setup::OpenerFails, "opener refused",
                "open_downloads_opener" },
            { "get_default_export_path", Setup::NoHome,
                "Failed to resolve home directory: unknown path", "resolve_home_path" },
            { "get_default_export_path", Setup::BlockedFolders,
                "Failed to create exports directory: " + not_a_directory, "mkdir_exports" },
            { "open_in_browser", Setup::OpenerFails, "opener refused", "open_in_browser" },
            { "open_download_page", Setup::OpenerFails, "opener refused", "open_download_page" },
        };
        std::vector<StoredReport> expected;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.command) + " / " + c.action);
            // The opener failure is reset each round so that only the OpenerFails case sets it.
            harness.app().set_opener_failure(std::nullopt);
            switch (c.setup) {
            case Setup::NoHome:
                // Both the home and downloads lookups fail with the same text.
                harness.app().set_home_dir(fail(std::string("unknown path")));
                harness.app().set_download_dir(fail(std::string("unknown path")));
                break;
            case Setup::BlockedFolders:
                harness.app().set_home_dir(blocked);
                harness.app().set_download_dir(blocked / "Downloads");
                break;
            case Setup::OpenerFails:
                harness.app().set_home_dir(harness.home());
                harness.app().set_download_dir(harness.home() / "Downloads");
                harness.app().set_opener_failure("opener refused");
                break;
            }
            auto answer = harness.call(c.command);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), c.text);
            expected.push_back({ "system", c.action, c.text });
            // Reports accumulate, so each failure must add exactly its own entry.
            EXPECT_EQ(harness.reports(), expected);
        }
        // The settings are loaded only to make the reports; they were created with the defaults.
        EXPECT_TRUE(fs::exists(harness.settings_file()));
    }

} // namespace
} // namespace brx
