#include "config/app_config.h"

#include "core/fs.h"
#include "support/child_call.h"
#include "support/non_regular_files.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brx {
namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/brx-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        ::chmod(m_dir.c_str(), 0700);
        fs::remove_all(m_dir);
    }
    fs::path home() const { return m_dir / "home" / "nested"; }
    fs::path file() const { return home() / "desktop-config.json"; }
    fs::path m_dir;
};

constexpr const char* kDefaultsText = R"({
  "vexmold_home": "/data/home",
  "analysis_port": 8781,
  "control_plane_port": 8782,
  "web_port": 3001,
  "analysis_host": "127.0.0.1",
  "control_plane_host": "127.0.0.1",
  "web_host": "127.0.0.1",
  "first_run_complete": false,
  "issue_reporting_opt_in": false,
  "issue_reporting_prompt_shown": false,
  "startup_recovery": {
    "pending_shell_update_version": null,
    "last_auto_attempted_shell_update_version": null,
    "last_auto_attempted_payload_version": null
  },
  "audio_output_device_name": null
})";

TEST_F(ConfigTest, SavesTheDefaultsInTheExactPrettyForm)
{
    AppConfig config;
    config.vexmold_home = "/data/home";
    EXPECT_EQ(config.to_pretty_json(), kDefaultsText);
}

TEST_F(ConfigTest, CreatesDirectoryAndFileWhenMissing)
{
    auto config = load_or_create_from(home());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->vexmold_home, home());
    EXPECT_EQ(config->web_port, 3001);
    const auto text = read_file(file());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->back(), '}');
    EXPECT_EQ(parse_app_config(*text)->vexmold_home, home());
}

TEST_F(ConfigTest, ReaderRules)
{
    const std::string base = R"("vexmold_home":"/elsewhere","analysis_port":1,"control_plane_port":2,"web_port":3,)"
                             R"("analysis_host":"a","control_plane_host":"c","web_host":"w","first_run_complete":true)";
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {"required keys only", "{" + base + "}", true},
        {"unknown keys at every level", "{" + base + R"(,"x":1,"startup_recovery":{"y":[1]}})", true},
        {"device name null", "{" + base + R"(,"audio_output_device_name":null})", true},
        {"recovery members missing or null", "{" + base + R"(,"startup_recovery":{"pending_shell_update_version":null}})", true},
        {"white space around", " \n{" + base + "}\n ", true},
        {"missing web_port", R"({"vexmold_home":"/x","analysis_port":1,"control_plane_port":2,"analysis_host":"a",)"
                             R"("control_plane_host":"c","web_host":"w","first_run_complete":true})", false},
        {"port out of range", "{" + base + R"(,"analysis_port":70000})", false},
        {"negative port", "{" + base + R"(,"web_port":-1})", false},
        {"fractional port", "{" + base + R"(,"web_port":1.5})", false},
        {"key twice", "{" + base + R"(,"web_port":3})", false},
        {"key twice nested", "{" + base + R"(,"startup_recovery":{"a":1,"a":2}})", false},
        {"text after object", "{" + base + "} {}", false},
        {"wrong type", "{" + base + R"(,"issue_reporting_opt_in":"yes"})", false},
        {"recovery not an object", "{" + base + R"(,"startup_recovery":[]})", false},
        {"recovery member wrong type", "{" + base + R"(,"startup_recovery":{"pending_shell_update_version":1}})", false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_app_config(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.name << (parsed ? "" : ": " + parsed.error());
    }
}

TEST_F(ConfigTest, LoadAlwaysUsesTheGivenHomeAndLeavesUnparsableFilesAlone)
{
    ASSERT_TRUE(create_dir_all(home()));
    std::string text = kDefaultsText;
    text.replace(text.find("\"web_port\": 3001"), 16, "\"web_port\": 4000");
    ASSERT_TRUE(write_file(file(), text));
    auto config = load_or_create_from(home());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->vexmold_home, home());
    EXPECT_EQ(config->web_port, 4000);

    const std::string broken = R"({"analysis_port": 70000})";
    ASSERT_TRUE(write_file(file(), broken));
    config = load_or_create_from(home());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->web_port, 3001);
    EXPECT_EQ(*read_file(file()), broken); // not rewritten by a load
}

TEST_F(ConfigTest, SaveKeepsAnUnparsableFileBeside)
{
    ASSERT_TRUE(create_dir_all(home()));
    const std::string broken = R"({"issue_reporting_opt_in": true, "web_port": "oops"})";
    ASSERT_TRUE(write_file(file(), broken));
    auto config = load_or_create_from(home());
    ASSERT_TRUE(config);
    config->first_run_complete = true;
    ASSERT_TRUE(save(*config));
    EXPECT_EQ(*read_file(fs::path(file()).concat(".invalid")), broken);
    EXPECT_TRUE(parse_app_config(*read_file(file()))->first_run_complete);
    EXPECT_FALSE(fs::exists(fs::path(file()).concat(".tmp")));
}

TEST_F(ConfigTest, ErrorsOtherThanMissingAreAnsweredNotOverwritten)
{
    // Invalid UTF-8 and a directory in the file's place are errors.
    ASSERT_TRUE(create_dir_all(home()));
    ASSERT_TRUE(write_file(file(), "{\"vexmold_home\":\"\xFF\"}"));
    EXPECT_FALSE(load_or_create_from(home()));
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_FALSE(load_or_create_from(home()));
    fs::remove(file());

    // A data directory that cannot be searched: the metadata query fails with EACCES, and the file
    // inside must not be replaced by the defaults.
    if (::geteuid() != 0) {
        ASSERT_TRUE(write_file(file(), kDefaultsText));
        ::chmod(home().c_str(), 0);
        EXPECT_FALSE(load_or_create_from(home()));
        ::chmod(home().c_str(), 0700);
        EXPECT_EQ(*read_file(file()), kDefaultsText);
    }
}

// The settings file and the active payload pointer are read on every audio event and by the
// diagnostics collector: a FIFO, a terminal or a device in their place is refused at once, and a
// file far larger than either can be is not read in.
TEST_F(ConfigTest, ReadsOnlyBoundedRegularFilesWithoutWaiting)
{
    AppConfig config;
    config.vexmold_home = home();
    const auto pointer = home() / "runtime" / "active-payload-version";
    ASSERT_TRUE(create_dir_all(runtime_payloads_dir(config)));
    test::SpecialFiles special(m_dir);
    for (const auto& special_file : special.all()) {
        SCOPED_TRACE(special_file.name);
        fs::remove(file());
        fs::remove(pointer);
        fs::create_symlink(special_file.path, file());
        fs::create_symlink(special_file.path, pointer);
        Result<AppConfig> loaded = AppConfig();
        EXPECT_TRUE(test::returns_without_waiting(
            [&] { loaded = load_or_create_from(home()); }, special_file.release));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "Not a regular file: " + path_text(file()));
        std::optional<std::string> version = "unset";
        EXPECT_TRUE(test::returns_without_waiting(
            [&] { version = active_payload_version(config); }, special_file.release));
        EXPECT_EQ(version, std::nullopt);
    }
    fs::remove(file());
    fs::remove(pointer);
    ASSERT_TRUE(write_file(file(), std::string(kConfigFileMaxBytes + 1, ' ')));
    EXPECT_EQ(load_or_create_from(home()).error(),
        path_text(file()) + " is larger than " + std::to_string(kConfigFileMaxBytes) + " bytes");
    ASSERT_TRUE(write_file(pointer, "1.2.3" + std::string(kActivePayloadVersionMaxBytes, ' ')));
    EXPECT_EQ(active_payload_version(config), std::nullopt);
}

// A relative home (HOME=foo, or a "~" that a unit file left unexpanded) and the last fallback
// give a data directory that is absolute, named against the directory the shell started in: a
// service started in its own working directory must find its programs below it.
TEST_F(ConfigTest, TheDataDirectoryIsAbsoluteWhateverHomeSays)
{
    const fs::path start = fs::canonical(m_dir);
    const fs::path id = "com.brivanta.desktop";
    struct Case {
        const char* name;
        std::optional<std::string> home;
        bool known_user; // false: the password database has no entry for the user
        fs::path expected;
    };
    const Case cases[] = {
        { "relative home", "foo", true, start / "foo" / ".local" / "share" / id },
        { "unexpanded tilde", "~/data", true, start / "~/data" / ".local" / "share" / id },
        { "absolute home", "/srv/user", true, "/srv/user/.local/share" / id },
        { "no home and no user entry", std::nullopt, false, start / ".brivanta-desktop" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.known_user && ::geteuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": needs root to take an unknown user id\n";
            continue;
        }
        const std::string answered = test::call_in_child([&] {
            if (::chdir(start.c_str()) != 0)
                return std::string("cannot enter the start directory");
            ::unsetenv("XDG_DATA_HOME");
            if (c.home)
                ::setenv("HOME", c.home->c_str(), 1);
            else
                ::unsetenv("HOME");
            // A user id no password database lists.
            if (!c.known_user && ::setuid(2147480000) != 0)
                return std::string("cannot take an unknown user id");
            const fs::path home = default_vexmold_home();
            // Changing directory later moves nothing.
            if (::chdir("/") != 0)
                return std::string("cannot leave the start directory");
            return home.string() + (home == default_vexmold_home() ? "" : " (moved)");
        });
        EXPECT_EQ(answered, c.expected.string());
    }
}

TEST_F(ConfigTest, ConcurrentUpdatesNeverLoseAChange)
{
    ASSERT_TRUE(load_or_create_from(home()));
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                auto r = update_config(home(), [&](AppConfig& c) -> Result<bool> {
                    // Each thread owns one bit of the port; a lost update would lose a bit.
                    if (i == 19)
                        c.analysis_port = static_cast<std::uint16_t>(c.analysis_port | (1u << t));
                    c.issue_reporting_prompt_shown = !c.issue_reporting_prompt_shown;
                    return true;
                });
                ASSERT_TRUE(r) << r.error();
                // A concurrent plain load never sees a torn file.
                auto loaded = load_or_create_from(home());
                ASSERT_TRUE(loaded);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    auto final_config = load_or_create_from(home());
    ASSERT_TRUE(final_config);
    EXPECT_EQ(final_config->analysis_port, 8781 | 0xFF);
    EXPECT_EQ(final_config->issue_reporting_prompt_shown, false); // 160 toggles
}

TEST_F(ConfigTest, ActivePayloadPointer)
{
    AppConfig config;
    config.vexmold_home = home();
    ASSERT_TRUE(create_dir_all(runtime_payloads_dir(config) / "1.2.3"));
    const auto pointer = home() / "runtime" / "active-payload-version";
    struct Case {
        const char* text;
        std::optional<std::string> version;
        fs::path runtime;
    };
    const Case cases[] = {
        {" 1.2.3\n", "1.2.3", runtime_payloads_dir(config) / "1.2.3"},
        {" \n\t", std::nullopt, home() / "runtime"},
        {"9.9.9", "9.9.9", home() / "runtime"}, // names a payload that is not there
        {"../../etc", std::nullopt, home() / "runtime"},
        {"/etc", std::nullopt, home() / "runtime"},
        {"..", std::nullopt, home() / "runtime"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file(pointer, c.text));
        EXPECT_EQ(active_payload_version(config), c.version) << c.text;
        EXPECT_EQ(active_runtime_dir(config), c.runtime) << c.text;
    }
    fs::remove(pointer);
    EXPECT_EQ(active_payload_version(config), std::nullopt);
}

TEST(VersionRules, NotNewerThan)
{
    struct Case {
        const char* a;
        const char* b;
        bool expected;
    };
    const Case cases[] = {
        {"1.2.3", "1.2.3", true},
        {"1.2.3-beta.1", "1.2.3", true},
        {"1.10.0", "1.9.9", false},
        {"nightly", "nightly", true},
        {"nightly", "other", false},
        {"1.0.0", "v1.0.0", false},
        {"1.0.0", "1.0.0", true},
        {"1.0.0+b", "1.0.0+a", false}, // build metadata breaks the tie
        {"1.0.0", "1.0.0+a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_is_not_newer_than(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(VersionRules, UpdateRecoveryVersionTrimsAndReportsChange)
{
    std::optional<std::string> slot;
    EXPECT_FALSE(update_recovery_version(slot, "  \n"));
    EXPECT_FALSE(slot);
    EXPECT_TRUE(update_recovery_version(slot, "  1.2.3 "));
    EXPECT_EQ(slot, "1.2.3");
    EXPECT_FALSE(update_recovery_version(slot, "  1.2.3 "));
    AppConfig config;
    config.startup_recovery.last_auto_attempted_payload_version = "2.0.0";
    EXPECT_EQ(to_json_compact(collect_startup_recovery_info(config).to_json()),
              R"({"current_shell_version":"0.2.23","pending_shell_update_version":null,)"
              R"("last_auto_attempted_shell_update_version":null,"last_auto_attempted_payload_version":"2.0.0"})");
}

} // namespace
} // namespace brx
