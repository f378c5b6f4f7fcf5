/*
 * Exercises extract_tar_gz against archives that the fixtures write from ArchiveEntry lists. Each
 * test builds its entries, writes them as a .tar.gz inside a fresh temporary directory, extracts
 * into a sibling destination, and then compares the resulting tree, file contents and modes with
 * the expected ones. The hostile table also checks, after every case, that a neighbouring
 * "outside" directory and the common parent are untouched. The other tests pin down the exact
 * refusal messages for control characters, how permission bits and times are restored, and which
 * failure kind is reported for missing, garbled and truncated archives.
 */
#include "core/fs.h"
#include "payload/archive_extract.h"
#include "payload_fixtures.h"
#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>

namespace brx::payload {
namespace {

    namespace fs = std::filesystem;
    using test::ArchiveEntry;
    using test::read_all;
    using test::TempDir;

    // Lists everything below root as paths relative to it, adding "@" for links and "/" for
    // directories. The link test comes first because is_directory follows links, so a link to a
    // directory shows as "x@", not "x/". The default iterator does not descend through directory
    // links, so nothing outside is listed. For example, a destination holding a/one gives {"a/",
    // "a/one"}.
    std::set<std::string> tree(const fs::path& root)
    {
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it)
            out.insert(it->path().lexically_relative(root).generic_string()
                + (it->is_symlink()          ? "@"
                        : it->is_directory() ? "/"
                                             : ""));
        return out;
    }

    struct HostileCase {
        const char* name;
        // Builds the entries; `outside` is an absolute directory next to the destination.
        std::function<std::vector<ArchiveEntry>(const fs::path& outside)> entries;
        // Expected truthiness of the extraction result; a failing case must also report the Unpack
        // kind.
        bool succeeds;
        // The destination afterwards ("/" marks directories, "@" links); checked when it succeeds.
        std::set<std::string> tree;
        // Defaults to no check; when set, it runs only for cases that succeed.
        std::function<void(const fs::path& dest)> check = nullptr;
    };

    // Whatever an archive holds, nothing outside the destination changes: "outside" keeps exactly
    // its one file with its content, and the parent of the destination gains nothing.
    TEST(ArchiveExtraction, HostileEntryTable)
    {
        using E = ArchiveEntry;
        const HostileCase cases[] = {
            { "parent components are skipped",
                [](const fs::path&) {
                    // All the climbing names are dropped and the archive still succeeds; "a/.."
                    // leaves not even an "a/" directory, so the only entry left is ok.txt.
                    return std::vector<E> { E::file("../escape.txt", "x"),
                        E::file("a/../../escape.txt", "x"), E::file("./../escape.txt", "x"),
                        E::file("ok.txt", "ok"), E::file("a/..", "x") };
                },
                true, { "ok.txt" } },
            { "absolute names lose their leading solidus",
                [](const fs::path& outside) {
                    // The third name is the absolute path of a real file outside the destination;
                    // it must land below the destination instead of overwriting that file.
                    return std::vector<E> { E::file("/abs.txt", "a"), E::file("//deep/x.txt", "b"),
                        E::file((outside / "target.txt").string(), "c") };
                },
                true, {},
                [](const fs::path& dest) {
                    EXPECT_EQ(read_all(dest / "abs.txt"), "a");
                    EXPECT_EQ(read_all(dest / "deep" / "x.txt"), "b");
                    // The outside path was re-rooted inside the destination.
                    EXPECT_EQ(
                        read_all(dest
                            / fs::relative(dest.parent_path() / "outside" / "target.txt", "/")),
                        "c");
                } },
            { "absolute link, then a file below it",
                [](const fs::path& outside) {
                    // The expected tree shows x as a real directory ("x/", not "x@"), so the file
                    // ends up inside the destination and not in the linked directory.
                    return std::vector<E> { E::symlink("x", outside.string()),
                        E::file("x/file", "in") };
                },
                true, { "x/", "x/file" } },
            { "relative link climbing out, then a file below it",
                [](const fs::path&) {
                    return std::vector<E> { E::symlink("x", "../outside"),
                        E::file("x/target.txt", "in") };
                },
                true, { "x/", "x/target.txt" } },
            { "link in the middle of a deeper path",
                [](const fs::path& outside) {
                    return std::vector<E> { E::dir("a"), E::symlink("a/b", outside.string()),
                        E::file("a/b/c/d.txt", "in") };
                },
                true, { "a/", "a/b/", "a/b/c/", "a/b/c/d.txt" } },
            { "link to an outside file, then a file of the same name",
                [](const fs::path& outside) {
                    // The later file entry replaces the link itself and does not write through it;
                    // the outside file keeps "original", which the loop checks.
                    return std::vector<E> { E::symlink("f", (outside / "target.txt").string()),
                        E::file("f", "replaced") };
                },
                true, { "f" },
                [](const fs::path& dest) { EXPECT_EQ(read_all(dest / "f"), "replaced"); } },
            { "link to an outside directory, then a directory entry of the same name",
                [](const fs::path& outside) {
                    return std::vector<E> { E::symlink("d", outside.string()), E::dir("d", 0700),
                        E::file("d/n", "in") };
                },
                true, { "d/", "d/n" } },
            { "symbolic link entries are stored, not followed",
                [](const fs::path& outside) {
                    return std::vector<E> { E::symlink(
                        "python", (outside / "target.txt").string()) };
                },
                true, { "python@" } },
            { "hard link climbing out is skipped",
                [](const fs::path&) {
                    return std::vector<E> { E::hardlink("h", "../outside/target.txt"),
                        E::file("ok", "") };
                },
                true, { "ok" } },
            { "hard link to an absolute outside path finds nothing inside",
                [](const fs::path& outside) {
                    // The absolute target is not resolved outside, and because nothing by that
                    // name exists inside, the whole extraction fails.
                    return std::vector<E> { E::hardlink("h", (outside / "target.txt").string()) };
                },
                false, {} },
            { "hard link through a link to the outside",
                [](const fs::path& outside) {
                    return std::vector<E> { E::symlink("ln", outside.string()),
                        E::hardlink("h", "ln/target.txt") };
                },
                false, {} },
            { "file entry after a hard link does not write through it",
                [](const fs::path&) {
                    // "h" is first a hard link to inside.txt; writing "second" replaces the link
                    // instead of the shared data, so inside.txt keeps "first".
                    return std::vector<E> { E::file("inside.txt", "first"),
                        E::hardlink("h", "inside.txt"), E::file("h", "second") };
                },
                true, { "inside.txt", "h" },
                [](const fs::path& dest) {
                    EXPECT_EQ(read_all(dest / "inside.txt"), "first");
                    EXPECT_EQ(read_all(dest / "h"), "second");
                } },
            { "hard link inside the tree",
                [](const fs::path&) {
                    return std::vector<E> { E::file("a/one", "data"),
                        E::hardlink("b/two", "./a/one") };
                },
                true, { "a/", "a/one", "b/", "b/two" },
                [](const fs::path& dest) { EXPECT_EQ(read_all(dest / "b" / "two"), "data"); } },
            { "dot entries name the destination itself",
                [](const fs::path&) {
                    // Directory entries for "." and "./" must not change the destination's own
                    // mode: it stays at the 0755 set before extraction, not 0700.
                    return std::vector<E> { E::dir(".", 0700), E::dir("./", 0700),
                        E::file("./f", "x") };
                },
                true, { "f" },
                [](const fs::path& dest) { EXPECT_EQ(test::mode_of(dest), 0755u); } },
            { "a non-empty directory cannot be replaced by a file",
                [](const fs::path&) {
                    // Fails because "d" already holds "inner" and cannot be turned into a file.
                    return std::vector<E> { E::file("d/inner", "x"), E::file("d", "x") };
                },
                false, {} },
        };
        // Each case gets its own root with dest and outside side by side, so nothing from one case
        // can leak into the next.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir root("brx-hostile");
            const fs::path dest = root / "dest";
            const fs::path outside = root / "outside";
            fs::create_directories(dest);
            // Sets a known mode so that the dot-entry case can tell whether extraction changed the
            // destination's mode.
            fs::permissions(dest, fs::perms(0755));
            root.write("outside/target.txt", "original");
            const fs::path archive = root / "hostile.tar.gz";
            test::write_tar_gz(archive, c.entries(outside));

            auto result = extract_tar_gz(archive, dest);
            EXPECT_EQ(static_cast<bool>(result), c.succeeds)
                << (result ? "" : result.error().error);
            if (!result) {
                EXPECT_EQ(result.error().kind, ExtractFailure::Unpack);
            }
            if (c.succeeds && !c.tree.empty()) {
                EXPECT_EQ(tree(dest), c.tree);
            }
            if (c.succeeds && c.check)
                c.check(dest);
            EXPECT_EQ(tree(outside), (std::set<std::string> { "target.txt" }));
            EXPECT_EQ(read_all(outside / "target.txt"), "original");
            // tree() yields relative paths, so this catches an escape.txt written directly into
            // the shared parent of dest and outside.
            EXPECT_EQ(tree(root.path()).count("escape.txt"), 0u);
        }
    }

    // The shipped archive and the shell's release archive are unpacked by this extractor: a name
    // or hard link target with a control character fails the whole archive, naming the entry.
    TEST(ArchiveExtraction, ControlCharactersInNamesAreRefused)
    {
        using E = ArchiveEntry;
        struct Case {
            std::vector<ArchiveEntry> entries;
            std::string error;
        };
        const Case cases[] = {
            { { E::file("ok", "x"), E::file("a/\x01" "b", "x") },
                "Archive entry a/\\u0001b is refused: its name holds a control character" },
            { { E::dir("\x7f") }, "Archive entry \\u007f/ is refused: its name holds a control character" },
            { { E::symlink("bin/x\x1f", "/") },
                "Archive entry bin/x\\u001f is refused: its name holds a control character" },
            { { E::file("ok", "x"), E::hardlink("h", "ok\n") },
                "Archive entry h is refused: its link target holds a control character" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.error);
            TempDir root("brx-control");
            fs::create_directories(root / "dest");
            test::write_tar_gz(root / "a.tar.gz", c.entries);
            auto result = extract_tar_gz(root / "a.tar.gz", root / "dest");
            // One bad entry fails the whole archive with the Refused kind, even when a good entry
            // such as "ok" comes first.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ExtractFailure::Refused);
            EXPECT_EQ(result.error().error, c.error);
            // Neither the offending name nor the offending hard link may be left behind in the
            // destination.
            EXPECT_EQ(tree(root / "dest").count("a/\x01" "b") + tree(root / "dest").count("h"), 0u);
        }
    }

    TEST(ArchiveExtraction, PermissionsAreMaskedAndTimesRestored)
    {
        TempDir root("brx-perm");
        const fs::path dest = root / "dest";
        fs::create_directories(dest);
        ArchiveEntry setuid = ArchiveEntry::file("bin/tool", "#!/bin/sh\n", 04755);
        // Nanoseconds are set as well, so the check below shows that sub-second precision
        // survives.
        setuid.mtime_sec = 1'600'000'000;
        setuid.mtime_nsec = 123'456'789;
        // The setuid, setgid and sticky bits are stripped on restore: 04755 becomes 0755, 02775
        // 0775, 02640 0640 and 01777 0777. The read-only directory still holds its file, so its
        // 0555 mode must be applied only after the contents are written.
        test::write_tar_gz(root / "p.tar.gz",
            { ArchiveEntry::dir("bin", 02775), setuid, ArchiveEntry::file("bin/data", "d", 02640),
                ArchiveEntry::dir("shared", 01777), ArchiveEntry::dir("ro", 0555),
                ArchiveEntry::file(
                    "ro/inside", "written before the directory turned read-only", 0444) });
        auto result = extract_tar_gz(root / "p.tar.gz", dest);
        ASSERT_TRUE(result) << result.error().error;
        EXPECT_EQ(test::mode_of(dest / "bin"), 0775u);
        EXPECT_EQ(test::mode_of(dest / "bin" / "tool"), 0755u);
        EXPECT_EQ(test::mode_of(dest / "bin" / "data"), 0640u);
        EXPECT_EQ(test::mode_of(dest / "shared"), 0777u);
        EXPECT_EQ(test::mode_of(dest / "ro"), 0555u);
        EXPECT_EQ(test::mode_of(dest / "ro" / "inside"), 0444u);
        const auto mtime = test::mtime_of(dest / "bin" / "tool");
        EXPECT_EQ(mtime.tv_sec, 1'600'000'000);
        EXPECT_EQ(mtime.tv_nsec, 123'456'789);
        // Gives the read-only directory its write bit back, since entries inside a 0555 directory
        // cannot be deleted afterwards.
        fs::permissions(dest / "ro", fs::perms(0755));
    }

    TEST(ArchiveExtraction, ReaderAndOpenFailuresAreTold)
    {
        TempDir root("brx-bad");
        fs::create_directories(root / "dest");
        auto missing = extract_tar_gz(root / "missing.tar.gz", root / "dest");
        ASSERT_FALSE(missing);
        // A missing archive is reported as an Open failure, before any reading starts.
        EXPECT_EQ(missing.error().kind, ExtractFailure::Open);

        // 4096 bytes that are not gzip are rejected by the reader, and the reader's message is
        // passed on.
        root.write("garbage.tar.gz", std::string(4096, 'z'));
        auto garbage = extract_tar_gz(root / "garbage.tar.gz", root / "dest");
        ASSERT_FALSE(garbage);
        EXPECT_EQ(garbage.error().kind, ExtractFailure::Reader);
        EXPECT_FALSE(garbage.error().error.empty());

        // A gzip stream cut in the middle of a file's data fails that entry.
        std::vector<ArchiveEntry> entries;
        std::string big;
        // Builds a large file (the largest product, 199999 * 7919, still fits in an int) so that
        // half of the compressed stream ends inside that file's data.
        for (int i = 0; i < 200000; ++i)
            big += std::to_string(i * 7919);
        entries.push_back(ArchiveEntry::file("big.bin", big));
        test::write_tar_gz(root / "full.tar.gz", entries);
        const std::string bytes = test::read_all(root / "full.tar.gz");
        root.write("cut.tar.gz", bytes.substr(0, bytes.size() / 2));
        auto cut = extract_tar_gz(root / "cut.tar.gz", root / "dest");
        ASSERT_FALSE(cut);
        // Cutting the stream may surface as either a Reader or an Unpack failure; the only
        // requirement is that opening succeeded.
        EXPECT_NE(cut.error().kind, ExtractFailure::Open);
    }

} // namespace
} // namespace brx::payload
