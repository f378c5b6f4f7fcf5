// The update sections: the version sort key, the shell update table, the app update decision table
// and the runtime section's display version on real payload folders.
#include "diagnostics/update_diagnostics.h"
#include "payload/payload_pointer.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace brx::diagnostics {
namespace {

    namespace fs = std::filesystem;

    // Each case gives a text, whether it parses as a version, and the base kept in its key. Outer
    // spaces are trimmed and every trailing " (bundled)" suffix after a space is dropped, so
    // "0.2.23 (bundled) (bundled)" gives base "0.2.23". A suffix without the space, a leading "v"
    // or a two-part "0.2" leaves the text unparsed, with its base unchanged.
    TEST(VersionSortKey, Table)
    {
        struct Case {
            const char* text;
            bool parsed;
            const char* base;
        };
        const Case cases[] = {
            { " 0.2.23 ", true, "0.2.23" },
            { "0.2.23 (bundled) (bundled)", true, "0.2.23" },
            { "0.2.23(bundled)", false, "0.2.23(bundled)" },
            { "v0.2.23", false, "v0.2.23" },
            { "0.2", false, "0.2" },
            { "word", false, "word" },
            { "1.0.0-rc.1+b.2", true, "1.0.0-rc.1+b.2" },
        };
        for (const auto& c : cases) {
            auto key = version_sort_key(c.text);
            EXPECT_EQ(key.parsed, c.parsed) << c.text;
            EXPECT_EQ(key.base, c.base) << c.text;
        }
        // Ordered ascending: unparsable texts by their bytes, then versions by precedence.
        const char* ascending[] = { "0.2", "abc", "word", "0.2.9", "0.2.23-rc.1", "0.2.23",
            "0.2.23+build", "0.2.24", "1.0.0" };
        // Each neighbouring pair must compare strictly less, so the chain fixes one order over
        // these texts. Every unparsed text sorts before any parsed version, a pre-release comes
        // before its release, and "0.2.23+build" sorts after "0.2.23" instead of tying with it.
        for (std::size_t i = 1; i < std::size(ascending); ++i)
            EXPECT_LT(version_sort_key(ascending[i - 1]), version_sort_key(ascending[i]))
                << ascending[i - 1] << " < " << ascending[i];
        // The bundled suffix is dropped before comparison, so these keys compare equal; the app
        // table's tie row depends on this.
        EXPECT_EQ(version_sort_key("0.2.30 (bundled)"), version_sort_key("0.2.30"));
    }

    // Builds a config whose startup recovery holds only the pending and last auto-attempted shell
    // update versions; every other field keeps its default.
    AppConfig with_recovery(
        std::optional<std::string> pending, std::optional<std::string> attempted)
    {
        AppConfig config;
        config.startup_recovery.pending_shell_update_version = std::move(pending);
        config.startup_recovery.last_auto_attempted_shell_update_version = std::move(attempted);
        return config;
    }

    TEST(ShellUpdateDiagnostics, Table)
    {
        // With no pending version the status is idle whatever was last attempted. The dump fixes
        // the JSON key order and shows that an absent pending version and detail are written as
        // null; current_version is not set through the config.
        auto idle = collect_shell_update_diagnostics(with_recovery(std::nullopt, "0.2.24"));
        EXPECT_EQ(idle.to_json().dump(),
            R"({"status":"idle","current_version":"0.2.23","pending_version":null,"detail":null})");
        // Blocked when the pending version equals the one already auto-attempted on startup.
        auto blocked = collect_shell_update_diagnostics(with_recovery("0.2.24", "0.2.24"));
        EXPECT_EQ(blocked.status, "blocked");
        EXPECT_EQ(blocked.detail,
            "Downloaded shell update 0.2.24 was already auto-attempted on startup. Retry startup "
            "recovery from Diagnostics to try it again, or install a fresh shell from the download "
            "page.");
        // The attempted text "0.2.24 " with its trailing space does not match the pending
        // "0.2.24", so the update counts as not yet tried and is ready.
        auto ready = collect_shell_update_diagnostics(with_recovery("0.2.24", "0.2.24 "));
        EXPECT_EQ(ready.status, "ready");
        EXPECT_EQ(ready.detail, "Shell update 0.2.24 is downloaded and ready for the next restart.");
    }

    TEST(AppUpdateDiagnostics, DecisionTable)
    {
        // The first five fields feed one shell and one runtime diagnostic; the last three are the
        // expected target version, status and detail.
        struct Case {
            const char* name;
            const char* shell_status;
            std::optional<std::string> pending;
            const char* runtime_status;
            std::optional<std::string> latest;
            std::optional<std::string> target;
            const char* status;
            const char* detail;
        };
        // A pending shell older than the running 0.2.23 gives no target. A downloaded runtime
        // 0.2.25 beats a shell 0.2.24, and when both sort equal ("0.2.30" and "0.2.30 (bundled)")
        // the shell's text becomes the target. Texts that do not parse as versions never become
        // targets, and a ready runtime overrides a blocked shell.
        const Case cases[] = {
            { "ready shell", "ready", "0.2.24", "up_to_date", std::nullopt, "0.2.24", "ready",
                "Version 0.2.24 is ready. Restart to apply." },
            { "older shell", "ready", "0.2.22", "up_to_date", std::nullopt, std::nullopt,
                "up_to_date", "Version 0.2.23 is up to date." },
            { "newer runtime wins", "ready", "0.2.24", "updated", "0.2.25", "0.2.25", "ready",
                "Version 0.2.25 is ready. Restart to apply." },
            { "tie goes to shell", "ready", "0.2.30", "updated", "0.2.30 (bundled)", "0.2.30",
                "ready", "Version 0.2.30 is ready. Restart to apply." },
            { "trimmed target", "idle", std::nullopt, "updated", " 0.3.0 ", "0.3.0", "ready",
                "Version 0.3.0 is ready. Restart to apply." },
            { "not semver", "ready", "0.2", "updated", "word", std::nullopt, "up_to_date",
                "Version 0.2.23 is up to date." },
            { "downloading unnamed", "idle", std::nullopt, "in_progress", std::nullopt,
                std::nullopt, "downloading",
                "Version the latest version is downloading in the background." },
            { "downloading named", "blocked", "0.2.24", "in_progress", "0.2.26", std::nullopt,
                "downloading", "Version 0.2.26 is downloading in the background." },
            { "blocked", "blocked", "0.2.24", "up_to_date", std::nullopt, std::nullopt,
                "attention_needed",
                "A repair update was already tried once. Retry startup recovery to try again." },
            { "blocked but runtime ready", "blocked", "0.2.24", "updated", "0.2.25", "0.2.25",
                "ready", "Version 0.2.25 is ready. Restart to apply." },
            { "disabled", "idle", std::nullopt, "disabled", std::nullopt, std::nullopt,
                "attention_needed", "Automatic updates are unavailable on this build." },
            { "error", "idle", std::nullopt, "error", std::nullopt, std::nullopt,
                "attention_needed",
                "We could not complete the update. The app will keep using 0.2.23." },
        };
        for (const auto& c : cases) {
            ShellUpdateDiagnostic shell;
            shell.status = c.shell_status;
            shell.pending_version = c.pending;
            RuntimeUpdateDiagnostic runtime;
            runtime.status = c.runtime_status;
            runtime.latest_payload_version = c.latest;
            // The last-checked time and the display version are fixed so that every row can check
            // they pass through unchanged.
            runtime.last_checked_unix_seconds = 77;
            runtime.active_payload_display_version = "0.2.20 (bundled)";
            runtime.manifest_source = "BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL";
            // Both leading flags are false, so no row may offer a retry of startup recovery.
            auto app = collect_app_update_diagnostics(false, false, runtime, shell);
            EXPECT_EQ(app.target_version, c.target) << c.name;
            EXPECT_EQ(app.status, c.status) << c.name;
            EXPECT_EQ(app.detail, c.detail) << c.name;
            // A restart is required exactly when a target version was chosen.
            EXPECT_EQ(app.restart_required, c.target.has_value()) << c.name;
            EXPECT_EQ(app.last_checked_unix_seconds, 77u) << c.name;
            // The downloaded shell version is reported whenever the shell is ready, even when the
            // runtime's version wins the target. Likewise, the runtime's latest version is
            // reported only when its status is updated.
            EXPECT_EQ(app.technical_details.downloaded_shell_version,
                std::string(c.shell_status) == "ready" ? c.pending : std::nullopt)
                << c.name;
            EXPECT_EQ(app.technical_details.downloaded_runtime_version,
                std::string(c.runtime_status) == "updated" ? c.latest : std::nullopt)
                << c.name;
            // The running version is the runtime's display text, suffix included.
            EXPECT_EQ(app.technical_details.running_runtime_version, "0.2.20 (bundled)");
            EXPECT_FALSE(app.retry_startup_recovery_available);
        }
        // With default diagnostics, either leading flag alone makes the retry available.
        ShellUpdateDiagnostic shell;
        RuntimeUpdateDiagnostic runtime;
        EXPECT_TRUE(collect_app_update_diagnostics(true, false, runtime, shell)
                        .retry_startup_recovery_available);
        EXPECT_TRUE(collect_app_update_diagnostics(false, true, runtime, shell)
                        .retry_startup_recovery_available);
    }

    // A bootable payload folder, as the update state's active version requires.
    void make_bootable_payload(const test::TempDir& home, const std::string& version)
    {
        // Lays out the version folder under runtime/payloads with a workspace package file, a venv
        // config and a bin/python symlink, then records that version as active.
        const fs::path dir = home / "runtime" / "payloads" / version;
        home.write(dir / "workspace" / "package.json", "{}");
        home.write(dir / "venv" / "pyvenv.cfg", "home = /usr/bin\nversion_info = 3.11.2\n");
        fs::create_directories(dir / "venv" / "bin");
        fs::create_symlink("/usr/bin/python3", dir / "venv" / "bin" / "python");
        // Fails the test if the folder is not accepted as the active payload; being inside a
        // helper, the assertion returns only from the helper.
        ASSERT_TRUE(payload::set_active_payload_version(home.path(), version));
    }

    TEST(RuntimeUpdateDiagnostics, DisplayVersionOfTheActivePayload)
    {
        // The manifest URL is set with surrounding spaces, and the collected manifest_url must
        // come out trimmed.
        test::ScopedEnv url { "BRIVANTA_RUNTIME_UPDATE_MANIFEST_URL", " https://u.test/m.json " };
        // A bundled payload's folder name is "bundled-" followed by 64 characters.
        const std::string bundled = "bundled-" + std::string(64, 'a');
        struct Case {
            std::string version;
            std::optional<std::string> metadata;
            std::optional<std::string> display;
        };
        // For a bundled folder the display version is the metadata's payload_version plus "
        // (bundled)", kept untrimmed as the " 0.2.21" row shows. It falls back to "0.2.23
        // (bundled)" when the file is absent, the value is blank or the key is repeated. A named
        // folder such as "0.2.25" is shown as is, and its metadata is ignored.
        const Case cases[] = {
            { bundled, R"({"payload_version":"0.2.20","other":1})", "0.2.20 (bundled)" },
            { bundled, std::nullopt, "0.2.23 (bundled)" },
            { bundled, R"({"payload_version":"   "})", "0.2.23 (bundled)" },
            { bundled, R"({"payload_version":"1.0.0","payload_version":"2.0.0"})",
                "0.2.23 (bundled)" },
            { bundled, R"({"payload_version":" 0.2.21"})", " 0.2.21 (bundled)" },
            { "0.2.25", R"({"payload_version":"9.9.9"})", "0.2.25" },
        };
        for (const auto& c : cases) {
            test::TempDir home { "brx-diag-update" };
            make_bootable_payload(home, c.version);
            // The metadata file goes into the same version folder as the bootable parts.
            if (c.metadata)
                home.write(fs::path("runtime") / "payloads" / c.version
                        / "brivanta-payload-metadata.json",
                    *c.metadata);
            AppConfig config;
            config.vexmold_home = home.path();
            auto runtime = collect_runtime_update_diagnostics(config);
            EXPECT_EQ(runtime.active_payload_display_version, c.display) << c.version;
            EXPECT_EQ(runtime.active_payload_version, c.version);
            // Only the full manifest URL variable is set here, so no base URL is reported and the
            // source names that variable.
            EXPECT_EQ(runtime.manifest_url, "https://u.test/m.json");
            EXPECT_EQ(runtime.manifest_base_url, std::nullopt);
            EXPECT_EQ(runtime.manifest_source, "BRIVANTA_RUNTIME_UPDATE_MANIFEST_URL");
            // With this setup the runtime updater is reported as disabled.
            EXPECT_EQ(runtime.status, "disabled");
        }
        // A home with no payload folders has no active payload, so both version fields are absent.
        test::TempDir empty { "brx-diag-update" };
        AppConfig config;
        config.vexmold_home = empty.path();
        auto none = collect_runtime_update_diagnostics(config);
        EXPECT_EQ(none.active_payload_version, std::nullopt);
        EXPECT_EQ(none.active_payload_display_version, std::nullopt);
    }

} // namespace
} // namespace brx::diagnostics
