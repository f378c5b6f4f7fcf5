// The storage section on real temporary trees: links that count 0 and are never followed, staging
// folders and plain files in the payload cache, the active payload in or out of use, sparse files
// counted by their length, and a data directory that does not exist.
#include "diagnostics/storage.h"
#include "payload/payload_pointer.h"
#include "support/temp_dir.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace brx::diagnostics {
namespace {

    namespace fs = std::filesystem;

    // Maps each item's key to its size so checks do not depend on item order.
    std::map<std::string, std::uint64_t> sizes_by_key(const StorageDiagnostics& storage)
    {
        std::map<std::string, std::uint64_t> out;
        for (const auto& item : storage.items)
            out[item.key] = item.size_bytes;
        return out;
    }

    // elsewhere is a second temporary tree outside the data directory. Its bytes must never show
    // up in any figure.
    class StorageTest : public ::testing::Test {
    protected:
        StorageTest() { config.vexmold_home = home.path(); }
        // Writes count 'x' bytes, so the file's length equals count.
        void bytes(const fs::path& relative, std::size_t count)
        {
            home.write(relative, std::string(count, 'x'));
        }
        // A workspace/package.json and a venv/bin/python link make a payload folder bootable. The
        // link points outside the tree and counts 0 like any link.
        void make_bootable(const fs::path& dir)
        {
            home.write(dir / "workspace" / "package.json", "");
            fs::create_directories(home / dir / "venv" / "bin");
            fs::create_symlink("/usr/bin/python3", home / dir / "venv" / "bin" / "python");
        }
        test::TempDir home { "brx-diag-storage" };
        test::TempDir elsewhere { "brx-diag-victim" };
        AppConfig config;
    };

    TEST_F(StorageTest, MissingDataDirectoryGivesEightEmptyItems)
    {
        config.vexmold_home = home / "absent";
        auto storage = collect_storage_diagnostics(config);
        ASSERT_EQ(storage.items.size(), 8u);
        EXPECT_EQ(storage.total_bytes, 0u);
        // The expected key order of the eight items.
        const char* keys[] = { "analysis_artifacts", "exports", "other_artifacts",
            "runtime_in_use", "inactive_payload_cache", "database", "logs", "other_app_files" };
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(storage.items[i].key, keys[i]);
            EXPECT_EQ(storage.items[i].size_bytes, 0u);
            EXPECT_FALSE(storage.items[i].label.empty());
            EXPECT_FALSE(storage.items[i].detail.empty());
        }
        // The last item, other_app_files, names the data directory itself.
        EXPECT_EQ(storage.items[7].path, (home / "absent").string());
        EXPECT_EQ(storage.items[0].label, "Total opened jams size");
    }

    TEST_F(StorageTest, EveryAreaCountsItsOwnBytesOnce)
    {
        bytes("artifacts/jams/j1/wave.bin", 100);
        bytes("artifacts/exports/pack.zip", 20);
        // stray.txt and cache/x are outside jams and exports, so they count as other artifacts: 3
        // + 4 = 7.
        bytes("artifacts/stray.txt", 3);
        bytes("artifacts/cache/x", 4);
        bytes("db/vex_mold.sqlite3", 50);
        bytes("logs/web-ui.log", 7);
        bytes("desktop-config.json", 11);
        // The pointer file is written empty here; set_active_payload_version below gives it its 7
        // bytes.
        bytes("runtime/active-payload-version", 0);
        bytes("runtime/ready", 1);
        make_bootable("runtime/payloads/0.2.25");
        bytes("runtime/payloads/0.2.25/model.bin", 1000);
        bytes("runtime/payloads/0.2.24/model.bin", 300);
        // Folders named ".staging-" plus anything, including nothing, and plain files in the
        // payload cache (9000 + 9000 + 8000 bytes) fall into no item.
        bytes("runtime/payloads/.staging-0.2.26/part", 9000);
        bytes("runtime/payloads/.staging-/part", 9000);
        // ".staging" without the dash is an ordinary cached folder and counts as inactive.
        bytes("runtime/payloads/.staging/part", 5);
        bytes("runtime/payloads/stray-file", 8000);
        ASSERT_TRUE(payload::set_active_payload_version(home.path(), "0.2.25"));
        // Links anywhere count 0 and are never followed.
        elsewhere.write("big", std::string(4096, 'v'));
        fs::create_symlink(elsewhere.path(), home / "artifacts/jams/link-to-elsewhere");
        fs::create_symlink(elsewhere.path(), home / "link-in-root");
        // A link from logs back to the data directory makes a cycle, which a walk that followed
        // links would never leave.
        fs::create_symlink(home.path(), home / "logs/cycle");

        auto sizes = sizes_by_key(collect_storage_diagnostics(config));
        EXPECT_EQ(sizes["analysis_artifacts"], 100u);
        EXPECT_EQ(sizes["exports"], 20u);
        EXPECT_EQ(sizes["other_artifacts"], 7u);
        // The pointer ("0.2.25\n") and ready marker beside the active payload.
        EXPECT_EQ(sizes["runtime_in_use"], 1000u + 7u + 1u);
        // The inactive payload cache holds 0.2.24 (300) plus ".staging" (5).
        EXPECT_EQ(sizes["inactive_payload_cache"], 300u + 5u);
        EXPECT_EQ(sizes["database"], 50u);
        EXPECT_EQ(sizes["logs"], 7u);
        // Only desktop-config.json counts here; link-in-root adds nothing.
        EXPECT_EQ(sizes["other_app_files"], 11u);
        auto storage = collect_storage_diagnostics(config);
        // 1508 bytes in all. The 26000 bytes of staging folders and the stray file are in no item
        // and not in the total.
        EXPECT_EQ(storage.total_bytes, 100u + 20 + 7 + 1008 + 305 + 50 + 7 + 11);
        // When the active payload boots, runtime_in_use points at its folder.
        EXPECT_EQ(storage.items[3].path, (home / "runtime/payloads/0.2.25").string());
    }

    TEST_F(StorageTest, ActivePayloadThatDoesNotBootCountsNowhere)
    {
        bytes("runtime/payloads/0.2.25/model.bin", 1000);
        bytes("runtime/payloads/0.2.24/model.bin", 300);
        bytes("runtime/other", 2);
        ASSERT_TRUE(payload::set_active_payload_version(home.path(), "0.2.25"));
        auto storage = collect_storage_diagnostics(config);
        auto sizes = sizes_by_key(storage);
        // Without the boot markers, 0.2.25's 1000 bytes count nowhere, and runtime_in_use holds
        // only runtime/other (2) and the pointer (7).
        EXPECT_EQ(sizes["runtime_in_use"], 2u + 7u);
        EXPECT_EQ(sizes["inactive_payload_cache"], 300u);
        // runtime_in_use falls back to the runtime folder as its path.
        EXPECT_EQ(storage.items[3].path, (home / "runtime").string());
    }

    TEST_F(StorageTest, LinkedAreasCountZeroAndStayOutOfTheRest)
    {
        elsewhere.write("big", std::string(4096, 'v'));
        fs::create_directories(home / "artifacts");
        // The jams folder itself and the logs folder are links to the same outside tree.
        fs::create_symlink(elsewhere.path(), home / "artifacts/jams");
        fs::create_symlink(elsewhere.path(), home / "logs");
        bytes("db", 5); // a file in place of the folder still counts as the database
        auto sizes = sizes_by_key(collect_storage_diagnostics(config));
        EXPECT_EQ(sizes["analysis_artifacts"], 0u);
        // The linked jams folder is not counted again as another artifact.
        EXPECT_EQ(sizes["other_artifacts"], 0u);
        EXPECT_EQ(sizes["logs"], 0u);
        EXPECT_EQ(sizes["database"], 5u);
        // Neither the linked logs nor the db file is counted again in the rest of the data
        // directory.
        EXPECT_EQ(sizes["other_app_files"], 0u);
    }

    TEST_F(StorageTest, SparseFileCountsItsLength)
    {
        fs::create_directories(home / "logs");
        int fd = ::open((home / "logs/sparse.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The file is 1 GiB long with no data written, so it is counted by its length, not by the
        // blocks it uses.
        ASSERT_EQ(::ftruncate(fd, 1 << 30), 0);
        ::close(fd);
        EXPECT_EQ(path_size_bytes(home / "logs"), 1u << 30);
        // A missing path counts as 0, not as an error.
        EXPECT_EQ(path_size_bytes(home / "logs/missing"), 0u);
        // Excluding logs leaves nothing, because the data directory holds only that folder.
        EXPECT_EQ(directory_size_bytes_excluding(home.path(), { home / "logs" }), 0u);
        // 1u << 30 is 1073741824 bytes.
        EXPECT_EQ(directory_size_bytes_excluding(home.path(), {}), 1u << 30);
    }

    // The screen's refreshes between two requests of the user reuse the last walk; every moment
    // the user can expect exact figures measures afresh. Times are given, not waited for.
    TEST(StorageSectionCache, MeasuresAfreshWhenTheUserCanExpectExactFigures)
    {
        using Clock = StorageSectionCache::Clock;
        using std::chrono::seconds;
        using Then = std::function<std::pair<Clock::duration, bool>(
            StorageSectionCache&, const AppConfig&, const test::TempDir&)>;
        struct Case {
            const char* name;
            // After the first request (at time 0) a file is added deep inside a jam; then this
            // runs and answers the time and freshness of the request that is checked.
            Then then;
            bool exact; // the checked request sees the added file
        };
        // A refresh 3 s later reuses the walk. A fresh request, invalidate(), or an 11 s gap
        // measures again. Refreshes every 3 s keep reusing the walk for 297 s, but by 300 s it is
        // too old. A new folder directly under jams triggers a new measurement even on a refresh.
        const Case cases[] = {
            { "a refresh in between",
                [](auto&, auto&, auto&) {
                    return std::pair { Clock::duration(seconds(3)), false };
                },
                false },
            { "a fresh request",
                [](auto&, auto&, auto&) { return std::pair { Clock::duration(seconds(3)), true }; },
                true },
            { "after a clean-up",
                [](StorageSectionCache& cache, auto&, auto&) {
                    cache.invalidate();
                    return std::pair { Clock::duration(seconds(3)), false };
                },
                true },
            { "after a pause (the screen was away)",
                [](auto&, auto&, auto&) {
                    return std::pair { Clock::duration(seconds(11)), false };
                },
                true },
            { "refreshes for longer than a walk may age",
                [](StorageSectionCache& cache, const AppConfig& config, auto&) {
                    for (int t = 3; t < 300; t += 3) {
                        const auto sizes = sizes_by_key(
                            cache.get(config, false, Clock::time_point {} + seconds(t)));
                        EXPECT_EQ(sizes.at("analysis_artifacts"), 100u) << t;
                    }
                    return std::pair { Clock::duration(seconds(300)), false };
                },
                true },
            { "a new jam folder",
                [](auto&, auto&, const test::TempDir& data) {
                    data.write("artifacts/jams/jam-2/c.bin", "");
                    return std::pair { Clock::duration(seconds(3)), false };
                },
                true },
        };
        for (const auto& c : cases) {
            // Each case gets its own data directory and cache, so no walk is carried over from an
            // earlier case.
            test::TempDir data { "brx-diag-storage" };
            AppConfig config;
            config.vexmold_home = data.path();
            StorageSectionCache cache;
            data.write("artifacts/jams/jam-1/a.bin", std::string(100, 'a'));
            data.write("logs/web-ui.log", std::string(7, 'l'));
            // t0 is the clock's epoch, and every request passes its time explicitly.
            const Clock::time_point t0 {};
            EXPECT_EQ(sizes_by_key(cache.get(config, false, t0)).at("analysis_artifacts"), 100u)
                << c.name;

            // b.bin is added inside an existing jam folder, which a reused walk does not see, so
            // the figure stays 100.
            data.write("artifacts/jams/jam-1/b.bin", std::string(50, 'b'));
            const auto [after, fresh] = c.then(cache, config, data);
            const auto sizes = sizes_by_key(cache.get(config, fresh, t0 + after));
            EXPECT_EQ(sizes.at("analysis_artifacts"), c.exact ? 150u : 100u) << c.name;
            // Logs never change, so they read 7 in every case.
            EXPECT_EQ(sizes.at("logs"), 7u) << c.name;
        }
    }

    TEST_F(StorageTest, SectionCacheKeepsDataDirectoriesApart)
    {
        using Clock = StorageSectionCache::Clock;
        StorageSectionCache cache;
        bytes("logs/a.log", 10);
        test::TempDir other { "brx-diag-storage" };
        other.write("logs/a.log", std::string(20, 'x'));
        AppConfig other_config;
        other_config.vexmold_home = other.path();
        const Clock::time_point t0 {};
        EXPECT_EQ(sizes_by_key(cache.get(config, false, t0)).at("logs"), 10u);
        const auto logs = [&](const AppConfig& settings, int second) {
            return sizes_by_key(cache.get(settings, false, t0 + std::chrono::seconds(second)))
                .at("logs");
        };
        // One second later, the other data directory is measured for itself (20) rather than
        // served from the first directory's walk.
        EXPECT_EQ(logs(other_config, 1), 20u);
        // Going back to the first directory gives its own 10, never the other directory's figure.
        EXPECT_EQ(logs(config, 2), 10u);
    }

} // namespace
} // namespace brx::diagnostics
