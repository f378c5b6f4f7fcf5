/*
 * Checks that PayloadTree, opened on a payload directory, never lets a write, mode change or read
 * reach outside that directory through a symbolic link or a name that is not plain. It also checks
 * that the bookkeeping-name rules and the launcher repair keep to the same limits. Each case
 * builds fresh temporary directories, plants links or crafted names, calls the writer, and then
 * inspects both the payload and a separate outside directory.
 */
#include "payload/launcher_repair.h"
#include "payload/path_rules.h"
#include "payload/tree_writer.h"
#include "payload_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace brx::payload {
namespace {

    namespace fs = std::filesystem;
    using test::read_all;
    using test::TempDir;

    // A payload tree whose "link" points at a file outside and whose "dirlink" points at a
    // directory outside. Every writing call either replaces the link itself or refuses it; the
    // outside file keeps its content and mode whatever the call.
    TEST(PayloadTreeWriter, NeverWritesThroughALink)
    {
        // One writing call, whether it must return success, and an optional check of the payload
        // directory afterwards. The outside-directory checks in the loop run for every case,
        // whether or not it has a check.
        struct Case {
            const char* name;
            std::function<Status(PayloadTree&)> call;
            bool succeeds;
            std::function<void(const fs::path& root)> check = {};
        };
        // A call with InTheWay::Replace, or one that writes a whole new file, removes the link and
        // creates a real entry in its place. A call that would act on the existing entry must fail
        // instead.
        const std::vector<Case> cases = {
            { "atomic write replaces the link", [](PayloadTree& t) { return t.write_file_atomic({ "link" }, "1"); },
                true,
                [](const fs::path& root) {
                    EXPECT_FALSE(fs::is_symlink(root / "link"));
                    EXPECT_EQ(read_all(root / "link"), "1");
                } },
            { "new file replaces the link",
                [](PayloadTree& t) -> Status {
                    // The descriptor is bound only so that TRY_ASSIGN can return the failure. The
                    // case passes as soon as the file is created in place of the link.
                    TRY_ASSIGN(auto fd, t.create_file({ "link" }, InTheWay::Replace));
                    return ok();
                },
                true, [](const fs::path& root) { EXPECT_FALSE(fs::is_symlink(root / "link")); } },
            { "mode on a link is refused", [](PayloadTree& t) { return t.set_mode({ "link" }, 0777); }, false },
            { "reading a link is refused", [](PayloadTree& t) -> Status { TRY(t.open_file({ "link" })); return ok(); },
                false },
            { "a linked directory is not walked when refusing",
                [](PayloadTree& t) { return t.write_file_atomic({ "dirlink", "victim.txt" }, "x"); }, false },
            { "a linked directory is replaced when unpacking",
                [](PayloadTree& t) { return t.make_dir({ "dirlink", "inner" }, InTheWay::Replace); }, true,
                [](const fs::path& root) {
                    EXPECT_FALSE(fs::is_symlink(root / "dirlink"));
                    EXPECT_TRUE(fs::is_directory(root / "dirlink" / "inner"));
                } },
            { "copy in replaces the link",
                [](PayloadTree& t) -> Status {
                    // /proc/self/exe is used only as an existing readable source file. What
                    // matters is that the link is replaced, not what gets copied.
                    return t.copy_file_in("/proc/self/exe", { "link" });
                },
                true, [](const fs::path& root) { EXPECT_FALSE(fs::is_symlink(root / "link")); } },
        };
        // Each case gets its own temporary directories, so a link replaced by one case cannot hide
        // a failure in the next.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir root { "brx-tree" };
            TempDir outside { "brx-tree-outside" };
            outside.write("victim.txt", "precious");
            // Mode 0600 is set so that a set_mode that followed the link would show up as a
            // changed mode.
            fs::permissions(outside / "victim.txt", fs::perms(0600));
            fs::create_directories(root / "payload");
            fs::create_symlink(outside / "victim.txt", root / "payload" / "link");
            fs::create_symlink(outside.path(), root / "payload" / "dirlink");

            auto tree = PayloadTree::open(root / "payload");
            ASSERT_TRUE(tree) << tree.error();
            auto result = c.call(*tree);
            EXPECT_EQ(static_cast<bool>(result), c.succeeds) << (result ? "" : result.error());
            if (c.check)
                c.check(root / "payload");
            EXPECT_EQ(read_all(outside / "victim.txt"), "precious");
            EXPECT_EQ(test::mode_of(outside / "victim.txt"), 0600u);
            // Exactly one entry must remain outside. Anything created there through "dirlink",
            // such as "inner", would raise this count.
            EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
        }
    }

    // Both the link and the real directory it points to are opened, so the refusal comes from the
    // root being a link and not from its target.
    TEST(PayloadTreeWriter, RootThatIsALinkIsRefused)
    {
        TempDir root { "brx-tree" };
        fs::create_directories(root / "real");
        fs::create_symlink(root / "real", root / "link");
        EXPECT_FALSE(PayloadTree::open(root / "link"));
        EXPECT_TRUE(PayloadTree::open(root / "real"));
    }

    // A path built by hand reaches the system only as plain names: "..\0" would be cut to "..".
    TEST(PayloadTreeWriter, OnlyPlainNamesAreWalked)
    {
        TempDir root { "brx-tree" };
        fs::create_directories(root / "payload" / "a");
        auto tree = PayloadTree::open(root / "payload");
        ASSERT_TRUE(tree) << tree.error();
        // An explicit length keeps the trailing NUL. A plain literal would stop at the NUL and
        // leave only "..".
        const std::string dot_dot_nul("..\0", 3);
        // Each path has one name that is not plain: ".." with a NUL, the control byte 0x01, the
        // byte 0x7f, or a literal "..".
        const std::vector<TreePath> paths = {
            { dot_dot_nul, "escape.txt" },
            { "a", dot_dot_nul, dot_dot_nul, "escape.txt" },
            { "a", "x\x01" },
            { "\x7f" },
            { "a", "..", "escape.txt" },
        };
        for (const auto& path : paths) {
            // The trace uses the same escaped text that the error message is expected to start
            // with.
            SCOPED_TRACE(path_text_for_error(tree_path_text(path)));
            auto created = tree->create_file(path, InTheWay::Replace);
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error(), path_text_for_error(tree_path_text(path)) + ": is not a plain name inside the payload");
            // Every writing call, not only create_file, must refuse these paths.
            EXPECT_FALSE(tree->make_dir(path, InTheWay::Replace));
            EXPECT_FALSE(tree->make_symlink(path, "/", InTheWay::Replace));
            EXPECT_FALSE(tree->write_file_atomic(path, "x"));
            EXPECT_FALSE(tree->set_mode(path, 0777));
            EXPECT_FALSE(tree->remove_in_the_way(path));
        }
        EXPECT_FALSE(fs::exists(root / "escape.txt"));
        EXPECT_FALSE(fs::exists(root / "payload" / "escape.txt"));
        // Nothing may be created above the payload, at its top level, or inside "a".
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "payload" / "a"), fs::directory_iterator()), 0);
    }

    // For a shipped archive, only the two names at the payload's top level count, with or without
    // a leading "./", and nested copies do not. For an online update, the manifest and the package
    // cache count, but the fingerprint does not.
    TEST(PayloadTreeWriter, BookkeepingNames)
    {
        EXPECT_TRUE(is_bookkeeping_path(".payload-ready", PayloadOrigin::ShippedArchive));
        EXPECT_TRUE(is_bookkeeping_path("./payload.fingerprint", PayloadOrigin::ShippedArchive));
        EXPECT_FALSE(is_bookkeeping_path("payload-manifest.json", PayloadOrigin::ShippedArchive));
        EXPECT_FALSE(is_bookkeeping_path("sub/.payload-ready", PayloadOrigin::ShippedArchive));
        EXPECT_TRUE(is_bookkeeping_path(".payload-ready", PayloadOrigin::OnlineUpdate));
        EXPECT_TRUE(is_bookkeeping_path("payload-manifest.json", PayloadOrigin::OnlineUpdate));
        EXPECT_TRUE(is_bookkeeping_path(".package-cache/core/x", PayloadOrigin::OnlineUpdate));
        EXPECT_FALSE(is_bookkeeping_path("payload.fingerprint", PayloadOrigin::OnlineUpdate));
    }

    // The launcher repair writes inside the active payload; a payload whose "venv/bin" is a link
    // to a directory outside gets no launcher planted there.
    TEST(PayloadTreeWriter, LauncherRepairDoesNotFollowAPayloadLink)
    {
        TempDir root { "brx-tree" };
        TempDir outside { "brx-tree-outside" };
        // The pyvenv.cfg makes this look like a virtual environment whose "bin" needs launchers.
        // That "bin" is a link to the outside directory.
        root.write("runtime/venv/pyvenv.cfg", "home = /usr/bin\nversion = 3.11\n");
        fs::create_symlink(outside.path(), root / "runtime" / "venv" / "bin");
        auto repaired = repair_runtime_python_launchers(root / "runtime");
        ASSERT_FALSE(repaired);
        EXPECT_NE(repaired.error().find("venv/bin: is a symbolic link, not a directory of the payload"),
            std::string::npos)
            << repaired.error();
        // The repair fails before writing anything, so the outside directory stays empty.
        EXPECT_TRUE(fs::is_empty(outside.path()));
    }

} // namespace
} // namespace brx::payload
