/*
 * Checks the shell's access rules against the declared application commands. The permission
 * manifest is derived from the declared names, and the main window's access list is derived from
 * the granted names. The tests check the counts, the shape and the decisions of the list,
 * including precedence of denials. The dispatcher's command table must match the declared set
 * exactly. Further tests pin the opener's URL scope, glob matching and the application context
 * values. They also check that the context is built on a thread with at least 8 MiB of stack,
 * where a panic ends the process with status 101.
 */
#include "commands/dispatcher.h"
#include "core/panic.h"
#include "shell/access.h"
#include "shell/app_context.h"

#include <gtest/gtest.h>
#include <set>

namespace brx::shell {
namespace {

    // Each declared command gets exactly one allow and one deny permission, so 52 names give 52 ×
    // 2 = 104 entries.
    TEST(PermissionManifestTest, TwoPermissionsPerCommandAndNothingElse)
    {
        auto names = application_command_names();
        EXPECT_EQ(names.size(), 52u);
        // Building a set drops duplicates, so an equal size proves the 52 names are distinct.
        EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 52u);

        auto manifest = application_permission_manifest();
        EXPECT_EQ(manifest.size(), 104u);
        for (auto name : names) {
            // at throws if the key is absent, so a command without its slug-based permission fails
            // the test.
            const auto& allow = manifest.at("allow-" + command_slug(name));
            const auto& deny = manifest.at("deny-" + command_slug(name));
            // Each permission names only its own command, on one side, and leaves the other side
            // empty.
            EXPECT_EQ(allow.allowed_commands, std::vector<std::string> { std::string(name) });
            EXPECT_TRUE(allow.denied_commands.empty());
            EXPECT_EQ(deny.denied_commands, std::vector<std::string> { std::string(name) });
            EXPECT_TRUE(deny.allowed_commands.empty());
        }
        // Every map key must equal the identifier stored inside its permission, so looking up by
        // key and by identifier agree.
        for (const auto& [key, permission] : manifest)
            EXPECT_EQ(key, permission.identifier);
    }

    TEST(PermissionManifestTest, SlugReplacesEveryUnderscoreAndNothingElse)
    {
        struct Case {
            const char* name;
            const char* slug;
        };
        // Each underscore becomes a hyphen and every other character, case included, stays as it
        // is.
        const Case cases[] = {
            { "get_startup_info", "get-startup-info" },
            { "audio_set_output_device", "audio-set-output-device" },
            { "check_migration", "check-migration" },
            { "restart_app", "restart-app" },
            { "is_ableton_running", "is-ableton-running" },
        };
        for (const auto& c : cases)
            EXPECT_EQ(command_slug(c.name), c.slug);
    }

    TEST(MainWindowAccessTest, KeysAndEntries)
    {
        auto list = main_window_access_list();
        // The 157 allowed keys are the 51 granted application commands counted below plus the 106
        // granted framework commands: 51 + 106 = 157.
        EXPECT_EQ(list.allowed.size(), 157u);
        EXPECT_EQ(granted_framework_commands().size(), 106u);
        EXPECT_TRUE(list.denied.empty());
        // Every key carries exactly one grant: local context, window pattern main, and no webview
        // pattern.
        for (const auto& [key, grants] : list.allowed) {
            ASSERT_EQ(grants.size(), 1u) << key;
            EXPECT_EQ(grants[0].context, ExecutionContext::Local);
            EXPECT_EQ(grants[0].window_patterns, std::vector<std::string> { "main" });
            EXPECT_TRUE(grants[0].webview_patterns.empty());
        }
        // One of the 52 declared commands is declared but not granted, so only 51 of them appear
        // as keys.
        int application = 0;
        for (auto name : application_command_names())
            application += list.allowed.count(std::string(name)) ? 1 : 0;
        EXPECT_EQ(application, 51);
    }

    TEST(MainWindowAccessTest, Decisions)
    {
        auto list = main_window_access_list();
        struct Case {
            const char* key;
            const char* window;
            CallOrigin origin;
            AccessDecision expected;
        };
        using enum AccessDecision;
        const Case cases[] = {
            { "start_services", "main", CallOrigin::AppTopLevel, Allowed },
            { "get_diagnostics", "main", CallOrigin::AppTopLevel, Allowed },
            { "check_migration", "main", CallOrigin::AppTopLevel, Allowed },
            { "plugin:updater|check", "main", CallOrigin::AppTopLevel, Allowed },
            { "plugin:event|listen", "main", CallOrigin::AppTopLevel, Allowed },
            { "plugin:window|set_resizable", "main", CallOrigin::AppTopLevel, Allowed },
            { "plugin:window|set_min_size", "main", CallOrigin::AppTopLevel, Allowed },
            { "plugin:window|set_size", "main", CallOrigin::AppTopLevel, Allowed },
            { "plugin:window|center", "main", CallOrigin::AppTopLevel, Allowed },
            { "plugin:window|maximize", "main", CallOrigin::AppTopLevel, Allowed },
            // Declared and handled, but not granted.
            { "audio_recover_output", "main", CallOrigin::AppTopLevel, Refused },
            // Unknown names and window operations outside the sizing set.
            { "audio_play_all", "main", CallOrigin::AppTopLevel, Refused },
            { "Start_services", "main", CallOrigin::AppTopLevel, Refused },
            { "plugin:window|set_title", "main", CallOrigin::AppTopLevel, Refused },
            { "plugin:window|hide", "main", CallOrigin::AppTopLevel, Refused },
            { "plugin:window|close", "main", CallOrigin::AppTopLevel, Refused },
            { "plugin:window|set_fullscreen", "main", CallOrigin::AppTopLevel, Refused },
            // A granted command from anything but the app's top-level page, or from another window.
            { "start_services", "main", CallOrigin::Remote, Refused },
            { "plugin:event|emit", "main", CallOrigin::Remote, Refused },
            { "start_services", "other", CallOrigin::AppTopLevel, Refused },
            { "start_services", "main2", CallOrigin::AppTopLevel, Refused },
        };
        // The case's window label is passed for both label arguments, so each case describes one
        // window whose webview carries the same label.
        for (const auto& c : cases)
            EXPECT_EQ(list.check(c.key, c.window, c.window, c.origin), c.expected)
                << c.key << " " << c.window;
    }

    TEST(MainWindowAccessTest, DeniedEntriesWinOverAllowedOnes)
    {
        auto list = main_window_access_list();
        // The added denial's pattern ma* matches main, so the Refused result shows that a matching
        // denial overrides the existing allow.
        list.denied["start_services"].push_back({ ExecutionContext::Local, { "ma*" }, {} });
        EXPECT_EQ(list.check("start_services", "main", "main", CallOrigin::AppTopLevel),
            AccessDecision::Refused);
        // Denials are keyed by command, so a command with no denial of its own is still allowed.
        EXPECT_EQ(list.check("get_web_url", "main", "main", CallOrigin::AppTopLevel),
            AccessDecision::Allowed);
    }

    TEST(OpenerScopeTest, SchemesOfTheScopeOnly)
    {
        struct Case {
            const char* url;
            bool allowed;
        };
        // Only https, http, mailto and tel addresses pass. Other schemes are refused, and so are
        // an https address with a single slash and the empty string.
        const Case cases[] = {
            { "https://docs.example.com/", true },
            { "http://127.0.0.1:3001", true },
            { "mailto:support@example.com", true },
            { "tel:+4930123", true },
            { "file:///etc/passwd", false },
            { "javascript:alert(1)", false },
            { "ftp://example.com", false },
            { "brx://app/index.html", false },
            { "https:/missing-slash", false },
            { "", false },
        };
        for (const auto& c : cases)
            EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
    }

    // The dispatcher handles only declared commands; a handled name without an allow permission
    // could never be called, and a declared name the dispatcher lacks is refused as unknown until
    // it lands.
    TEST(PermissionManifestTest, EveryHandledCommandIsDeclared)
    {
        auto names = application_command_names();
        std::set<std::string_view> declared(names.begin(), names.end());
        // Every name the table handles must be declared; the test below also checks the converse
        // direction.
        auto table = commands::build_command_table();
        for (const auto& name : table.names())
            EXPECT_TRUE(declared.count(name)) << name << " is handled but has no permission";
        EXPECT_TRUE(table.contains("check_migration"));
    }

    // The page may call exactly what the dispatcher handles: the 52 declared commands, each with
    // its handler. A failure names every command missing on either side.
    TEST(PermissionManifestTest, HandledCommandsAreExactlyTheDeclared)
    {
        auto names = application_command_names();
        EXPECT_EQ(names.size(), 52u);
        const std::set<std::string> declared(names.begin(), names.end());
        const auto table_names = commands::build_command_table().names();
        const std::set<std::string> handled(table_names.begin(), table_names.end());
        // Mismatches are gathered into space-separated lists instead of failing per name, so one
        // failure message names every difference on both sides.
        std::string missing;
        for (const auto& name : declared) {
            if (!handled.count(name))
                missing += " " + name;
        }
        std::string undeclared;
        for (const auto& name : handled) {
            if (!declared.count(name))
                undeclared += " " + name;
        }
        EXPECT_EQ(missing, "") << "declared but not handled:" << missing;
        EXPECT_EQ(undeclared, "") << "handled but not declared:" << undeclared;
    }

    TEST(GlobTest, StarAndQuestionMark)
    {
        EXPECT_TRUE(glob_match("main", "main"));
        // Matching is anchored at both ends, so a pattern without a wildcard must equal the whole
        // text.
        EXPECT_FALSE(glob_match("main", "mainx"));
        EXPECT_TRUE(glob_match("ma*", "main"));
        EXPECT_TRUE(glob_match("m?in", "main"));
        EXPECT_TRUE(glob_match("*", ""));
        // The pattern must end where the text ends, so the trailing d in acbd makes the match fail
        // even though a*b matches acb.
        EXPECT_FALSE(glob_match("a*b", "acbd"));
    }

    TEST(AppContextTest, WindowIdentityAndUpdaterSettings)
    {
        auto context = app_context();
        EXPECT_EQ(context.product_name, "Brivantix");
        EXPECT_EQ(context.version, "0.2.23");
        EXPECT_EQ(context.identifier, "com.brivanta.desktop");
        EXPECT_EQ(context.window.label, "main");
        EXPECT_EQ(context.window.title, "BRIVANTIX");
        EXPECT_EQ(context.window.width, 1440);
        EXPECT_EQ(context.window.height, 900);
        EXPECT_EQ(context.window.min_width, 800);
        EXPECT_EQ(context.window.min_height, 600);
        EXPECT_TRUE(context.window.centered);
        // updater_settings is indexed like JSON, and exactly one endpoint is expected.
        ASSERT_EQ(context.updater_settings["endpoints"].size(), 1u);
        std::string feed = context.updater_settings["endpoints"][0];
        EXPECT_TRUE(feed.starts_with("https://"));
        // The feed address keeps the {{target}} and {{arch}} placeholders unresolved in its file
        // name.
        EXPECT_TRUE(feed.ends_with("/shell-updates/stable/{{target}}-{{arch}}.json"));
        // Only the length of the public key string is pinned, not its content.
        EXPECT_EQ(context.updater_settings["pubkey"].get<std::string>().size(), 152u);
    }

} // namespace
} // namespace brx::shell

#include <pthread.h>

namespace brx::shell {
namespace {

    // Written by measuring_builder on whatever thread runs the builder, and read by the test after
    // build_app_context_on_large_stack has returned.
    std::size_t g_builder_stack_size = 0;

    // Records the stack size of the calling thread, then builds the usual context so that the
    // result can be checked too.
    AppContext measuring_builder()
    {
        pthread_attr_t attributes;
        // pthread_getattr_np reports the attributes of the running thread, including its actual
        // stack size; the attribute object is destroyed once the size is read.
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &g_builder_stack_size);
        pthread_attr_destroy(&attributes);
        return app_context();
    }

    // A builder whose only action is a panic, used to show what a panic inside the builder thread
    // does to the process.
    AppContext panicking_builder()
    {
        panic("a broken constant");
    }

    TEST(AppContextThreadTest, BuildsOnAnEightMebibyteStack)
    {
        auto context = build_app_context_on_large_stack(measuring_builder);
        // 8 × 1024 × 1024 = 8,388,608 bytes. GE lets the thread's stack be larger than that
        // minimum.
        EXPECT_GE(g_builder_stack_size, 8u * 1024 * 1024);
        EXPECT_EQ(context.window.title, "BRIVANTIX");
    }

    TEST(AppContextThreadTest, APanicWhileBuildingEndsTheProcessWithStatus101)
    {
        // The threadsafe death-test style re-executes the test binary for the child instead of
        // only forking, which suits code that starts threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The whole process must exit with code 101 and print text matching the given message;
        // ending only the builder thread would fail the test.
        EXPECT_EXIT(build_app_context_on_large_stack(panicking_builder),
            ::testing::ExitedWithCode(101), "application context panicked during its creation");
    }

} // namespace
} // namespace brx::shell
