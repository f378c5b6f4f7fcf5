// The consent commands driven through the dispatcher against a real settings file: the readers on a
// fresh installation, the two writers, the status for each consent and DSN situation, and the
// load and save failures with their reports.

#include "command_harness.h"
#include "commands/app_commands.h"
#include "core/fs.h"
#include "issues/sentry.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using test::CommandHarness;
    using test::StoredReport;

    class ConsentCommandsTest : public ::testing::Test {
    protected:
        CommandHarness harness { { commands::register_consent_commands } };

        Json call_ok(const std::string& name, Json args = Json::object())
        {
            auto answer = harness.call(name, std::move(args));
            EXPECT_TRUE(answer.has_value()) << name << ": " << (answer ? "" : answer.error());
            return answer.value_or(Json("failed"));
        }
    };

    TEST_F(ConsentCommandsTest, FreshInstallationAnswersFalseAndCreatesTheFile)
    {
        EXPECT_EQ(call_ok("get_issue_reporting_consent"), false);
        EXPECT_TRUE(fs::exists(harness.settings_file()));
        EXPECT_EQ(call_ok("has_seen_consent_prompt"), false);
        EXPECT_EQ(call_ok("get_issue_reporting_prompt_state").dump(),
            R"({"consent_enabled":false,"prompt_completed":false})");
    }

    TEST_F(ConsentCommandsTest, WritersChangeTheirFlagsAndAlwaysSave)
    {
        struct Step {
            const char* command;
            Json args;
            Json answer;
            bool opt_in_after;
            bool prompt_shown_after;
        };
        const Step steps[] = {
            // Declining answers the prompt too.
            { "set_issue_reporting_consent", Json { { "enabled", false } }, false, false, true },
            { "set_issue_reporting_consent", Json { { "enabled", true } }, true, true, true },
            // Marking the prompt leaves the consent as it is.
            { "mark_consent_prompt_shown", Json::object(), nullptr, true, true },
            { "set_issue_reporting_consent", Json { { "enabled", false } }, false, false, true },
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.command);
            // The file is reset to compact text before each step: the pretty form afterwards shows
            // that the writer saved even when the values did not change.
            AppConfig before = harness.read_settings();
            ASSERT_TRUE(
                write_file(harness.settings_file(), to_json_compact(before.to_json())).has_value());
            EXPECT_EQ(call_ok(step.command, step.args), step.answer);
            EXPECT_EQ(harness.settings_text(), harness.read_settings().to_pretty_json());
            AppConfig after = harness.read_settings();
            EXPECT_EQ(after.issue_reporting_opt_in, step.opt_in_after);
            EXPECT_EQ(after.issue_reporting_prompt_shown, step.prompt_shown_after);
            EXPECT_EQ(call_ok("get_issue_reporting_consent"), step.opt_in_after);
            EXPECT_EQ(call_ok("has_seen_consent_prompt"), step.prompt_shown_after);
            EXPECT_EQ(call_ok("get_issue_reporting_prompt_state"),
                (Json { { "consent_enabled", step.opt_in_after },
                    { "prompt_completed", step.prompt_shown_after } }));
        }
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(ConsentCommandsTest, StatusFollowsConsentAndTheEnvironmentOfEachCall)
    {
        struct Case {
            const char* name;
            bool consent;
            std::optional<std::string> dsn;
            std::optional<std::string> environment;
            std::string expected;
        };
        const Case cases[] = {
            { "consent off hides an invalid DSN", false, "not-a-dsn", "staging",
                R"({"consent_enabled":false,"reporter_active":false,"status":"consent_disabled","message":"Optional issue reporting is disabled by user consent."})" },
            { "consent on with an invalid DSN", true, "not-a-dsn", std::nullopt,
                R"({"consent_enabled":true,"reporter_active":false,"status":"not_configured","message":"Remote issue reporting is not configured: invalid Sentry DSN."})" },
            { "no DSN variable, consent on", true, std::nullopt, std::nullopt,
                builtin_sentry_dsn().empty()
                    ? R"({"consent_enabled":true,"reporter_active":false,"status":"not_configured","message":"Remote issue reporting is not configured: invalid Sentry DSN."})"
                    : R"({"consent_enabled":true,"reporter_active":true,"status":"active","message":"Remote issue reporting is active. Environment: production.","environment":"production"})" },
            { "blank environment", true, "https://key@127.0.0.1:9/42", "   ",
                R"({"consent_enabled":true,"reporter_active":true,"status":"active","message":"Remote issue reporting is active. Environment: production.","environment":"production"})" },
            { "a named environment", true, "https://key@127.0.0.1:9/42", "staging",
                R"({"consent_enabled":true,"reporter_active":true,"status":"active","message":"Remote issue reporting is active. Environment: staging.","environment":"staging"})" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            AppConfig settings = AppConfig::defaults();
            settings.issue_reporting_opt_in = c.consent;
            harness.write_settings(settings);
            test::ScopedEnv dsn("BRIVANTA_SENTRY_DSN", c.dsn);
            test::ScopedEnv environment("BRIVANTA_SENTRY_ENVIRONMENT", c.environment);
            EXPECT_EQ(call_ok("get_issue_reporting_status").dump(), c.expected);
        }
    }

    TEST_F(ConsentCommandsTest, EnabledIsRequiredAndMustBeABoolean)
    {
        for (const Json& args :
            { Json::object(), Json { { "enabled", nullptr } }, Json { { "enabled", "yes" } } }) {
            SCOPED_TRACE(args.dump());
            auto answer = harness.call("set_issue_reporting_consent", args);
            ASSERT_FALSE(answer.has_value());
            EXPECT_NE(answer.error().find("set_issue_reporting_consent"), std::string::npos)
                << answer.error();
            EXPECT_NE(answer.error().find("enabled"), std::string::npos) << answer.error();
        }
        EXPECT_FALSE(fs::exists(harness.settings_file())) << "refused before the handler ran";
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(ConsentCommandsTest, UnreadableSettingsAreReportedWithTheLoadActionOfEachCommand)
    {
        harness.break_settings_load();
        struct Case {
            const char* command;
            Json args;
            const char* action;
        };
        const Case cases[] = {
            { "get_issue_reporting_consent", Json::object(), "get_consent_load_config" },
            { "has_seen_consent_prompt", Json::object(), "has_seen_consent_load" },
            { "get_issue_reporting_prompt_state", Json::object(), "get_prompt_state_load_config" },
            { "get_issue_reporting_status", Json::object(), "get_status_load_config" },
            { "set_issue_reporting_consent", Json { { "enabled", true } },
                "set_consent_load_config" },
            { "mark_consent_prompt_shown", Json::object(), "mark_consent_load" },
        };
        std::vector<StoredReport> expected;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command);
            auto answer = harness.call(c.command, c.args);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), test::kIsADirectoryText);
            expected.push_back({ "settings", c.action, test::kIsADirectoryText });
            EXPECT_EQ(harness.reports(), expected);
        }
    }

    TEST_F(ConsentCommandsTest, FailedSavesAreReportedAndTheStoredValuesStay)
    {
        AppConfig settings = AppConfig::defaults();
        settings.issue_reporting_opt_in = true;
        harness.write_settings(settings);
        harness.break_settings_save();

        auto set = harness.call("set_issue_reporting_consent", Json { { "enabled", false } });
        ASSERT_FALSE(set.has_value());
        auto mark = harness.call("mark_consent_prompt_shown");
        ASSERT_FALSE(mark.has_value());
        const auto reports = harness.reports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].component, "settings");
        EXPECT_EQ(reports[0].action, "set_consent_save_config");
        EXPECT_EQ(reports[1].action, "mark_consent_save");

        // The getters keep answering what the file holds.
        EXPECT_EQ(call_ok("get_issue_reporting_consent"), true);
        EXPECT_EQ(call_ok("has_seen_consent_prompt"), false);
    }

    TEST_F(ConsentCommandsTest, AnUnparsableFileReadsAsDefaultsAndIsReplacedByTheNextWrite)
    {
        fs::create_directories(harness.data_dir());
        ASSERT_TRUE(write_file(harness.settings_file(), "{ not json").has_value());
        EXPECT_EQ(call_ok("get_issue_reporting_consent"), false);
        EXPECT_EQ(call_ok("has_seen_consent_prompt"), false);
        EXPECT_EQ(call_ok("set_issue_reporting_consent", Json { { "enabled", true } }), true);
        const AppConfig after = harness.read_settings();
        EXPECT_TRUE(after.issue_reporting_opt_in);
        EXPECT_TRUE(after.issue_reporting_prompt_shown);
        EXPECT_EQ(after.web_port, 3001);
        EXPECT_TRUE(harness.reports().empty());
    }

} // namespace
} // namespace brx
