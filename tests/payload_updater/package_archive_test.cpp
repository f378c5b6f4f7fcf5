/*
 * Tests extraction of tar.gz payload archives into a staging folder and the joining of downloaded
 * chunks back into one archive. Archives are built entry by entry with libarchive through
 * add_entry, so hostile names, links and entry types can be written directly. Each extraction goes
 * into a fresh stage. A separate outside folder must stay empty, showing that nothing was written
 * through links or absolute paths. Only the leading text of each error is compared where details
 * vary.
 */
#include "payload/package_archive.h"

#include "core/fs.h"
#include "core/sha256.h"
#include "support/temp_dir.h"
#include "support/unremovable.h"
#include "update_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace brx::payload {
namespace {

// Appends one raw entry to an archive being written.
void add_entry(archive* a, const std::string& name, mode_t type, const std::string& content = "", mode_t perm = 0644,
    const std::string& link = "", bool hard = false)
{
    // A symlink target is set only for symlinks, and a hard link reuses link as its target. Only
    // regular, non-hard-link entries carry data.
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    if (type == AE_IFLNK)
        archive_entry_set_symlink(e, link.c_str());
    if (hard)
        archive_entry_set_hardlink(e, link.c_str());
    // The header size must match the bytes written afterwards, so it is zero for everything
    // without data.
    archive_entry_set_size(e, type == AE_IFREG && !hard ? static_cast<la_int64_t>(content.size()) : 0);
    archive_write_header(a, e);
    if (type == AE_IFREG && !hard)
        archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
}

class PackageArchiveTest : public ::testing::Test {
protected:
    // Each call writes a new numbered archive. The counter is shared with fresh_stage, so no two
    // names repeat.
    std::filesystem::path archive_of(const std::function<void(archive*)>& entries)
    {
        const auto path = m_dir / ("a" + std::to_string(m_count++) + ".tar.gz");
        EXPECT_TRUE(write_file(path, test::UpdateHost::make_tar_gz({}, entries)));
        return path;
    }
    std::filesystem::path fresh_stage()
    {
        const auto stage = m_dir / ("stage" + std::to_string(m_count++));
        EXPECT_TRUE(create_dir_all(stage));
        return stage;
    }
    test::TempDir m_dir { "brx-package" };
    // The target that links and absolute paths try to reach; it must stay empty.
    test::TempDir m_outside { "brx-outside" };
    int m_count = 0;
};

// "." and "./" are empty once normalised, and hard links and FIFOs are refused by type. Writing
// x/planted after x became a link fails at its parent, so nothing is written through the link.
TEST_F(PackageArchiveTest, HostileEntriesAreRefusedWithoutWritingOutside)
{
    const std::string outside = m_outside.path().string();
    struct Case {
        const char* name;
        std::function<void(archive*)> entries;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {"dot-dot", [](archive* a) { add_entry(a, "a/../../evil", AE_IFREG, "x"); }, "Payload path may not contain '..'"},
        {"absolute", [&](archive* a) { add_entry(a, outside + "/abs", AE_IFREG, "x"); }, "Payload path must be relative"},
        {"dot directory", [](archive* a) { add_entry(a, ".", AE_IFDIR); }, "Payload path may not be empty"},
        {"dot slash", [](archive* a) { add_entry(a, "./", AE_IFDIR); }, "Payload path may not be empty"},
        {"hard link", [](archive* a) {
             add_entry(a, "f", AE_IFREG, "x");
             add_entry(a, "g", AE_IFREG, "", 0644, "f", true);
         },
            "Unsupported entry type in payload archive g: Link"},
        {"link then write through", [&](archive* a) {
             add_entry(a, "x", AE_IFLNK, "", 0777, outside);
             add_entry(a, "x/planted", AE_IFREG, "evil");
         },
            "Failed to create archive parent "},
        {"fifo", [](archive* a) { add_entry(a, "pipe", AE_IFIFO); }, "Unsupported entry type in payload archive pipe: Fifo"},
        {"control character", [](archive* a) { add_entry(a, "a/\x01" "b", AE_IFREG, "x"); },
            "Payload path may not contain control characters: a/\\u0001b"},
        {"delete character", [](archive* a) { add_entry(a, "\x7f", AE_IFDIR); },
            "Payload path may not contain control characters: \\u007f"},
        {"control character in a link's name", [](archive* a) { add_entry(a, "bin/\x1f", AE_IFLNK, "", 0777, "x"); },
            "Payload path may not contain control characters: bin/\\u001f"},
    };
    for (const auto& c : cases) {
        const auto stage = fresh_stage();
        auto result = extract_package_archive(archive_of(c.entries), stage);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().substr(0, c.expected_prefix.size()), c.expected_prefix) << c.name << ": " << result.error();
        // After each row, nothing has been written outside the stage.
        EXPECT_TRUE(std::filesystem::is_empty(m_outside.path())) << c.name;
        EXPECT_FALSE(std::filesystem::exists(m_dir.path().parent_path() / "evil")) << c.name;
    }
}

// A later entry with the same name replaces the link itself; the victim it pointed at keeps its
// bytes.
TEST_F(PackageArchiveTest, LinksAreReplacedNeverWrittenThrough)
{
    const auto victim = m_outside / "victim.txt";
    ASSERT_TRUE(write_file(victim, "original"));
    const auto stage = fresh_stage();
    auto result = extract_package_archive(archive_of([&](archive* a) {
        add_entry(a, "y", AE_IFLNK, "", 0777, victim.string());
        add_entry(a, "y", AE_IFREG, "replacement");
    }),
        stage);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*read_file(victim), "original");
    EXPECT_EQ(*read_file(stage / "y"), "replacement");
    EXPECT_FALSE(std::filesystem::is_symlink(stage / "y"));
}

// Parents are created when a file comes before its directory entry. A directory or file standing
// where a link arrives is replaced. The set-user-ID bit of 04755 is dropped, leaving 0755. Link
// targets are stored as written, even ../somewhere, because they are never followed.
TEST_F(PackageArchiveTest, TypesModesAndReplacements)
{
    const auto stage = fresh_stage();
    ASSERT_TRUE(create_dir_all(stage / "was-dir" / "inner"));
    ASSERT_TRUE(write_file(stage / "was-file", "old"));
    auto result = extract_package_archive(archive_of([](archive* a) {
        add_entry(a, "deep/nested/file.txt", AE_IFREG, "hello"); // parents listed later or never
        add_entry(a, "deep", AE_IFDIR, "", 0700);
        add_entry(a, "bin/tool", AE_IFREG, "#!/bin/sh\n", 04755);
        add_entry(a, "was-dir", AE_IFLNK, "", 0777, "bin/tool");
        add_entry(a, "was-file", AE_IFLNK, "", 0777, "../somewhere");
    }),
        stage);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*read_file(stage / "deep/nested/file.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((stage / "bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(std::filesystem::read_symlink(stage / "was-dir"), "bin/tool");
    EXPECT_EQ(std::filesystem::read_symlink(stage / "was-file"), "../somewhere");
}

// A link entry replaces what stands at its place step by step, and the step that failed is told.
TEST_F(PackageArchiveTest, ReplacingWhatStandsInTheWayTellsWhichStepFailed)
{
    // Reading what is there fails: a name longer than the file system allows.
    const std::string long_name(300, 'n');
    auto stage = fresh_stage();
    auto result = extract_package_archive(
        archive_of([&](archive* a) { add_entry(a, long_name, AE_IFLNK, "", 0777, "x"); }), stage);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "Failed to inspect existing archive destination " + (stage / long_name).string()
            + ": File name too long (os error 36)");

    // A directory in the way that cannot be removed.
    stage = fresh_stage();
    ASSERT_TRUE(create_dir_all(stage / "d"));
    ASSERT_TRUE(write_file(stage / "d" / "stuck", "x"));
    // The file pinned here keeps its directory from being removed, so the removal step fails with
    // EPERM.
    test::Unremovable stuck(stage / "d" / "stuck");
    if (!stuck.active())
        GTEST_SKIP() << "this file system cannot pin a file";
    result = extract_package_archive(archive_of([&](archive* a) { add_entry(a, "d", AE_IFLNK, "", 0777, "x"); }), stage);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "Failed to remove existing directory " + (stage / "d").string() + ": Operation not permitted (os error 1)");
}

// Chunks are joined in the order given. Size is checked before the digest. The same bytes in
// another order keep the size but fail the digest, and a missing chunk fails when opened.
TEST_F(PackageArchiveTest, AssemblyChecksSizeAndDigest)
{
    const auto c0 = m_dir / "c0", c1 = m_dir / "c1", c2 = m_dir / "c2";
    ASSERT_TRUE(write_file(c0, "abc"));
    ASSERT_TRUE(write_file(c1, "def"));
    ASSERT_TRUE(write_file(c2, "g"));
    const auto out = m_dir / "joined";
    ASSERT_TRUE(assemble_archive_from_chunks({c0, c1, c2}, out, 7, sha256_hex("abcdefg")));
    EXPECT_EQ(*read_file(out), "abcdefg");
    EXPECT_EQ(assemble_archive_from_chunks({c0, c1}, out, 7, sha256_hex("abcdefg")).error(),
        "Payload archive size mismatch: expected 7, got 6");
    EXPECT_EQ(assemble_archive_from_chunks({c1, c0, c2}, out, 7, sha256_hex("abcdefg")).error(),
        "Payload archive hash mismatch: expected " + sha256_hex("abcdefg") + ", got " + sha256_hex("defabcg"));
    // 22 is the length of "Failed to open chunk /".
    EXPECT_EQ(assemble_archive_from_chunks({m_dir / "none"}, out, 7, sha256_hex("x")).error().substr(0, 22),
        "Failed to open chunk /");
}

} // namespace
} // namespace brx::payload
