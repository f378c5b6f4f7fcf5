// The clean-up actions on real folders: emptying keeps the folder, links (at the root or inside)
// are never followed, a log held open by a running process is truncated and keeps receiving lines
// at its new end, the webview clean-up removes only this application's WebKit folders, and
// failures (that show even for root) stop the walk with the system's text.
#include "core/fs.h"
#include "core/process.h"
#include "diagnostics/cleanup.h"
#include "support/child_call.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "support/unremovable.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <stdexcept>
#include <gtest/gtest.h>
#include <sys/resource.h>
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

    // A stand-in service: opens its log for appending, writes 1000 bytes, says so, and writes one
    // more line once its standard input closes.
    class LoggingService {
    public:
        explicit LoggingService(const fs::path& log)
        {
            SpawnOptions options;
            options.stdin_target = StdioTarget::pipe();
            options.stdout_target = StdioTarget::pipe();
            options.search_path = true;
            auto child = spawn_process({ "python3", "-c",
                                           "import sys\n"
                                           "log = open(sys.argv[1], 'a', buffering=1)\n"
                                           "log.write('x' * 999 + '\\n')\n"
                                           "print('ready', flush=True)\n"
                                           "sys.stdin.read()\n"
                                           "log.write('after\\n')\n",
                                           log.string() },
                options);
            if (!child)
                throw std::runtime_error(child.error());
            m_child.emplace(std::move(*child));
            m_out = m_child->take_stdout();
            char buffer[16] = {};
            if (::read(m_out.get(), buffer, sizeof buffer) < 5
                || std::string_view(buffer, 5) != "ready")
                throw std::runtime_error("the stand-in service did not start");
        }
        // Lets it write its last line and waits for it to end.
        bool finish()
        {
            m_child->take_stdin().reset();
            auto status = m_child->wait();
            return status && status->success();
        }

    private:
        std::optional<ChildProcess> m_child;
        UniqueFd m_out;
    };

    TEST_F(CleanupTest, LogHeldOpenByARunningProcess)
    {
        struct Case {
            const char* name;
            // A hard link to the log elsewhere, as `cp -al` of the data directory makes.
            bool snapshot;
        };
        const Case cases[] = {
            // Its only name: truncated in place, and appending continues at the new end (no hole
            // of zero bytes before the line).
            { "only name", false },
            // Another name: that name keeps the content and the lines that follow; only the name
            // in the logs folder goes.
            { "snapshot", true },
        };
        for (const auto& c : cases) {
            test::TempDir data { "brx-cleanup" };
            AppConfig settings;
            settings.vexmold_home = data.path();
            const fs::path log = data / "logs" / "analysis-api.log";
            const fs::path copy = data / "snapshot" / "logs" / "analysis-api.log";
            data.write("logs/old.log", std::string(10, 'o'));
            LoggingService service(log);
            if (c.snapshot) {
                fs::create_directories(copy.parent_path());
                fs::create_hard_link(log, copy);
            }

            auto freed = cleanup_logs(settings);
            ASSERT_TRUE(freed) << c.name << ": " << freed.error();
            EXPECT_EQ(*freed, 1010u) << c.name;
            EXPECT_FALSE(fs::exists(data / "logs/old.log")) << c.name;
            ASSERT_TRUE(service.finish()) << c.name;
            if (c.snapshot) {
                EXPECT_FALSE(fs::exists(log)) << c.name;
                EXPECT_EQ(read_file(copy).value(), std::string(999, 'x') + "\nafter\n") << c.name;
            } else {
                EXPECT_EQ(read_file(log).value(), "after\n") << c.name;
            }
        }
    }

    // An entry that disappears between the walk's look at it and its removal (another clean-up
    // got there first, or a service removed its own scratch files) is done: the clean-up succeeds.
    // The hook places the competing change exactly in that gap.
    TEST_F(CleanupTest, EntriesGoneMeanwhileAreDone)
    {
        struct Case {
            const char* name;
            fs::path folder;
            OpenFiles open_files;
            std::vector<fs::path> files;
            std::string at; // the entry whose look triggers the change
            std::function<void(const AppConfig&, const fs::path& data)> change;
        };
        const Case cases[] = {
            // A double click: the second clean-up runs whole while the first is two levels down,
            // so the first finds the folder it meant to enter, and then its parent, gone.
            { "second clean-up", "artifacts/jams", OpenFiles::Remove,
                { "jam-1/waveforms/a.bin", "jam-1/waveforms/b.bin", "jam-1/proxy.wav",
                    "jam-2/peaks.json" },
                "waveforms",
                [](const AppConfig& settings, const fs::path&) {
                    ASSERT_TRUE(cleanup_analysis_artifacts(settings));
                } },
            // The analysis service drops its scratch folder while the walk is about to enter it.
            { "service scratch folder", "artifacts/jams", OpenFiles::Remove,
                { "jam-1/.scratch/part-1", "jam-1/.scratch/part-2", "jam-1/peaks.json" },
                ".scratch",
                [](const AppConfig&, const fs::path& data) {
                    fs::remove_all(data / "artifacts/jams/jam-1/.scratch");
                } },
            // A held-open log rotated away just before it would be truncated.
            { "log rotated", "logs", OpenFiles::TruncateHeldOpen,
                { "analysis-api.log", "web-ui.log" }, "analysis-api.log",
                [](const AppConfig&, const fs::path& data) {
                    fs::rename(data / "logs/analysis-api.log", data / "analysis-api.log.1");
                } },
        };
        for (const auto& c : cases) {
            test::TempDir data { "brx-cleanup" };
            AppConfig settings;
            settings.vexmold_home = data.path();
            for (const auto& file : c.files)
                data.write(c.folder / file, std::string(64, 'f'));
            // This process holds every file open, as a service would.
            std::vector<UniqueFd> held;
            for (const auto& file : c.files)
                held.emplace_back(::open((data / c.folder / file).c_str(), O_RDONLY | O_CLOEXEC));

            int changes = 0;
            const EntryHook hook = [&](int, const std::string& name) {
                if (name == c.at && changes++ == 0)
                    c.change(settings, data.path());
            };
            const Status emptied = remove_dir_contents(data / c.folder, c.open_files, hook);
            EXPECT_TRUE(emptied) << c.name << ": " << emptied.error();
            EXPECT_EQ(changes, 1) << c.name;
            EXPECT_TRUE(fs::is_directory(data / c.folder)) << c.name;
            for (const auto& file : c.files) {
                const fs::path path = data / c.folder / file;
                // Held-open logs stay as empty files; everything else is gone.
                if (fs::exists(path)) {
                    EXPECT_EQ(fs::file_size(path), 0u) << c.name << ": " << file;
                }
            }
        }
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

    // A chain "d/d/d/..." of `depth` directories below `root`, with a 10-byte file every 1000
    // levels, built with two descriptors at most. Answers the bytes of the files.
    std::uint64_t make_deep_chain(const fs::path& root, int depth)
    {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::uint64_t bytes = 0;
        for (int level = 0; fd >= 0 && level < depth; ++level) {
            if (level % 1000 == 0) {
                const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (file < 0 || ::write(file, "0123456789", 10) != 10)
                    throw std::runtime_error("cannot write a file of the chain");
                ::close(file);
                bytes += 10;
            }
            const int next = ::mkdirat(fd, "d", 0755) == 0
                ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                : -1;
            ::close(fd);
            fd = next;
        }
        if (fd < 0)
            throw std::runtime_error("cannot build the chain");
        ::close(fd);
        return bytes;
    }

    // Runs `action` in a child process under a descriptor limit and answers its outcome as text
    // ("freed N" or the error), or how the child died: a crash of the walk must not take the test
    // process with it.
    std::string outcome_in_child(
        rlim_t descriptors, const std::function<Result<std::uint64_t>()>& action)
    {
        return test::call_in_child([&] {
            rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min(descriptors, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            const auto freed = action();
            return freed ? "freed " + std::to_string(*freed) : "error: " + freed.error();
        });
    }

    // However deep the tree, the clean-up neither runs out of stack nor takes the descriptors the
    // shell needs: with a few dozen descriptors allowed, and with the limit raised as far as the
    // system lets (where a walk holding one directory open per level would go on until the
    // stack ends), the folder is emptied and the bytes of its files reported.
    TEST_F(CleanupTest, EmptiesTreesOfAnyDepthWithAFewDescriptors)
    {
        rlimit limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        // In memory where the system offers it: on a disk under load the removal of a hundred
        // thousand directories takes minutes, in memory a second or two.
        const bool in_memory = ::access("/dev/shm", W_OK) == 0;
        struct Case {
            const char* name;
            rlim_t descriptors;
            int depth;
        };
        const Case cases[] = {
            { "64 descriptors, 20,000 levels", 64, 20000 },
            { "every descriptor the system allows, 100,000 levels", limit.rlim_max, 100000 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            test::TempDir deep = in_memory ? test::TempDir("brx-cleanup-deep", "/dev/shm")
                                           : test::TempDir("brx-cleanup-deep");
            AppConfig deep_config;
            deep_config.vexmold_home = deep.path();
            fs::create_directories(deep / "artifacts/jams");
            const std::uint64_t bytes = make_deep_chain(deep / "artifacts/jams", c.depth);
            EXPECT_EQ(outcome_in_child(
                          c.descriptors, [&] { return cleanup_analysis_artifacts(deep_config); }),
                "freed " + std::to_string(bytes));
            EXPECT_TRUE(fs::is_empty(deep / "artifacts/jams"));
        }
    }

    // The walk climbs back to directories it closed through "..": when one of them was moved
    // elsewhere meanwhile, ".." leads to the new place, and the walk stops there with a clear error
    // instead of emptying whatever lies around the moved folder.
    TEST_F(CleanupTest, AFolderMovedDuringADeepWalkStopsItWithoutTouchingItsNewPlace)
    {
        fs::create_directories(home / "logs");
        make_deep_chain(home / "logs", 40);
        victim.write("keep.txt", "keep");
        fs::path level_21 = home / "logs";
        for (int level = 0; level < 21; ++level)
            level_21 /= "d";
        int entries = 0;
        const EntryHook move_at_level_30 = [&](int, const std::string&) {
            if (++entries == 30)
                fs::rename(level_21, victim / "moved");
        };
        const Status emptied
            = remove_dir_contents(home / "logs", OpenFiles::Remove, move_at_level_30);
        ASSERT_FALSE(emptied);
        EXPECT_EQ(emptied.error(), "A folder was moved elsewhere while it was being walked: d");
        EXPECT_EQ(*read_file(victim / "keep.txt"), "keep");
        EXPECT_TRUE(fs::is_directory(victim / "moved"));
    }

} // namespace
} // namespace brx::cleanup
