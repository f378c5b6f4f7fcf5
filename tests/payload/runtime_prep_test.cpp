/*
 * Tests ensure_runtime_ready end to end on a temporary data directory and resource directory. The
 * cases are: a first run from a shipped payload.tar.gz; a missing payload that leaves settings and
 * the ready marker untouched; a runtime kept directly in "runtime" with its launcher repaired; a
 * folder blocked by a file; two starts at once; data or runtime roots that are symlinks; and a
 * running payload that survives pruning while pinned. Fixture gives each test fresh directories, a
 * config pointing at them and a host that records events. Several tests set kManifestBaseUrlVar to
 * empty for their scope.
 */
#include "core/fs.h"
#include "payload/bootability.h"
#include "payload/bundled_payload.h"
#include "payload/payload_pointer.h"
#include "payload/runtime_prep.h"
#include "payload/update_config.h"
#include "payload_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>
#include <thread>

namespace brx::payload {
namespace {

    namespace fs = std::filesystem;
    using test::read_all;
    using test::ScopedEnv;
    using test::TempDir;

    // Events recorded by the host land in `events` through a pointer taken at construction.
    struct Fixture {
        TempDir home { "brx-home" };
        TempDir resources { "brx-res" };
        std::vector<test::RecordedEvent> events;
        AppConfig config;
        RuntimeHost host;

        Fixture()
        {
            config = AppConfig::defaults();
            config.vexmold_home = home.path();
            host = test::test_host(resources.path(), &events);
        }
        // Reads the settings as stored on disk, separately from the in-memory config that
        // ensure_runtime_ready also changes.
        Result<AppConfig> saved() const { return load_or_create_from(home.path()); }
    };

    TEST(RuntimePreparation, FreshDataDirectoryWithShippedArchive)
    {
        ScopedEnv base(kManifestBaseUrlVar, "");
        Fixture f;
        test::write_tar_gz(f.resources / "payload.tar.gz", test::bootable_payload_entries("v1"));
        EXPECT_TRUE(needs_first_run(f.config));

        ASSERT_TRUE(ensure_runtime_ready(f.config, f.host));

        // Every data folder is created, including the payloads folder under runtime.
        for (const char* folder : { "db", "artifacts", "logs", "runtime", "runtime/payloads" }) {
            EXPECT_TRUE(fs::is_directory(f.home / folder)) << folder;
        }
        // A fresh unpack writes "1" as the ready marker.
        EXPECT_EQ(read_all(f.home / "runtime" / "ready"), "1");
        EXPECT_FALSE(needs_first_run(f.config));
        EXPECT_TRUE(f.config.first_run_complete);
        ASSERT_TRUE(f.saved());
        EXPECT_TRUE(f.saved()->first_run_complete);
        // The services run from a "bundled-" directory under runtime/payloads.
        const fs::path services = resolve_runtime_dir_for_services(f.config);
        EXPECT_EQ(services.parent_path(), f.home / "runtime" / "payloads");
        EXPECT_TRUE(services.filename().string().starts_with("bundled-"));
        // A successful first run records exactly two events here.
        EXPECT_EQ(f.events.size(), 2u);
    }

    TEST(RuntimePreparation, NoArchiveAndNoRuntimeChangesNeitherMarkerNorSettings)
    {
        Fixture f;
        // The resource directory holds no archive and the data directory holds no runtime.
        auto result = ensure_runtime_ready(f.config, f.host);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
            "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime "
            "updater.");
        // The folders are created before the failure, but neither the ready marker nor the
        // settings file is written.
        EXPECT_TRUE(fs::is_directory(f.home / "runtime" / "payloads"));
        EXPECT_FALSE(fs::exists(f.home / "runtime" / "ready"));
        EXPECT_FALSE(fs::exists(f.home / "desktop-config.json"));
        EXPECT_FALSE(f.config.first_run_complete);
    }

    TEST(RuntimePreparation, ExistingMarkerLegacyFolderAndLauncherRepair)
    {
        Fixture f;
        // A runtime straight in "runtime" whose launcher dangles but whose own interpreter exists.
        f.home.write("runtime/workspace/package.json", "{}");
        f.home.write("runtime/venv/pyvenv.cfg", "home = /gone\nversion_info = 3.12.1\n");
        f.home.write("runtime/python-home/bin/python3.12", "#!/bin/sh\n");
        fs::create_directories(f.home / "runtime" / "venv" / "bin");
        // The launcher is an absolute link to an interpreter that does not exist.
        fs::create_symlink("/gone/python", f.home / "runtime" / "venv" / "bin" / "python");
        f.home.write("runtime/ready", "older content");
        f.home.write("artifacts/_cleared/a/b.wav", "x");
        f.home.write("artifacts/keep.wav", "x");

        ASSERT_TRUE(ensure_runtime_ready(f.config, f.host));
        // An existing ready marker is left as it is, content included.
        EXPECT_EQ(read_all(f.home / "runtime" / "ready"), "older content");
        // artifacts/_cleared is removed with its contents while the other artifacts stay.
        EXPECT_FALSE(fs::exists(f.home / "artifacts" / "_cleared"));
        EXPECT_TRUE(fs::exists(f.home / "artifacts" / "keep.wav"));
        // The repaired link is relative: from runtime/venv/bin, "../../" leads to
        // runtime/python-home/bin/python3.12.
        EXPECT_EQ(fs::read_symlink(f.home / "runtime" / "venv" / "bin" / "python"),
            "../../python-home/bin/python3.12");
        EXPECT_TRUE(f.saved()->first_run_complete);
    }

    TEST(RuntimePreparation, FolderThatIsAFileStopsEverything)
    {
        Fixture f;
        // db is a plain file, so creating it fails. artifacts and runtime come later and are never
        // made.
        f.home.write("db", "not a directory");
        auto result = ensure_runtime_ready(f.config, f.host);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Failed to create db: ")) << result.error();
        EXPECT_FALSE(fs::exists(f.home / "artifacts"));
        EXPECT_FALSE(fs::exists(f.home / "runtime"));
    }

    // Two start attempts of one process at once: both succeed, the archive is unpacked once and
    // neither prunes the other's staging directory.
    TEST(RuntimePreparation, ConcurrentStartsAreSerialised)
    {
        ScopedEnv base(kManifestBaseUrlVar, "");
        Fixture f;
        test::write_tar_gz(
            f.resources / "payload.tar.gz", test::bootable_payload_entries("v1", 300));
        // Each thread gets its own config copy, because ensure_runtime_ready updates the config it
        // is given, as first_run_complete shows.
        AppConfig first = f.config;
        AppConfig second = f.config;
        Status r1, r2;
        std::thread a([&] { r1 = ensure_runtime_ready(first, f.host); });
        std::thread b([&] { r2 = ensure_runtime_ready(second, f.host); });
        a.join();
        b.join();
        ASSERT_TRUE(r1) << r1.error();
        ASSERT_TRUE(r2) << r2.error();
        const fs::path active = resolve_runtime_dir_for_services(f.config);
        EXPECT_TRUE(runtime_dir_is_bootable(active));
        EXPECT_EQ(read_all(active / "workspace" / "lib" / "file-299.txt"), "v1 299\n");
        // Exactly one "done" event over both starts means the archive was reported unpacked once.
        EXPECT_EQ(
            std::count_if(f.events.begin(), f.events.end(),
                [](const auto& e) { return e.payload.find("\"done\"") != std::string::npos; }),
            1);
    }

    // The user moved the data directory, or its "runtime" folder, to another disk and left a link in
    // its place: every start works through the link, and the runtime stays on the other disk.
    TEST(RuntimePreparation, DataDirectoryAndRuntimeRootMayBeLinksTheUserMade)
    {
        ScopedEnv base(kManifestBaseUrlVar, "");
        enum class Linked { DataDirectory, RuntimeRoot };
        enum class Runtime { ShippedArchive, InTheRuntimeRoot };
        struct Case {
            const char* name;
            Linked linked;
            Runtime runtime;
        };
        const Case cases[] = {
            { "data directory, shipped archive", Linked::DataDirectory, Runtime::ShippedArchive },
            { "data directory, runtime in its root", Linked::DataDirectory, Runtime::InTheRuntimeRoot },
            { "runtime root, shipped archive", Linked::RuntimeRoot, Runtime::ShippedArchive },
            { "runtime root, runtime in it", Linked::RuntimeRoot, Runtime::InTheRuntimeRoot },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir other_disk { "brx-other-disk" };
            Fixture f;
            // The data directory sits one level below the temporary home, so either it or its
            // "runtime" child can be replaced by a link.
            const fs::path home = f.home / "data";
            const fs::path link = c.linked == Linked::DataDirectory ? home : home / "runtime";
            fs::create_directories(other_disk / "moved");
            // The link's parent must exist before the symlink can be created in it.
            fs::create_directories(link.parent_path());
            fs::create_directory_symlink(other_disk / "moved", link);
            f.config.vexmold_home = home;
            if (c.runtime == Runtime::ShippedArchive) {
                test::write_tar_gz(f.resources / "payload.tar.gz", test::bootable_payload_entries("v1"));
            } else {
                // A runtime straight in "runtime" whose launcher dangles.
                const fs::path runtime = home / "runtime";
                fs::create_directories(runtime / "workspace");
                fs::create_directories(runtime / "venv" / "bin");
                fs::create_directories(runtime / "python-home" / "bin");
                ASSERT_TRUE(write_file(runtime / "workspace" / "package.json", "{}"));
                ASSERT_TRUE(write_file(runtime / "venv" / "pyvenv.cfg", "version_info = 3.12.1\n"));
                ASSERT_TRUE(write_file(runtime / "python-home" / "bin" / "python3.12", "#!/bin/sh\n"));
                fs::create_symlink("/gone/python", runtime / "venv" / "bin" / "python");
            }

            // The second start finds the runtime already prepared and must still succeed through
            // the link.
            for (int start = 0; start < 2; ++start) {
                auto ready = ensure_runtime_ready(f.config, f.host);
                ASSERT_TRUE(ready) << ready.error();
            }
            // The link is still a link, so no start replaced it with a real directory.
            EXPECT_TRUE(fs::is_symlink(link));
            const fs::path moved_runtime
                = c.linked == Linked::DataDirectory ? other_disk / "moved" / "runtime" : other_disk / "moved";
            // The ready marker is found on the other disk, behind the link.
            EXPECT_EQ(read_all(moved_runtime / "ready"), "1");
            const fs::path services = resolve_runtime_dir_for_services(f.config);
            EXPECT_TRUE(runtime_dir_is_bootable(services)) << services;
            if (c.runtime == Runtime::InTheRuntimeRoot) {
                // The services path goes through the link as given and is not resolved to the
                // other disk.
                EXPECT_EQ(services, home / "runtime");
                EXPECT_EQ(fs::read_symlink(moved_runtime / "venv" / "bin" / "python"),
                    "../../python-home/bin/python3.12");
            }
        }
    }

    // A new shipped archive activates while the services still run from the previous one: the
    // directory they started from survives the prune until they let it go.
    TEST(RuntimePreparation, PayloadOfRunningServicesIsNotPruned)
    {
        ScopedEnv base(kManifestBaseUrlVar, "");
        Fixture f;
        test::write_tar_gz(f.resources / "payload.tar.gz", test::bootable_payload_entries("v1"));
        ASSERT_TRUE(ensure_runtime_ready(f.config, f.host));
        const fs::path running = resolve_runtime_dir_for_services(f.config);
        // The pin marks the directory the services started from, as a running service would.
        PayloadDirPin services(running);

        // The new marker changes the archive's content, so the second start activates a different
        // bundled directory.
        test::write_tar_gz(f.resources / "payload.tar.gz", test::bootable_payload_entries("v2"));
        ASSERT_TRUE(ensure_runtime_ready(f.config, f.host));
        const fs::path now_active = resolve_runtime_dir_for_services(f.config);
        EXPECT_NE(now_active, running);
        // The old directory is still bootable while pinned, even though it is no longer active.
        EXPECT_TRUE(runtime_dir_is_bootable(running));

        services.release();
        // Once the pin is released, the next start prunes the old directory.
        ASSERT_TRUE(ensure_runtime_ready(f.config, f.host));
        EXPECT_FALSE(fs::exists(running));
        EXPECT_TRUE(runtime_dir_is_bootable(now_active));
    }

} // namespace
} // namespace brx::payload
