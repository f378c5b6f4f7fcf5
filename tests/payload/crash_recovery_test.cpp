// A start that is killed in the middle of unpacking the shipped archive must leave the data
// directory in a state from which the next start yields a bootable active payload.
#include "core/fs.h"
#include "payload/bootability.h"
#include "payload/bundled_payload.h"
#include "payload/runtime_prep.h"
#include "payload/update_config.h"
#include "payload_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the helper inherits this process's environment, including the variables
// set through ScopedEnv.
extern char** environ;

namespace brx::payload {
namespace {

    namespace fs = std::filesystem;
    using test::read_all;
    using test::ScopedEnv;
    using test::TempDir;

    // Starts the helper, waits until it reports that it is inside the unpacking, and kills it with
    // SIGKILL. Answers the helper's pid.
    pid_t run_child_and_kill(const fs::path& resources, const fs::path& home, int stop_after)
    {
        // The helper's standard output goes to the write end of this pipe, and the test reads its
        // "ready" line from the read end.
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The helper gets no copy of the read end; only the test reads from the pipe.
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string exe = BRX_EXTRACT_CHILD;
        const std::string count = std::to_string(stop_after);
        // The argument order matches the helper's usage line: resource dir, data dir, stop count.
        std::vector<char*> argv
            = { const_cast<char*>(exe.c_str()), const_cast<char*>(resources.c_str()),
                  const_cast<char*>(home.c_str()), const_cast<char*>(count.c_str()), nullptr };
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string said;
        char c = 0;
        // Reads one byte at a time until the first newline or end-of-file.
        while (said.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1)
            said.push_back(c);
        ::close(out[0]);
        // "ready" means the helper is blocked inside the entry hook after exactly stop_after
        // entries, part way through unpacking.
        EXPECT_EQ(said, "ready\n");
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The helper must have died from SIGKILL, not finished or failed on its own.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // The pid is returned because it is part of the staging folder name the killed helper
        // left.
        return pid;
    }

    struct CrashCase {
        const char* name;
        bool earlier_payload_active;
    };

    TEST(CrashRecovery, KilledDuringExtractionThenStartedAgain)
    {
        ScopedEnv base(kManifestBaseUrlVar, "");
        const CrashCase cases[] = {
            { "first run", false },
            { "update of the shipped payload", true },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir home("brx-home");
            TempDir resources("brx-res");
            const fs::path archive = resources / "payload.tar.gz";
            AppConfig config = AppConfig::defaults();
            config.vexmold_home = home.path();
            RuntimeHost host = test::test_host(resources.path(), nullptr);

            std::string earlier;
            if (c.earlier_payload_active) {
                // A first, smaller archive is fully prepared and activated, so the crash happens
                // during an update.
                test::write_tar_gz(archive, test::bootable_payload_entries("old", 10));
                ASSERT_TRUE(ensure_runtime_ready(config, host));
                earlier = *active_payload_version(config);
            }
            // A 400-file archive has a different fingerprint, and it is large enough that the kill
            // at entry 120 lands well before the end.
            test::write_tar_gz(archive, test::bootable_payload_entries("new", 400));
            const std::string fingerprint = *bundled_payload_fingerprint(archive);
            const std::string name = bundled_payload_name(fingerprint);

            const pid_t child = run_child_and_kill(resources.path(), home.path(), 120);

            // The kill left a half-filled staging directory and nothing under the payload's name.
            const fs::path child_staging = home / "runtime" / "payloads"
                / (".staging-" + fingerprint + "-" + std::to_string(child));
            EXPECT_TRUE(fs::exists(child_staging / "workspace" / "package.json"));
            // The last numbered file is missing, so the kill came before the unpack was complete.
            EXPECT_FALSE(fs::exists(child_staging / "workspace" / "lib" / "file-399.txt"));
            EXPECT_FALSE(fs::exists(home / "runtime" / "payloads" / name));
            if (c.earlier_payload_active) {
                // Meanwhile the earlier payload is still the one the services would start from.
                EXPECT_EQ(active_payload_version(config), earlier);
                EXPECT_TRUE(runtime_dir_is_bootable(resolve_runtime_dir_for_services(config)));
            }

            // The next start must cope with the killed helper's folder and produce a complete,
            // active new payload.
            ASSERT_TRUE(ensure_runtime_ready(config, host));
            EXPECT_EQ(active_payload_version(config), name);
            const fs::path active = resolve_runtime_dir_for_services(config);
            EXPECT_EQ(active, home / "runtime" / "payloads" / name);
            EXPECT_TRUE(runtime_dir_is_bootable(active));
            EXPECT_EQ(read_all(active / "workspace" / "lib" / "file-399.txt"), "new 399\n");
            // The helper's staging folder is removed because its pid no longer runs.
            EXPECT_FALSE(fs::exists(child_staging));
            if (c.earlier_payload_active) {
                // The earlier payload is pruned once the new one is active.
                EXPECT_FALSE(fs::exists(home / "runtime" / "payloads" / earlier));
            }
        }
    }

} // namespace
} // namespace brx::payload
