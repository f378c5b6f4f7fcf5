/*
 * Tests the runtime payload update state: how it is saved to and loaded from the state file under
 * the home folder, and how a damaged file falls back to the default state. The tests also check
 * that an active version is reported only when its payload folder is bootable, and how a manifest
 * version is compared with the installed payload, including bundled payloads whose version comes
 * from their metadata file. `emit_step` is checked for the event name and payload it emits. Each
 * fixture test gets a fresh temporary home, and `make_bootable` lays out the files that these
 * tests treat as the least a bootable payload needs.
 */
#include "payload/update_state.h"

#include "core/fs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace brx::payload {
namespace {

// Lays out the least a payload directory needs to count as bootable.
void make_bootable(const std::filesystem::path& dir)
{
    // An `ASSERT` inside a void helper returns only from the helper, so a failure here is recorded
    // but the calling test carries on.
    ASSERT_TRUE(create_dir_all(dir / "workspace"));
    ASSERT_TRUE(write_file(dir / "workspace" / "package.json", "{}"));
    ASSERT_TRUE(create_dir_all(dir / "venv" / "bin"));
    ASSERT_TRUE(write_file(dir / "venv" / "bin" / "python", "#!/bin/sh\n"));
}

class UpdateStateTest : public ::testing::Test {
protected:
    AppConfig config() const
    {
        AppConfig c;
        c.vexmold_home = m_home.path();
        return c;
    }
    // A version's payload folder is runtime/payloads/<version> under the temporary home.
    std::filesystem::path payload(const std::string& v) const { return m_home / "runtime" / "payloads" / v; }
    test::TempDir m_home { "brx-update-state" };
};

TEST_F(UpdateStateTest, SavesThePrettyFormAndLoadsItBack)
{
    make_bootable(payload("1.0.0"));
    RuntimePayloadUpdateState state;
    state.configured = true;
    state.status = "up_to_date";
    state.detail = "Runtime payload is up to date";
    state.active_payload_version = "1.0.0";
    state.last_checked_unix_seconds = 1765000000;
    ASSERT_TRUE(save_update_state(m_home.path(), state));
    const auto text = *read_file(update_state_path(m_home.path()));
    // The saved form is pinned exactly: two-space indent, a fixed key order, and `null` for each
    // unset optional.
    EXPECT_EQ(text, "{\n  \"configured\": true,\n  \"status\": \"up_to_date\",\n  \"detail\": \"Runtime payload is up to "
                    "date\",\n  \"active_payload_version\": \"1.0.0\",\n  \"latest_payload_version\": null,\n  "
                    "\"last_checked_unix_seconds\": 1765000000,\n  \"last_error\": null\n}");
    const auto loaded = load_update_state(config());
    // Compact forms are compared so that the check covers every field without depending on layout.
    EXPECT_EQ(to_json_compact(loaded.to_json()), to_json_compact(state.to_json()));
}

TEST_F(UpdateStateTest, DamagedFilesReadAsTheDefaultState)
{
    make_bootable(payload("2.0.0"));
    // The marker file's surrounding whitespace is expected to be trimmed; the loaded state reports
    // "2.0.0" from this file and the bootable folder even though the state file itself is damaged.
    ASSERT_TRUE(write_file(m_home / "runtime" / "active-payload-version", " 2.0.0\n"));
    // A missing required member, a duplicated key, a wrong type, and non-JSON text must each load
    // as the default state.
    const char* damaged[] = {
        R"({"status":"error"})",                                // configured missing
        R"({"configured":true,"status":"error","status":"x"})", // duplicate key
        R"({"configured":"yes","status":"error"})",             // wrong type
        "not json",
    };
    for (const char* text : damaged) {
        ASSERT_TRUE(write_file(update_state_path(m_home.path()), text));
        const auto state = load_update_state(config());
        EXPECT_FALSE(state.configured) << text;
        EXPECT_EQ(state.status, "disabled") << text;
        EXPECT_EQ(state.active_payload_version, "2.0.0") << text;
    }
}

TEST_F(UpdateStateTest, ActiveVersionMustBeBootable)
{
    ASSERT_TRUE(create_dir_all(payload("3.0.0")));
    ASSERT_TRUE(write_file(update_state_path(m_home.path()),
        R"({"configured":true,"status":"updated","active_payload_version":"3.0.0"})"));
    // The folder exists but lacks the bootable layout, so no active version is reported; once
    // `make_bootable` runs, the same state file yields "3.0.0".
    EXPECT_EQ(load_update_state(config()).active_payload_version, std::nullopt);
    make_bootable(payload("3.0.0"));
    EXPECT_EQ(load_update_state(config()).active_payload_version, "3.0.0");
    // A version that would climb out of the payloads folder must not be accepted as ready.
    EXPECT_EQ(normalized_ready_payload_version(m_home.path(), std::string("../../..")), std::nullopt);
}

TEST_F(UpdateStateTest, ComparesManifestWithInstalledPayload)
{
    using Kind = InstalledPayloadComparison::Kind;
    // A bundled name is "bundled-" followed by 64 characters; its version is read from that
    // folder's metadata file and trimmed, so " 1.4.0 " counts as "1.4.0".
    const std::string bundled = "bundled-" + std::string(64, 'a');
    ASSERT_TRUE(create_dir_all(payload(bundled)));
    ASSERT_TRUE(write_file(payload(bundled) / "brivanta-payload-metadata.json", R"({"payload_version":" 1.4.0 "})"));
    struct Case {
        std::optional<std::string> installed;
        const char* manifest;
        Kind kind;
        const char* shown;
    };
    // Versions compare by number, not as text: "1.10.0" is newer than "1.9.0". A non-semver name
    // such as "nightly" counts as installed only on an exact match. Differing build metadata ("+b"
    // against "+a") is expected to report the manifest as older.
    const Case cases[] = {
        {std::nullopt, "1.0.0", Kind::NeedsInstall, ""},
        {" ", "1.0.0", Kind::NeedsInstall, ""},
        {" 1.0.0 ", "1.0.0", Kind::AlreadyInstalled, "1.0.0"},
        {"1.10.0", "1.9.0", Kind::OlderThanInstalled, "1.10.0"},
        {"1.9.0", "1.10.0", Kind::NeedsInstall, ""},
        {"nightly", "1.0.0", Kind::NeedsInstall, ""},
        {"nightly", "nightly", Kind::AlreadyInstalled, "nightly"},
        {bundled, "1.4.0", Kind::AlreadyInstalled, "1.4.0"},
        {bundled, "1.3.0", Kind::OlderThanInstalled, "1.4.0"},
        {"bundled-" + std::string(64, 'b'), "1.4.0", Kind::NeedsInstall, ""},
        {"1.0.0+b", "1.0.0+a", Kind::OlderThanInstalled, "1.0.0+b"},
    };
    for (const auto& c : cases) {
        const auto r = compare_manifest_to_installed_payload(m_home.path(), c.installed, c.manifest);
        EXPECT_EQ(r.kind, c.kind) << c.installed.value_or("<none>") << " vs " << c.manifest;
        // `installed_version` is checked only when an installed payload was recognised; for
        // `NeedsInstall` it is left unchecked.
        if (c.kind != Kind::NeedsInstall) {
            EXPECT_EQ(r.installed_version, c.shown);
        }
    }
}

TEST(EmitStep, WritesTheFourMembersInOrder)
{
    std::vector<std::pair<std::string, std::string>> seen;
    EventEmitter emitter = [&](std::string_view name, const Json& payload) {
        seen.emplace_back(std::string(name), to_json_compact(payload));
    };
    emit_step(&emitter, "runtime-update-stage", "active", "Updating runtime payload", std::nullopt);
    emit_step(&emitter, "s", "done", "L", "d");
    emit_step(nullptr, "s", "done", "L", "d");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "brivanta://startup-step");
    EXPECT_EQ(seen[0].second,
        R"({"detail":null,"label":"Updating runtime payload","status":"active","step":"runtime-update-stage"})");
    EXPECT_EQ(seen[1].second, R"({"detail":"d","label":"L","status":"done","step":"s"})");
}

} // namespace
} // namespace brx::payload
