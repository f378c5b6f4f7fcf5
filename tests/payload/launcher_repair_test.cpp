/*
 * Tests the repair of a runtime's Python virtual environment. The repair points every home line in
 * venv/pyvenv.cfg at the runtime's own python-home/bin. When the launcher is missing or dangling,
 * it recreates venv/bin/python as a symlink to an interpreter, and python3 and python<version> as
 * links to it. The target comes from python-home/bin/python<version>, else from python3 under the
 * configured home. Each test lays out a runtime in a temporary directory, runs the repair, and
 * reads back file text or link targets. Failure tests check that the message names the failing
 * step and its path. The helper that removes a path without following links is tested last.
 */
#include "core/fs.h"
#include "payload/launcher_repair.h"
#include "payload_fixtures.h"
#include "support/temp_dir.h"
#include "support/unremovable.h"

#include <gtest/gtest.h>

namespace brx::payload {
namespace {

    namespace fs = std::filesystem;
    using test::read_all;
    using test::TempDir;

    std::string link_text(const fs::path& p)
    {
        std::error_code ec;
        const auto target = fs::read_symlink(p, ec);
        // Returns a fixed marker for anything that is not a symlink, so one string comparison
        // covers both cases.
        return ec ? std::string("<not a link>") : target.string();
    }

    void own_interpreter(const fs::path& r, const std::string& version)
    {
        fs::create_directories(r / "python-home" / "bin");
        ASSERT_TRUE(write_file(r / "python-home" / "bin" / ("python" + version), "#!/bin/sh\n"));
    }

    TEST(LauncherRepair, NothingToRepairWithoutEnvironment)
    {
        TempDir r("brx-repair");
        // With no venv directory, and then with an empty one, the repair succeeds without creating
        // venv/bin.
        EXPECT_TRUE(repair_runtime_python_launchers(r.path()));
        fs::create_directories(r / "venv");
        EXPECT_TRUE(repair_runtime_python_launchers(r.path()));
        EXPECT_FALSE(fs::exists(r / "venv" / "bin"));
    }

    TEST(LauncherRepair, WorkingLauncherOnlyGetsItsHomeLine)
    {
        TempDir r("brx-repair");
        own_interpreter(r.path(), "3.12");
        // The home line points outside the runtime, and version_info supplies 3.12 for the
        // versioned alias name.
        r.write("venv/pyvenv.cfg", "home = /build/machine/bin\nversion_info = 3.12.4\n");
        r.write("venv/bin/python", "launcher");
        r.write("venv/bin/python3", "alias file");

        // A launcher that is a regular file counts as working, so only the home line is rewritten
        // and both files keep their text.
        ASSERT_TRUE(repair_runtime_python_launchers(r.path()));
        EXPECT_EQ(read_all(r / "venv" / "pyvenv.cfg"),
            "home = " + (r / "python-home" / "bin").string() + "\nversion_info = 3.12.4\n");
        EXPECT_EQ(read_all(r / "venv" / "bin" / "python"), "launcher");
        EXPECT_EQ(read_all(r / "venv" / "bin" / "python3"), "alias file");
    }

    TEST(LauncherRepair, DanglingLauncherIsRelinkedToOwnInterpreter)
    {
        TempDir r("brx-repair");
        own_interpreter(r.path(), "3.12");
        // Two home lines, to show that every home line is rewritten, not just the first.
        r.write("venv/pyvenv.cfg", "home = /a\nversion_info = 3.12.4\nhome = /b\n");
        fs::create_directories(r / "venv" / "bin");
        fs::create_symlink("/nonexistent/python", r / "venv" / "bin" / "python");
        fs::create_directories(
            r / "venv" / "bin" / "python3.12" / "inner"); // a directory in the way
        r.write("venv/bin/python3", "stale");

        ASSERT_TRUE(repair_runtime_python_launchers(r.path()));
        const std::string phb = (r / "python-home" / "bin").string();
        // Both home lines are replaced.
        EXPECT_EQ(read_all(r / "venv" / "pyvenv.cfg"),
            "home = " + phb + "\nversion_info = 3.12.4\nhome = " + phb + "\n");
        // The link is relative: two levels up from venv/bin reach the runtime root and then the
        // own interpreter.
        EXPECT_EQ(link_text(r / "venv" / "bin" / "python"), "../../python-home/bin/python3.12");
        EXPECT_EQ(link_text(r / "venv" / "bin" / "python3"), "python");
        EXPECT_EQ(link_text(r / "venv" / "bin" / "python3.12"), "python");
        // The relative link leads to the runtime's own interpreter.
        EXPECT_EQ(read_all(r / "venv" / "bin" / "python3.12"), "#!/bin/sh\n");
    }

    // With no python-home in the runtime, the interpreter is taken as python3 inside the directory
    // the home line names.
    TEST(LauncherRepair, HomeValueSuppliesTheTarget)
    {
        TempDir r("brx-repair");
        TempDir home("brx-pyhome");
        home.write("python3", "interp");
        r.write("venv/pyvenv.cfg", "home = " + home.path().string() + "\n");

        ASSERT_TRUE(repair_runtime_python_launchers(r.path()));
        EXPECT_EQ(link_text(r / "venv" / "bin" / "python"), (home / "python3").string());
        EXPECT_EQ(link_text(r / "venv" / "bin" / "python3"), "python");
        // Without a version there is no versioned alias.
        EXPECT_FALSE(path_exists_no_follow(r / "venv" / "bin" / "python3.12"));
    }

    TEST(LauncherRepair, NoTargetCreatesOnlyTheBinDirectory)
    {
        TempDir r("brx-repair");
        // Neither a home line nor a version, so no link target exists and only the empty bin
        // directory is made.
        r.write("venv/pyvenv.cfg", "include-system-site-packages = false\n");
        ASSERT_TRUE(repair_runtime_python_launchers(r.path()));
        EXPECT_TRUE(fs::is_directory(r / "venv" / "bin"));
        EXPECT_TRUE(fs::is_empty(r / "venv" / "bin"));
    }

    TEST(LauncherRepair, HomeLineRewriteWritesOnlyOnChange)
    {
        TempDir r("brx-repair");
        const fs::path phb = r / "python-home" / "bin";
        // Matches the rewritten text except for carriage returns. If they survive, the file was
        // never written.
        const std::string same = "home = " + phb.string() + "\r\nversion_info = 3.12.4\r\n";
        const fs::path cfg = r.write("venv/pyvenv.cfg", same);
        ASSERT_TRUE(rewrite_pyvenv_home_if_needed(cfg, same, phb));
        EXPECT_EQ(read_all(cfg), same); // carriage returns kept: nothing was written

        const std::string other = "home = /else\r\nversion_info = 3.12.4";
        r.write("venv/pyvenv.cfg", other);
        ASSERT_TRUE(rewrite_pyvenv_home_if_needed(cfg, other, phb));
        // Writing normalises line endings to "\n" and adds a final newline.
        EXPECT_EQ(read_all(cfg), "home = " + phb.string() + "\nversion_info = 3.12.4\n");
    }

    TEST(LauncherRepair, FailuresNameTheStep)
    {
        TempDir r("brx-repair");
        own_interpreter(r.path(), "3.12");
        r.write("venv/pyvenv.cfg", "version_info = 3.12.4\n");
        // A plain file where the launcher directory must be.
        r.write("venv/bin", "not a directory");
        auto result = repair_runtime_python_launchers(r.path());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(
            "Failed to create python launcher dir " + (r / "venv" / "bin").string() + ": "))
            << result.error();

        TempDir bad("brx-repair");
        // Bytes that are not valid UTF-8, so reading pyvenv.cfg fails before any change.
        bad.write("venv/pyvenv.cfg", "\xff\xfe");
        result = repair_runtime_python_launchers(bad.path());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
            "Failed to read " + (bad / "venv" / "pyvenv.cfg").string()
                + ": stream did not contain valid UTF-8");
    }

    // What stands in the way of a launcher link is removed step by step, and the step that failed
    // is the one told.
    TEST(LauncherRepair, RemovalFailuresNameTheirStep)
    {
        // Reading what is there fails: an alias name longer than a file name may be.
        TempDir r("brx-repair");
        TempDir home("brx-repair-home");
        home.write("python3", "#!/bin/sh\n");
        // "python" plus this 302-character version is a 308-character name, which exceeds the
        // file-name limit. Inspecting the alias path fails with ENAMETOOLONG.
        const std::string version = "3." + std::string(300, '1');
        r.write("venv/pyvenv.cfg", "home = " + home.path().string() + "\nversion_info = " + version + "\n");
        auto result = repair_runtime_python_launchers(r.path());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
            "Failed to inspect " + (r / "venv" / "bin" / ("python" + version)).string()
                + ": File name too long (os error 36)");

        // A directory in the way that cannot be removed.
        TempDir d("brx-repair");
        own_interpreter(d.path(), "3.12");
        d.write("venv/pyvenv.cfg", "version_info = 3.12.4\n");
        d.write("venv/bin/python3/stuck", "x");
        // Pins a file so its parent directory cannot be removed; on file systems without that
        // ability the test is skipped.
        test::Unremovable stuck(d / "venv" / "bin" / "python3" / "stuck");
        if (!stuck.active())
            GTEST_SKIP() << "this file system cannot pin a file";
        result = repair_runtime_python_launchers(d.path());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
            "Failed to remove existing directory " + (d / "venv" / "bin" / "python3").string()
                + ": Operation not permitted (os error 1)");
        // The removal helper alone gives the same text, so the repair passes its error through
        // unchanged.
        EXPECT_EQ(remove_path_if_present(d / "venv" / "bin" / "python3").error(), result.error());
    }

    TEST(LauncherRepair, RemovePathIfPresentRemovesWithoutFollowing)
    {
        TempDir r("brx-repair");
        TempDir outside("brx-outside");
        outside.write("keep/file", "x");
        // A link to a directory outside the runtime. Removing the link must leave the directory it
        // points to, and its file, in place.
        fs::create_directory_symlink(outside / "keep", r / "link");
        r.write("tree/a/b", "x");
        EXPECT_TRUE(remove_path_if_present(r / "link"));
        EXPECT_TRUE(remove_path_if_present(r / "tree"));
        // A missing path counts as success.
        EXPECT_TRUE(remove_path_if_present(r / "missing"));
        EXPECT_FALSE(fs::exists(r / "tree"));
        EXPECT_EQ(read_all(outside / "keep" / "file"), "x");
    }

} // namespace
} // namespace brx::payload
