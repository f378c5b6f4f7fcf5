/*
 * Tests the checks that decide whether an unpacked runtime can start. These cover reading version
 * and home from a pyvenv.cfg text, judging one runtime directory from a table of built layouts,
 * choosing between the payload named by the active-payload-version pointer and the runtime
 * directory itself, and spotting first runs and a bundled archive. Every case builds its layout in
 * fresh temporary directories and only then asks the function under test, so no state is shared
 * between cases.
 */
#include "core/fs.h"
#include "payload/bootability.h"
#include "payload_fixtures.h"
#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>

namespace brx::payload {
namespace {

    namespace fs = std::filesystem;
    using test::TempDir;

    TEST(PyvenvValues, FirstLineWithEachPrefixDecides)
    {
        struct Case {
            const char* text;
            std::optional<std::string> version;
            std::optional<std::string> home;
        };
        // The first line with a prefix decides, even when its value is unusable: "3" gives no
        // version despite a later 3.12.1, and a blank home gives no home despite "/later". A
        // version keeps only its major and minor parts (3.12.4 gives 3.12). A trailing carriage
        // return is dropped and spaces and tabs around a home value are trimmed. "Home" and
        // "version_info=3.12" are not recognised.
        const Case cases[] = {
            { "home = /opt/py/bin\r\nversion_info = 3.12.4\r\n", "3.12", "/opt/py/bin" },
            { "version_info = 3.11", "3.11", std::nullopt },
            { "version_info = 3\nversion_info = 3.12.1\n", std::nullopt, std::nullopt },
            { "home =    \nhome = /later\n", std::nullopt, std::nullopt },
            { "Home = /x\nversion_info=3.12\n", std::nullopt, std::nullopt },
            { "home = \t/spaced/bin  \n", std::nullopt, "/spaced/bin" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            const auto values = read_pyvenv_values(c.text);
            EXPECT_EQ(values.version, c.version);
            EXPECT_EQ(values.home, c.home);
        }
    }

    // Each case builds a runtime directory and states whether it boots.
    struct BootCase {
        const char* name;
        // scratch is a second temporary directory outside dir, used where a case needs a home
        // directory for the interpreter.
        std::function<void(const fs::path& dir, const fs::path& scratch)> build;
        bool bootable;
    };

    // An ASSERT inside a void helper returns only from the helper, not from the calling test.
    void package_json(const fs::path& d)
    {
        fs::create_directories(d / "workspace");
        ASSERT_TRUE(write_file(d / "workspace" / "package.json", "{}"));
    }

    void pyvenv(const fs::path& d, const std::string& text)
    {
        fs::create_directories(d / "venv");
        ASSERT_TRUE(write_file(d / "venv" / "pyvenv.cfg", text));
    }

    TEST(RuntimeBootability, Table)
    {
        // A directory boots only with workspace/package.json (a link to a missing file does not
        // count) together with some interpreter. That interpreter can be venv/bin/python (even a
        // directory there counts), workspace/.venv/bin/python3.12, or python-home/bin/python plus
        // the cfg's major.minor version. It can also be python3 or the versioned name in the cfg's
        // home directory. A dangling launcher link does not count, and a cfg that is not UTF-8
        // fails even when its home holds python3.
        const BootCase cases[] = {
            { "empty directory", [](const fs::path&, const fs::path&) {}, false },
            { "launcher without workspace",
                [](const fs::path& d, const fs::path&) {
                    fs::create_directories(d / "venv" / "bin");
                    ASSERT_TRUE(write_file(d / "venv" / "bin" / "python", ""));
                },
                false },
            { "workspace and venv/bin/python",
                [](const fs::path& d, const fs::path&) { test::make_bootable_runtime(d); }, true },
            { "workspace and a directory named venv/bin/python",
                [](const fs::path& d, const fs::path&) {
                    package_json(d);
                    fs::create_directories(d / "venv" / "bin" / "python");
                },
                true },
            { "workspace .venv launcher",
                [](const fs::path& d, const fs::path&) {
                    package_json(d);
                    fs::create_directories(d / "workspace" / ".venv" / "bin");
                    ASSERT_TRUE(write_file(d / "workspace" / ".venv" / "bin" / "python3.12", ""));
                },
                true },
            { "package.json as a link to a missing file",
                [](const fs::path& d, const fs::path&) {
                    fs::create_directories(d / "workspace");
                    fs::create_symlink("missing.json", d / "workspace" / "package.json");
                    fs::create_directories(d / "venv" / "bin");
                    ASSERT_TRUE(write_file(d / "venv" / "bin" / "python", ""));
                },
                false },
            { "dangling launcher link, cfg without version or home",
                [](const fs::path& d, const fs::path&) {
                    package_json(d);
                    fs::create_directories(d / "venv" / "bin");
                    fs::create_symlink("/nonexistent/python", d / "venv" / "bin" / "python");
                    pyvenv(d, "include-system-site-packages = false\n");
                },
                false },
            { "own interpreter of the cfg's version",
                [](const fs::path& d, const fs::path&) {
                    package_json(d);
                    pyvenv(d, "version_info = 3.11.9\n");
                    fs::create_directories(d / "python-home" / "bin");
                    ASSERT_TRUE(write_file(d / "python-home" / "bin" / "python3.11", ""));
                },
                true },
            { "own interpreter but no workspace",
                [](const fs::path& d, const fs::path&) {
                    pyvenv(d, "version_info = 3.11.9\n");
                    fs::create_directories(d / "python-home" / "bin");
                    ASSERT_TRUE(write_file(d / "python-home" / "bin" / "python3.11", ""));
                },
                false },
            { "home value with python3",
                [](const fs::path& d, const fs::path& scratch) {
                    package_json(d);
                    ASSERT_TRUE(write_file(scratch / "python3", ""));
                    pyvenv(d, "home = " + scratch.string() + "\n");
                },
                true },
            { "home value without an interpreter",
                [](const fs::path& d, const fs::path& scratch) {
                    package_json(d);
                    pyvenv(d, "home = " + scratch.string() + "\nversion_info = 3.12.0\n");
                },
                false },
            { "home value with the versioned interpreter",
                [](const fs::path& d, const fs::path& scratch) {
                    package_json(d);
                    ASSERT_TRUE(write_file(scratch / "python3.12", ""));
                    pyvenv(d, "version_info = 3.12.0\nhome = " + scratch.string() + "\n");
                },
                true },
            { "cfg that is not UTF-8",
                [](const fs::path& d, const fs::path& scratch) {
                    package_json(d);
                    ASSERT_TRUE(write_file(scratch / "python3", ""));
                    pyvenv(d, "home = " + scratch.string() + "\n\xff\n");
                },
                false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir("brx-boot");
            TempDir scratch("brx-boot-home");
            c.build(dir.path(), scratch.path());
            EXPECT_EQ(runtime_dir_is_bootable(dir.path()), c.bootable);
        }
    }

    // Starts from the default configuration and only moves its home into the test's temporary
    // directory.
    AppConfig config_at(const fs::path& home)
    {
        AppConfig config = AppConfig::defaults();
        config.vexmold_home = home;
        return config;
    }

    TEST(RuntimeBootability, ActiveAndFallbackRuntime)
    {
        struct Case {
            const char* name;
            // Text written to runtime/active-payload-version; the trailing newline is expected to
            // be ignored, since "1.0.0\n" resolves to payloads/1.0.0.
            const char* pointer; // nullptr: no pointer file
            bool active_bootable;
            bool runtime_bootable;
            bool has_payload;
            const char* services_dir; // relative to home
        };
        // Services use the payload that the pointer names only when that directory is bootable;
        // otherwise they fall back to the runtime directory itself. A pointer to a missing version
        // or one climbing out of payloads is never followed, so has_payload then depends only on
        // the runtime directory.
        const Case cases[] = {
            { "no pointer, runtime bootable", nullptr, false, true, true, "runtime" },
            { "no pointer, nothing bootable", nullptr, false, false, false, "runtime" },
            { "active bootable", "1.0.0\n", true, false, true, "runtime/payloads/1.0.0" },
            { "active not bootable, runtime is", "1.0.0\n", false, true, true, "runtime" },
            { "neither bootable", "1.0.0\n", false, false, false, "runtime" },
            { "pointer names a missing directory, runtime bootable", "2.0.0\n", true, true, true,
                "runtime" },
            { "pointer climbs out of the payloads directory", "../../elsewhere\n", true, false,
                false, "runtime" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir home("brx-home");
            const AppConfig config = config_at(home.path());
            fs::create_directories(home / "runtime" / "payloads" / "1.0.0");
            if (c.active_bootable) {
                test::make_bootable_runtime(home / "runtime" / "payloads" / "1.0.0");
                // Where a pointer that escapes the payloads directory would lead.
                test::make_bootable_runtime(home / "elsewhere");
            }
            if (c.runtime_bootable)
                test::make_bootable_runtime(home / "runtime");
            if (c.pointer) {
                ASSERT_TRUE(write_file(home / "runtime" / "active-payload-version", c.pointer));
            }
            EXPECT_EQ(has_runtime_payload(config), c.has_payload);
            EXPECT_EQ(resolve_runtime_dir_for_services(config), home / c.services_dir);
        }
    }

    TEST(RuntimeBootability, FirstRunAndBundledArchive)
    {
        TempDir home("brx-home");
        const AppConfig config = config_at(home.path());
        // A first run is needed until runtime/ready exists; its content is not looked at.
        EXPECT_TRUE(needs_first_run(config));
        fs::create_directories(home / "runtime");
        ASSERT_TRUE(write_file(home / "runtime" / "ready", "whatever"));
        EXPECT_FALSE(needs_first_run(config));

        TempDir resources("brx-res");
        EXPECT_FALSE(has_bundled_payload(test::test_host(resources.path(), nullptr)));
        // An empty payload.tar.gz is enough: the check looks for the file's presence in the
        // resource directory.
        ASSERT_TRUE(write_file(resources / "payload.tar.gz", ""));
        EXPECT_TRUE(has_bundled_payload(test::test_host(resources.path(), nullptr)));
        // A host whose resource_dir call fails must count as having no bundled payload, not
        // propagate the error.
        RuntimeHost broken;
        broken.resource_dir = []() -> Result<fs::path> { return fail("no bundle"); };
        EXPECT_FALSE(has_bundled_payload(broken));
    }

} // namespace
} // namespace brx::payload
