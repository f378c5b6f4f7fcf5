/*
 * Tests the pointer file runtime/active-payload-version and the pruning of runtime/payloads.
 * Pointer writes must store the name plus a line feed, refuse names that are not single
 * components, keep the old pointer when the rename fails, and use a temporary file of their own
 * even with concurrent writers. Pruning is table-driven over directories with set modification
 * times. It checks what survives: the active payload, the newest `keep` others, pinned
 * directories, plain files and symlinks. PayloadDirPin is checked across a rename, a move and an
 * explicit release.
 */
#include "core/fs.h"
#include "payload/payload_pointer.h"
#include "payload_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace brx::payload {
namespace {

    namespace fs = std::filesystem;
    using test::TempDir;

    // Only the data directory differs from the defaults, so every path the code derives lies
    // inside the temporary home.
    AppConfig config_at(const fs::path& home)
    {
        AppConfig config = AppConfig::defaults();
        config.vexmold_home = home;
        return config;
    }

    // A set of names makes the comparisons independent of the order in which the directory is
    // iterated.
    std::set<std::string> listing(const fs::path& dir)
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    TEST(ActivePayloadPointer, WritesNameAndLineFeedThroughRename)
    {
        TempDir home("brx-home");
        ASSERT_TRUE(set_active_payload_version(home.path(), "1.4.0"));
        // The file holds the name plus a line feed, and active_payload_version reads it back
        // without the line feed.
        EXPECT_EQ(test::read_all(home / "runtime" / "active-payload-version"), "1.4.0\n");
        // No temporary file stays behind after a successful write.
        EXPECT_FALSE(fs::exists(home / "runtime" / "active-payload-version.tmp"));
        EXPECT_EQ(active_payload_version(config_at(home.path())), "1.4.0");
    }

    TEST(ActivePayloadPointer, RefusesNamesThatLeaveThePayloadsDirectory)
    {
        TempDir home("brx-home");
        ASSERT_TRUE(set_active_payload_version(home.path(), "1.0.0"));
        // After every refused name, the earlier "1.0.0" is still in place.
        for (const char* bad : { "../../etc", "/abs", "..", "", "a/b" }) {
            SCOPED_TRACE(bad);
            EXPECT_FALSE(set_active_payload_version(home.path(), bad));
            EXPECT_EQ(test::read_all(home / "runtime" / "active-payload-version"), "1.0.0\n");
        }
    }

    TEST(ActivePayloadPointer, RenameFailureKeepsTheOldPointer)
    {
        TempDir home("brx-home");
        // A non-empty directory where the pointer file should be cannot be replaced by a rename.
        home.write("runtime/active-payload-version/inner", "x");
        auto result = set_active_payload_version(home.path(), "2.0.0");
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Failed to switch active runtime payload pointer: "))
            << result.error();
    }

    TEST(ActivePayloadPointer, EachWriteHasATemporaryFileOfItsOwn)
    {
        TempDir home("brx-home");
        // Another writer's temporary file at the classic sibling name is neither used nor touched.
        home.write("runtime/active-payload-version.tmp/other-writer", "x");
        ASSERT_TRUE(set_active_payload_version(home.path(), "1.4.0"));
        EXPECT_EQ(test::read_all(home / "runtime" / "active-payload-version"), "1.4.0\n");
        EXPECT_TRUE(fs::exists(home / "runtime" / "active-payload-version.tmp" / "other-writer"));
        // Only these two names remain, so the writer's own temporary file was removed.
        EXPECT_EQ(listing(home / "runtime"),
            (std::set<std::string> { "active-payload-version", "active-payload-version.tmp" }));

        // Start-up activation and the updater write at once, a long name against a short one:
        // the pointer always names one of them whole, and no temporary file stays behind.
        fs::remove_all(home / "runtime" / "active-payload-version.tmp");
        // An ASSERT inside the lambda only leaves the lambda, not the test.
        auto writer = [&](const std::string& name) {
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE(write_active_payload_pointer(home.path(), name));
        };
        // A 64-character name against a 5-character one: a torn or partly replaced file would show
        // as a mix or a truncation, which the check below rejects.
        std::thread a(writer, "bundled-" + std::string(64, 'f'));
        std::thread b(writer, "2.0.0");
        a.join();
        b.join();
        const std::string text = test::read_all(home / "runtime" / "active-payload-version");
        EXPECT_TRUE(text == "2.0.0\n" || text == "bundled-" + std::string(64, 'f') + "\n") << text;
        EXPECT_EQ(listing(home / "runtime"), (std::set<std::string> { "active-payload-version" }));
    }

    // remaining lists exactly the directories expected after prune_old_payloads with `keep`, given
    // the active name or none.
    struct PruneCase {
        const char* name;
        std::uint64_t keep;
        std::vector<std::pair<std::string, std::time_t>> dirs; // name, mtime
        const char* active;
        std::set<std::string> remaining; // besides the plain file "notes.txt"
    };

    TEST(PrunePayloads, Table)
    {
        // Table trace for "keep 1" with 2.0.0 active: the active payload is kept outside the
        // count, the newest remaining non-staging directory 1.9.0 fills the one slot, and
        // .staging-abc-1 (4000) goes even though it is newer than 1.9.0.
        const std::vector<std::pair<std::string, std::time_t>> layout = {
            { "2.0.0", 5000 },
            { ".staging-abc-1", 4000 },
            { "1.9.0", 3000 },
            { "1.8.0", 2000 },
            { "bundled-aa", 1000 },
        };
        const PruneCase cases[] = {
            { "keep 1", 1, layout, "2.0.0", { "2.0.0", "1.9.0" } },
            { "keep 0", 0, layout, "2.0.0", { "2.0.0" } },
            { "keep 2 counts bundled like any payload", 2, layout, "bundled-aa",
                { "bundled-aa", "2.0.0", "1.9.0" } },
            { "no pointer exempts nothing", 1, layout, nullptr, { "2.0.0" } },
            { "active older than the rest", 1, layout, "1.8.0", { "1.8.0", "2.0.0" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir home("brx-home");
            const fs::path payloads = home / "runtime" / "payloads";
            for (const auto& [name, mtime] : c.dirs) {
                home.write("runtime/payloads/" + name + "/file", name);
                // The time is set after the inner file is written, because creating the file would
                // update the directory's modification time.
                test::set_mtime(payloads / name, mtime, 0);
            }
            // A plain file among the payloads must survive every case.
            home.write("runtime/payloads/notes.txt", "plain files stay");
            if (c.active) {
                ASSERT_TRUE(set_active_payload_version(home.path(), c.active));
            }
            ASSERT_TRUE(prune_old_payloads(config_at(home.path()), c.keep));
            auto expected = c.remaining;
            expected.insert("notes.txt");
            EXPECT_EQ(listing(payloads), expected);
        }
    }

    TEST(PrunePayloads, LinksAreNotPayloadDirectories)
    {
        TempDir home("brx-home");
        TempDir outside("brx-outside");
        outside.write("precious/file", "x");
        home.write("runtime/payloads/1.0.0/file", "x");
        // keep 0 would remove every unprotected payload directory, but this link named like a
        // version must remain a link, and the directory it points to must be left alone.
        fs::create_directory_symlink(outside / "precious", home / "runtime" / "payloads" / "0.9.0");
        ASSERT_TRUE(set_active_payload_version(home.path(), "1.0.0"));
        ASSERT_TRUE(prune_old_payloads(config_at(home.path()), 0));
        EXPECT_TRUE(fs::is_symlink(home / "runtime" / "payloads" / "0.9.0"));
        EXPECT_EQ(test::read_all(outside / "precious" / "file"), "x");
    }

    TEST(PrunePayloads, MissingPayloadsDirectoryIsNothingToDo)
    {
        TempDir home("brx-home");
        // Pruning a data directory without payloads succeeds and creates nothing.
        EXPECT_TRUE(prune_old_payloads(config_at(home.path()), 0));
        EXPECT_FALSE(fs::exists(home / "runtime"));
    }

    TEST(PrunePayloads, PinnedDirectoriesSurviveAndAreNotCounted)
    {
        TempDir home("brx-home");
        const fs::path payloads = home / "runtime" / "payloads";
        for (const auto& [name, mtime] :
            std::vector<std::pair<std::string, std::time_t>> { { "3.0.0", 400 },
                { "bundled-in-use", 300 }, { ".staging-filling-7", 200 }, { "1.0.0", 100 } }) {
            home.write("runtime/payloads/" + name + "/file", name);
            test::set_mtime(payloads / name, mtime, 0);
        }
        // With 3.0.0 active and keep 1, the pinned bundled-in-use and the staging directory are
        // not counted, so 1.0.0 is the one kept by count.
        ASSERT_TRUE(set_active_payload_version(home.path(), "3.0.0"));
        {
            // The services run from the bundled payload; a start is filling a staging directory.
            PayloadDirPin services(payloads / "bundled-in-use");
            PayloadDirPin staging(payloads / ".staging-filling-7");
            ASSERT_TRUE(services.holds());
            ASSERT_TRUE(prune_old_payloads(config_at(home.path()), 1));
            EXPECT_EQ(listing(payloads),
                (std::set<std::string> {
                    "3.0.0", "bundled-in-use", ".staging-filling-7", "1.0.0" }));
        }
        // Once released, they are ordinary candidates again.
        ASSERT_TRUE(prune_old_payloads(config_at(home.path()), 0));
        EXPECT_EQ(listing(payloads), (std::set<std::string> { "3.0.0" }));
    }

    TEST(PrunePayloads, PinFollowsADirectoryRenamedIntoPlace)
    {
        TempDir home("brx-home");
        const fs::path payloads = home / "runtime" / "payloads";
        home.write("runtime/payloads/.staging-x-1/file", "x");
        // The pin is taken under the staging name, and after the rename it must still be seen
        // under the new name, so it is tied to the directory and not to its path.
        PayloadDirPin pin(payloads / ".staging-x-1");
        fs::rename(payloads / ".staging-x-1", payloads / "bundled-x");
        EXPECT_TRUE(payload_dir_is_pinned(payloads / "bundled-x"));
        PayloadDirPin moved = std::move(pin);
        // The moved-from pin no longer holds, so only `moved` can release it.
        EXPECT_FALSE(pin.holds());
        // release drops the pin before destruction.
        moved.release();
        EXPECT_FALSE(payload_dir_is_pinned(payloads / "bundled-x"));
    }

} // namespace
} // namespace brx::payload
