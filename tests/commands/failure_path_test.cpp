/*
 * Checks FailurePath<Settings>, built from Bindings that give a settings loader, a reporter and a
 * defaults factory. standard loads at once; if the load fails, it reports that failure with
 * default settings and yields the load error. at_failure loads nothing until the first report and
 * falls back to defaults then. quiet loads at once, reports nothing on construction, and uses
 * defaults when something is later reported. report() returns the error text it was given, and
 * later reports reuse the settings chosen first.
 */
#include "commands/failure_path.h"

#include <gtest/gtest.h>

namespace brx::commands {
namespace {

    // source tells a recorded report whether its settings came from the loader ("file") or from
    // the defaults factory.
    struct Settings {
        std::string source = "defaults";
    };

    struct Report {
        std::string settings_source, component, action, error;
        Json tags;
    };

    struct Fixture {
        // loads counts loader calls to show when each variant loads; a set load_error makes the
        // loader fail with that text.
        int loads = 0;
        std::optional<std::string> load_error;
        std::vector<Report> reports;

        // The lambdas follow the order of Bindings: loader, reporter, defaults. They capture this,
        // so the Fixture must outlive any path built from them.
        FailurePath<Settings>::Bindings bindings()
        {
            return {
                [this]() -> Result<Settings> {
                    ++loads;
                    if (load_error)
                        return fail(*load_error);
                    return Settings { "file" };
                },
                [this](const Settings& s, std::string_view c, std::string_view a,
                    std::string_view e, const Json& t) {
                    reports.push_back(
                        { s.source, std::string(c), std::string(a), std::string(e), t });
                },
                [] { return Settings { "defaults" }; },
            };
        }
    };

    TEST(FailurePathTest, StandardPathReportsLoadFailureWithDefaultsAndRejectsWithItsText)
    {
        Fixture f;
        f.load_error = "Permission denied (os error 13)";
        auto path
            = FailurePath<Settings>::standard(f.bindings(), "settings", "get_consent_load_config");
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), "Permission denied (os error 13)");
        ASSERT_EQ(f.reports.size(), 1u);
        EXPECT_EQ(f.reports[0].settings_source, "defaults");
        EXPECT_EQ(f.reports[0].component, "settings");
        EXPECT_EQ(f.reports[0].action, "get_consent_load_config");
        // With no tags given, the report carries an empty object.
        EXPECT_EQ(f.reports[0].tags, Json::object());
    }

    TEST(FailurePathTest, VariantsDifferInWhenSettingsLoadAndWhetherTheLoadIsReported)
    {
        struct Case {
            const char* name;
            bool load_fails;
            int loads_before_report;
            const char* reported_with;
        };
        // loads_before_report counts loads during construction: 1 for standard and quiet, 0 for
        // at_failure. When its deferred load fails, at_failure reports with defaults, and so does
        // quiet after a failed load.
        const Case cases[] = {
            { "standard", false, 1, "file" },
            { "at_failure", false, 0, "file" },
            { "at_failure", true, 0, "defaults" },
            { "quiet", false, 1, "file" },
            { "quiet", true, 1, "defaults" },
        };
        for (const auto& c : cases) {
            Fixture f;
            if (c.load_fails)
                f.load_error = "unreadable";
            std::string variant = c.name;
            // The standard case only uses a load that succeeds, so its Result can be dereferenced.
            auto path = variant == "standard"
                ? *FailurePath<Settings>::standard(f.bindings(), "audio_engine", "x_load")
                : variant == "at_failure" ? FailurePath<Settings>::at_failure(f.bindings())
                                          : FailurePath<Settings>::quiet(f.bindings());
            EXPECT_EQ(f.loads, c.loads_before_report) << variant;
            EXPECT_TRUE(f.reports.empty()) << variant;
            std::string text = path.report(
                "audio_engine", "play", "No native audio tracks are loaded", { { "k", "v" } });
            EXPECT_EQ(text, "No native audio tracks are loaded");
            ASSERT_EQ(f.reports.size(), 1u) << variant;
            EXPECT_EQ(f.reports[0].settings_source, c.reported_with) << variant;
            EXPECT_EQ(f.reports[0].action, "play");
            EXPECT_EQ(f.reports[0].tags, (Json { { "k", "v" } }));
            // A second report reuses the settings; nothing loads again.
            int loads = f.loads;
            // A report without tags, made only to confirm that no second load happens.
            path.report("audio_engine", "pause", "again");
            EXPECT_EQ(f.loads, loads) << variant;
        }
    }

} // namespace
} // namespace brx::commands
