/*
 * Tests apply_payload_manifest end to end against a local UpdateHost: installs from files and from
 * chunked packages, reuse of unchanged files from the active payload, failures that leave the
 * active payload alone, and hostile packages. Each test has its own home folder. Payloads live in
 * runtime/payloads/<version>, and the file runtime/active-payload-version names the active one.
 * bootable builds six files, and only apps/analysis/main.py depends on the variant. Two tests run
 * the update in a forked child under an address-space cap, so no new thread can start.
 */
#include "payload/staging.h"

#include "core/fs.h"
#include "core/process.h"
#include "core/sha256.h"
#include "payload/downloads.h"
#include "payload/payload_pointer.h"
#include "payload/update_state.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "update_host.h"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>

namespace brx::payload {
namespace {

// Only the analysis script depends on variant, so two versions with different variants differ in
// exactly that file.
test::PayloadSpec bootable(const std::string& version, int variant = 0)
{
    test::PayloadSpec spec;
    spec.version = version;
    spec.files = {
        {"workspace/package.json", "{\"name\":\"workspace\"}"},
        {"venv/bin/python", "#!/bin/sh\nexec python3 \"$@\"\n"},
        {"venv/pyvenv.cfg", "home = /usr/bin\nversion = 3.11.2\n"},
        {"apps/analysis/main.py", "print('analysis " + std::to_string(variant) + "')\n"},
        {"apps/web/index.js", "console.log('web');\n"},
        {"data/model.bin", std::string(20000, 'm')},
    };
    return spec;
}

class StagingTest : public ::testing::Test {
protected:
    AppConfig config() const
    {
        AppConfig c;
        // Every payload, pointer and staging folder lands under the test's temp folder.
        c.vexmold_home = m_home.path();
        return c;
    }
    Result<ApplyPayloadSummary> apply(const PayloadManifest& m, const EventEmitter* emitter = nullptr)
    {
        // A new client is built for each apply, with a 5-second timeout.
        auto client = *build_runtime_update_client_with_timeout(5);
        return apply_payload_manifest(config(), m, 2, client, emitter);
    }
    std::filesystem::path payloads() const { return m_home / "runtime" / "payloads"; }
    // Sorted names in the payloads folder, leftover .staging-* folders included. Equality with
    // {"1.0.0"} therefore also shows that staging was cleaned up.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(payloads()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir m_home { "brx-staging" };
    test::UpdateHost m_host;
};

TEST_F(StagingTest, FileModeInstallsVerifiesAndActivates)
{
    const auto manifest = m_host.publish_files(bootable("1.0.0"));
    std::vector<std::string> details;
    // Collects the detail text of each event so the order of progress messages can be checked.
    EventEmitter emitter = [&](std::string_view, const Json& p) { details.push_back(p["detail"].get<std::string>()); };
    auto summary = apply(manifest, &emitter);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->payload_version, "1.0.0");
    EXPECT_EQ(summary->downloaded_files.size(), 6u);
    EXPECT_TRUE(summary->reused_files.empty());
    EXPECT_EQ(details.front(), "Downloading apps/analysis/main.py");
    EXPECT_EQ(active_payload_version(config()), "1.0.0");
    const auto dir = payloads() / "1.0.0";
    // The ready marker holds "1", and the manifest copy is stored in its pretty form.
    EXPECT_EQ(*read_file(dir / ".payload-ready"), "1");
    EXPECT_EQ(*read_file(dir / "payload-manifest.json"), manifest_pretty_json(manifest));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "venv/bin/python").c_str(), &st), 0);
    // The host's modes are applied, so the launcher stub is executable.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(entries(), std::vector<std::string> {"1.0.0"});

    // Already complete: nothing is fetched again and both lists are empty.
    const auto fetched_before = m_host.fetched().size();
    // Applying the same manifest again finds the payload complete and makes no requests.
    summary = apply(manifest);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->downloaded_files.empty());
    EXPECT_TRUE(summary->reused_files.empty());
    EXPECT_EQ(m_host.fetched().size(), fetched_before);
}

TEST_F(StagingTest, UnchangedFilesAreReusedFromTheActivePayload)
{
    ASSERT_TRUE(apply(m_host.publish_files(bootable("1.0.0"))));
    // Clearing requests makes fetched() show only the second update's traffic.
    m_host.server().clear_requests();
    auto summary = apply(m_host.publish_files(bootable("1.1.0", 1)));
    ASSERT_TRUE(summary) << summary.error();
    // Only the changed file is downloaded; the other five are reused, keeping their modes.
    EXPECT_EQ(summary->downloaded_files, std::vector<std::string> {"apps/analysis/main.py"});
    EXPECT_EQ(summary->reused_files.size(), 5u);
    EXPECT_EQ(m_host.fetched(), std::vector<std::string> {"/v/1.1.0/apps/analysis/main.py"});
    EXPECT_EQ(active_payload_version(config()), "1.1.0");
    struct stat st {};
    ASSERT_EQ(::stat((payloads() / "1.1.0/venv/bin/python").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// An update whose files are all in the active payload, staged when the system's limit on threads
// is reached (in a child process of its own, whose address space is capped): no helper thread can
// be started, and the update is still staged, verified and activated. The child keeps no stacks
// of ended threads for reuse (the earlier downloads' threads would leave some), so that every
// thread the staging asks for needs new room.
TEST_F(StagingTest, AnUpdateIsStagedWhenNoThreadCanBeStarted)
{
    // The threadsafe style re-runs the test binary for the child, so the environment variable set
    // next is read when glibc starts there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::ScopedEnv no_stack_cache("GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0");
    EXPECT_EXIT(
        {
            test::ChildChecks checks;
            checks.check(apply(m_host.publish_files(bootable("1.0.0"))).has_value(), "1.0.0");
            const auto manifest = m_host.publish_files(bootable("1.1.0"));
            auto client = *build_runtime_update_client_with_timeout(5);
            Result<ApplyPayloadSummary> summary = fail("not applied");
            {
                test::NoRoomForNewThreads limit;
                checks.check(limit.active(), "the address space is capped");
                summary = apply_payload_manifest(config(), manifest, 2, client, nullptr);
            }
            checks.check(summary.has_value(), summary ? "" : summary.error());
            checks.check(summary && summary->reused_files.size() == 6, "every file reused");
            checks.check(active_payload_version(config()) == "1.1.0", "1.1.0 is active");
            checks.check(read_file(payloads() / "1.1.0" / "payload-manifest.json").value_or("")
                    == manifest_pretty_json(manifest),
                "the manifest copy is written");
            checks.end();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StagingTest, UnreusableFileIsDownloadedInstead)
{
    ASSERT_TRUE(apply(m_host.publish_files(bootable("1.0.0"))));
    // A directory where the active payload's file was: not reusable, so downloaded.
    std::filesystem::remove(payloads() / "1.0.0/data/model.bin");
    ASSERT_TRUE(create_dir_all(payloads() / "1.0.0/data/model.bin"));
    m_host.server().clear_requests();
    auto summary = apply(m_host.publish_files(bootable("1.1.0")));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->downloaded_files, std::vector<std::string> {"data/model.bin"});
}

// The active copy is rewritten by another process while the update reads it: whatever the
// interleaving, the staged file holds the manifest's bytes (reused from a consistent read, or
// downloaded), never a mix whose digest nobody checked.
TEST_F(StagingTest, ActiveCopyRewrittenDuringThePassIsNeverStagedWithOtherBytes)
{
    auto spec = bootable("1.0.0");
    // 2 << 20 is 2 MiB.
    const std::string big(2 << 20, 'a');
    spec.files["data/big.bin"] = big;
    ASSERT_TRUE(apply(m_host.publish_files(spec)));
    const auto active_big = payloads() / "1.0.0/data/big.bin";

    // Flips the file between its own bytes and others of the same length, block by block in place.
    const std::string writer = "import os,sys\n"
                               "fd=os.open(sys.argv[1],os.O_WRONLY)\n"
                               "n=os.fstat(fd).st_size\n"
                               "i=0\n"
                               "while True:\n"
                               "  c=b'b' if (i//16)%2==0 else b'a'\n"
                               "  os.pwrite(fd,c*65536,(i*65536)%n)\n"
                               "  i+=1\n";
    const auto python = find_in_path("python3", "/usr/bin:/bin");
    ASSERT_TRUE(python);
    // The writer runs until it is killed after the update.
    auto child = spawn_process({python->string(), "-c", writer, active_big.string()}, {});
    ASSERT_TRUE(child) << child.error();
    // Waits until the writer has changed the file at least once; a failed read counts as unchanged
    // through value_or.
    ASSERT_TRUE(test::wait_until([&] { return read_file(active_big).value_or(big) != big; }));

    auto next = spec;
    next.version = "1.1.0";
    next.files["apps/analysis/main.py"] = "print('analysis 1')\n";
    // Only main.py changes, so big.bin is a reuse candidate while the writer keeps changing it.
    auto summary = apply(m_host.publish_files(next));
    (void)child->signal(SIGKILL);
    (void)child->wait();
    ASSERT_TRUE(summary) << summary.error();
    // Whatever the interleaving, the staged file has the manifest's digest.
    EXPECT_EQ(*sha256_file(payloads() / "1.1.0/data/big.bin"), sha256_hex(big));
}

TEST_F(StagingTest, FailedUpdateLeavesActivePayloadAndPointerAlone)
{
    ASSERT_TRUE(apply(m_host.publish_files(bootable("1.0.0"))));
    const auto pointer_before = *read_file(m_home / "runtime" / "active-payload-version");
    auto manifest = m_host.publish_files(bootable("2.0.0", 2));
    // Without this route the download gets an HTTP error.
    m_host.server().remove("GET", "/v/2.0.0/apps/analysis/main.py");
    auto summary = apply(manifest);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().substr(0, 47), "Failed to download apps/analysis/main.py: HTTP ");
    // The pointer file is byte-for-byte unchanged, and the staging folder is gone.
    EXPECT_EQ(*read_file(m_home / "runtime" / "active-payload-version"), pointer_before);
    EXPECT_EQ(entries(), std::vector<std::string> {"1.0.0"}); // staging removed, nothing else
    EXPECT_TRUE(std::filesystem::exists(payloads() / "1.0.0/apps/analysis/main.py"));

    // A wrong digest on the host: refused the same way.
    manifest = m_host.publish_files(bootable("2.0.0", 2));
    // The manifest is republished with a digest that matches none of the served bytes, so the
    // download fails its check.
    manifest.files[3].sha256 = sha256_hex("mix and match");
    m_host.publish(manifest);
    summary = apply(manifest);
    ASSERT_FALSE(summary);
    EXPECT_NE(summary.error().find("hash mismatch"), std::string::npos) << summary.error();
    EXPECT_EQ(entries(), std::vector<std::string> {"1.0.0"});
}

// A target folder without markers is left as it is by a failed apply and is replaced whole by a
// successful one.
TEST_F(StagingTest, IncompleteTargetIsReplacedOnlyWhenTheNewOneIsComplete)
{
    auto manifest = m_host.publish_files(bootable("1.0.0"));
    ASSERT_TRUE(create_dir_all(payloads() / "1.0.0"));
    ASSERT_TRUE(write_file(payloads() / "1.0.0" / "leftover", "x"));
    // Removing one file's route makes the first apply fail.
    m_host.server().remove("GET", "/v/1.0.0/data/model.bin");
    ASSERT_FALSE(apply(manifest));
    EXPECT_TRUE(std::filesystem::exists(payloads() / "1.0.0" / "leftover")); // untouched by the failure
    manifest = m_host.publish_files(bootable("1.0.0"));
    ASSERT_TRUE(apply(manifest));
    EXPECT_FALSE(std::filesystem::exists(payloads() / "1.0.0" / "leftover"));
    EXPECT_EQ(entries(), std::vector<std::string> {"1.0.0"});
}

TEST_F(StagingTest, LauncherRepairDoesNotMakeAPayloadIncomplete)
{
    const auto manifest = m_host.publish_files(bootable("1.0.0"));
    ASSERT_TRUE(apply(manifest));
    const auto dir = payloads() / "1.0.0";
    // Rewriting pyvenv.cfg and turning venv/bin/python into a link still counts as complete;
    // changing another file's bytes does not.
    ASSERT_TRUE(write_file(dir / "venv/pyvenv.cfg", "home = /somewhere/else\nversion = 3.11.2\n"));
    std::filesystem::remove(dir / "venv/bin/python");
    std::filesystem::create_symlink("/usr/bin/python3", dir / "venv/bin/python");
    EXPECT_TRUE(*payload_dir_is_complete(dir, manifest.files));
    ASSERT_TRUE(write_file(dir / "apps/web/index.js", "tampered"));
    EXPECT_FALSE(*payload_dir_is_complete(dir, manifest.files));
}

TEST(StagingNames, CounterAndNameRule)
{
    // '+' and ' ' become '_' in the name, which is then followed by the pid and a per-process
    // counter.
    const auto a = next_staging_dir("/p", "1.2.3+build 7").filename().string();
    const auto b = next_staging_dir("/p", "1.2.3+build 7").filename().string();
    const std::string prefix = ".staging-1.2.3_build_7-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(a.rfind(prefix, 0), 0u) << a;
    EXPECT_EQ(b.rfind(prefix, 0), 0u) << b;
    // The counter is the text after the last '-'.
    const auto counter = [](const std::string& s) { return std::stoull(s.substr(s.rfind('-') + 1)); };
    EXPECT_EQ(counter(b), counter(a) + 1);
    // Extract and unpack failures are retried regardless of case; download failures are not.
    EXPECT_TRUE(should_retry_payload_stage_error("Failed to extract archive entry x: y"));
    EXPECT_TRUE(should_retry_payload_stage_error("FAILED TO UNPACK"));
    EXPECT_FALSE(should_retry_payload_stage_error("Failed to download x"));
}

} // namespace
} // namespace brx::payload

namespace brx::payload {
namespace {

TEST_F(StagingTest, PackageModeUsesChunksOnly)
{
    const auto spec = bootable("3.0.0");
    // A chunk size of 300 splits the archive, which the next line confirms.
    const auto manifest = m_host.publish_package(spec, 300);
    ASSERT_GT(manifest.packages[0].chunks.size(), 1u);
    auto summary = apply(manifest);
    ASSERT_TRUE(summary) << summary.error();
    // Every request is for a chunk; no file url is fetched.
    for (const auto& path : m_host.fetched())
        EXPECT_EQ(path.rfind("/v/3.0.0/chunks/", 0), 0u) << path;
    EXPECT_EQ(summary->downloaded_files.size(), manifest.packages[0].chunks.size());
    EXPECT_EQ(*read_file(payloads() / "3.0.0/apps/web/index.js"), spec.files.at("apps/web/index.js"));
    // The package cache is removed once extraction is done.
    EXPECT_FALSE(std::filesystem::exists(payloads() / "3.0.0/.package-cache"));
    EXPECT_EQ(active_payload_version(config()), "3.0.0");
}

TEST_F(StagingTest, HostilePackageLeavesActivePayloadUntouched)
{
    ASSERT_TRUE(apply(m_host.publish_files(bootable("1.0.0"))));
    test::TempDir outside { "brx-staging-outside" };
    // A link to the outside folder, then a file written through it.
    const auto manifest = m_host.publish_package(bootable("4.0.0"), 4096, [&](archive* a) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, "escape");
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, outside.path().c_str());
        archive_write_header(a, e);
        archive_entry_free(e);
        e = archive_entry_new();
        archive_entry_set_pathname(e, "escape/planted");
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, 4);
        archive_write_header(a, e);
        archive_write_data(a, "evil", 4);
        archive_entry_free(e);
    });
    auto summary = apply(manifest);
    ASSERT_FALSE(summary);
    // Nothing was planted, and 1.0.0 stays active.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_EQ(active_payload_version(config()), "1.0.0");
    EXPECT_EQ(entries(), std::vector<std::string> {"1.0.0"});
}

} // namespace
} // namespace brx::payload

namespace brx::payload {
namespace {

void add_link(archive* a, const std::string& name, const std::string& target)
{
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, target.c_str());
    archive_write_header(a, e);
    archive_entry_free(e);
}

// lstat reports the mode of a link itself, never the mode of its target.
mode_t mode_of(const std::filesystem::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Signed packages that try to reach a file outside the data directory through a link: named like
// a marker the updater writes, standing where the package cache goes, or listed in the manifest
// (itself or a directory on its way) with a mode to set. None may touch the outside file, and
// the update fails with a text that names the cause.
TEST_F(StagingTest, HostileSignedPackagesNeverWriteOutside)
{
    ASSERT_TRUE(apply(m_host.publish_files(bootable("1.0.0"))));
    test::TempDir outside { "brx-staging-victim" };
    const auto victim = outside / "victim.txt";
    const std::string victim_text = "precious";

    struct Case {
        const char* name;
        std::function<void(archive*)> entries;
        // A manifest file entry added for the listed path (with a mode), if any.
        std::optional<std::string> listed;
        std::string expected_error;
    };
    const std::vector<Case> cases = {
        { "ready marker is a link", [&](archive* a) { add_link(a, ".payload-ready", victim.string()); }, std::nullopt,
            "Archive entry .payload-ready is refused: the name is reserved for the payload's own bookkeeping" },
        { "manifest copy is a link", [&](archive* a) { add_link(a, "payload-manifest.json", victim.string()); },
            std::nullopt,
            "Archive entry payload-manifest.json is refused: the name is reserved for the payload's own bookkeeping" },
        { "package cache entry", [&](archive* a) { add_link(a, ".package-cache/core", outside.path().string()); },
            std::nullopt,
            "Archive entry .package-cache/core is refused: the name is reserved for the payload's own bookkeeping" },
        { "listed path is a link", [&](archive* a) { add_link(a, "bin/tool", victim.string()); }, "bin/tool",
            "Failed to stat payload file bin/tool: bin/tool: is a symbolic link, not a file of the payload" },
        { "listed path runs through a linked directory",
            [&](archive* a) { add_link(a, "lib", outside.path().string()); }, "lib/victim.txt",
            "Failed to stat payload file lib/victim.txt: lib: is a symbolic link, not a directory of the payload" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(victim, victim_text));
        // The victim's bytes and its 0600 mode are reset for every row, so a write or a chmod
        // through a link would show.
        std::filesystem::permissions(victim, std::filesystem::perms(0600));
        auto manifest = m_host.publish_package(bootable("6.0.0"), 4096, c.entries);
        if (c.listed)
            manifest.files.push_back({ *c.listed, sha256_hex(victim_text), victim_text.size(), "", 0777u });
        auto summary = apply(manifest);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error(), c.expected_error);
        EXPECT_EQ(*read_file(victim), victim_text);
        EXPECT_EQ(mode_of(victim), 0600u);
        // The outside folder still holds only the victim; nothing was added.
        EXPECT_EQ(std::vector<std::string> { "victim.txt" },
            [&] {
                std::vector<std::string> names;
                for (const auto& e : std::filesystem::directory_iterator(outside.path()))
                    names.push_back(e.path().filename().string());
                return names;
            }());
        // The failed update leaves 1.0.0 active and no staging folder behind.
        EXPECT_EQ(active_payload_version(config()), "1.0.0");
        EXPECT_EQ(entries(), std::vector<std::string> { "1.0.0" });
    }
}

} // namespace
} // namespace brx::payload
