// The clean-up actions on real folders: emptying keeps the folder, links (at the root or inside)
// are never followed, a log held open by a running process is truncated and keeps receiving lines
// at its new end, the webview clean-up removes only this application's WebKit folders, and
// failures (that show even for root) stop the walk with the system's text.
#include "core/fs.h"
#include "core/process.h"
#include "diagnostics/cleanup.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "support/unremovable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace brx::cleanup {
namespace {

    namespace fs = std::filesystem;

    class CleanupTest : public ::testing::Test {
    protected:
        CleanupTest() { config.vexmold_home = home.path(); }
        test::TempDir home { "brx-cleanup" };
        test::TempDir victim { "brx-cleanup-victim" };
        AppConfig config;
    };

    TEST_F(CleanupTest, EmptyingTable)
    {
        struct Case {
            const char* name;
            Result<std::uint64_t> (*action)(const AppConfig&);
            fs::path folder;
        };
        const Case cases[] = {
            { "logs", cleanup_logs, "logs" },
            { "jams", cleanup_analysis_artifacts, "artifacts/jams" },
        };
        for (const auto& c : cases) {
            // Missing: created, nothing freed.
            auto freed = c.action(config);
            ASSERT_TRUE(freed) << c.name << ": " << freed.error();
            EXPECT_EQ(*freed, 0u);
            EXPECT_TRUE(fs::is_directory(home / c.folder));

            // Files, nested folders and a link to a victim folder that keeps its files.
            home.write(c.folder / "a.log", std::string(100, 'a'));
            home.write(c.folder / "nested/deeper/b.bin", std::string(50, 'b'));
            victim.write("keep.txt", "keep");
            fs::create_symlink(victim.path(), home / c.folder / "link");
            fs::create_symlink(victim.path() / "keep.txt", home / c.folder / "nested/file-link");
            freed = c.action(config);
            ASSERT_TRUE(freed) << c.name << ": " << freed.error();
            EXPECT_EQ(*freed, 150u) << c.name;
            EXPECT_TRUE(fs::is_directory(home / c.folder));
            EXPECT_TRUE(fs::is_empty(home / c.folder)) << c.name;
            EXPECT_TRUE(fs::exists(victim / "keep.txt")) << c.name;
        }
    }

    TEST_F(CleanupTest, LinkOnTheWayToTheFolderIsRefusedAndItsTargetKept)
    {
        struct Case {
            const char* name;
            Result<std::uint64_t> (*action)(const AppConfig&);
            fs::path link;  // made a link to the victim
            fs::path inside; // a file the victim holds where the folder would be
        };
        const Case cases[] = {
            { "logs", cleanup_logs, "logs", "keep.log" },
            { "jams", cleanup_analysis_artifacts, "artifacts/jams", "keep.bin" },
            { "artifacts", cleanup_analysis_artifacts, "artifacts", "jams/keep.bin" },
        };
        for (const auto& c : cases) {
            test::TempDir data { "brx-cleanup" };
            test::TempDir target { "brx-cleanup-victim" };
            target.write(c.inside, "keep");
            fs::create_directories((data / c.link).parent_path());
            fs::create_symlink(target.path(), data / c.link);
            AppConfig settings;
            settings.vexmold_home = data.path();
            auto freed = c.action(settings);
            ASSERT_FALSE(freed) << c.name;
            EXPECT_EQ(freed.error(),
                "Refusing to clean through a symbolic link: " + (data / c.link).string());
            EXPECT_TRUE(fs::exists(target / c.inside)) << c.name;
            EXPECT_TRUE(fs::is_symlink(data / c.link)) << c.name;
        }
    }

    TEST_F(CleanupTest, FailuresShowEvenForRoot)
    {
        // A plain file in place of the folder: the creation fails, nothing is removed.
        home.write("logs", "not a folder");
        auto freed = cleanup_logs(config);
        ASSERT_FALSE(freed);
        EXPECT_EQ(freed.error(), "Not a directory (os error 20)");
        EXPECT_TRUE(fs::is_regular_file(home / "logs"));
        EXPECT_EQ(remove_dir_contents(home / "logs").error(),
            "Not a directory: " + (home / "logs").string());

        // An entry that cannot be removed ends the walk with the system's text.
        home.write("artifacts/jams/j/stuck.bin", "x");
        test::Unremovable stuck(home / "artifacts/jams/j/stuck.bin");
        if (!stuck.active())
            GTEST_SKIP() << "this file system cannot pin a file";
        freed = cleanup_analysis_artifacts(config);
        ASSERT_FALSE(freed);
        EXPECT_EQ(freed.error(), "Operation not permitted (os error 1)");
        EXPECT_TRUE(fs::exists(home / "artifacts/jams/j/stuck.bin"));
    }

    TEST_F(CleanupTest, LogHeldOpenByARunningProcessIsTruncatedAndKeepsLogging)
    {
        const fs::path log = home / "logs" / "analysis-api.log";
        home.write("logs/old.log", std::string(10, 'o'));
        // A stand-in service: opens its log for appending, writes, says so, and writes one more
        // line once its standard input closes.
        SpawnOptions options;
        options.stdin_target = StdioTarget::pipe();
        options.stdout_target = StdioTarget::pipe();
        auto child = spawn_process({ "python3", "-c",
                                       "import sys\n"
                                       "log = open(sys.argv[1], 'a', buffering=1)\n"
                                       "log.write('x' * 999 + '\\n')\n"
                                       "print('ready', flush=True)\n"
                                       "sys.stdin.read()\n"
                                       "log.write('after\\n')\n",
                                       log.string() },
            [&] {
                options.search_path = true;
                return options;
            }());
        ASSERT_TRUE(child) << child.error();
        UniqueFd out = child->take_stdout();
        char buffer[16] = {};
        ASSERT_GT(::read(out.get(), buffer, sizeof buffer), 0);
        ASSERT_EQ(std::string_view(buffer, 5), "ready");

        auto freed = cleanup_logs(config);
        ASSERT_TRUE(freed) << freed.error();
        EXPECT_EQ(*freed, 1010u);
        EXPECT_FALSE(fs::exists(home / "logs/old.log"));
        ASSERT_TRUE(fs::exists(log));
        EXPECT_EQ(fs::file_size(log), 0u);

        child->take_stdin().reset();
        auto status = child->wait();
        ASSERT_TRUE(status && status->success());
        // Appending continued at the new end: no hole of zero bytes before the line.
        auto text = read_file(log);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "after\n");
    }

    TEST_F(CleanupTest, WebviewFoldersOfThisApplicationOnly)
    {
        test::ScopedEnv cache_env { "XDG_CACHE_HOME", (home / "cache").string() };
        test::ScopedEnv data_env { "XDG_DATA_HOME", (home / "data").string() };
        // Nothing there: success with 0.
        auto freed = cleanup_webview_cache();
        ASSERT_TRUE(freed) << freed.error();
        EXPECT_EQ(*freed, 0u);

        home.write("cache/com.brivanta.desktop/webkit/WebKitCache/blob", std::string(40, 'c'));
        home.write("data/com.brivanta.desktop/webkit/localstorage/db", std::string(2, 'd'));
        home.write("data/com.brivanta.desktop/desktop-config.json", "{}");
        home.write("cache/other-app/webkit/keep", "k");
        victim.write("keep.txt", "keep");
        fs::create_symlink(victim.path(), home / "data/com.brivanta.desktop/webkit/link");
        freed = cleanup_webview_cache();
        ASSERT_TRUE(freed) << freed.error();
        EXPECT_EQ(*freed, 42u);
        EXPECT_FALSE(fs::exists(home / "cache/com.brivanta.desktop/webkit"));
        EXPECT_FALSE(fs::exists(home / "data/com.brivanta.desktop/webkit"));
        EXPECT_TRUE(fs::exists(home / "data/com.brivanta.desktop/desktop-config.json"));
        EXPECT_TRUE(fs::exists(home / "cache/other-app/webkit/keep"));
        EXPECT_TRUE(fs::exists(victim / "keep.txt"));

        // A target that is a link goes as the link.
        fs::create_directories(home / "cache/com.brivanta.desktop");
        fs::create_symlink(victim.path(), home / "cache/com.brivanta.desktop/webkit");
        freed = cleanup_webview_cache();
        ASSERT_TRUE(freed) << freed.error();
        EXPECT_FALSE(fs::is_symlink(home / "cache/com.brivanta.desktop/webkit"));
        EXPECT_TRUE(fs::exists(victim / "keep.txt"));

        // A failure on the first target leaves the second untouched.
        home.write("cache/com.brivanta.desktop/webkit/stuck", "s");
        home.write("data/com.brivanta.desktop/webkit/later", "l");
        test::Unremovable stuck(home / "cache/com.brivanta.desktop/webkit/stuck");
        if (!stuck.active())
            GTEST_SKIP() << "this file system cannot pin a file";
        freed = cleanup_webview_cache();
        ASSERT_FALSE(freed);
        EXPECT_EQ(freed.error(), "Operation not permitted (os error 1)");
        EXPECT_TRUE(fs::exists(home / "data/com.brivanta.desktop/webkit/later"));
    }

} // namespace
} // namespace brx::cleanup
