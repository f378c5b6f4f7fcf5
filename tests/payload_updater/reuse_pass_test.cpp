// The reuse pass when the system's limit on threads is reached (in a child process of its own,
// whose address space is capped): no worker can be started, and the caller's own thread still
// decides every candidate, as the workers would have.
#include "core/fs.h"
#include "core/sha256.h"
#include "payload/reuse_pass.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace brx::payload {
namespace {

    namespace fs = std::filesystem;

    [[noreturn]] void reuse_pass_without_room_for_threads()
    {
        test::ChildChecks checks;
        test::TempDir source("brx-reuse-source");
        test::TempDir staging("brx-reuse-staging");
        checks.check(write_file(source / "same.txt", "kept bytes").has_value(), "source written");
        checks.check(write_file(source / "changed.txt", "new bytes").has_value(), "source written");
        const PayloadManifestFile same { "same.txt", sha256_hex("kept bytes"), 10, "", std::nullopt };
        const PayloadManifestFile changed { "changed.txt", sha256_hex("old bytes"), 9, "",
            std::nullopt };
        const std::vector<ReuseCandidate> candidates {
            { &same, "same.txt", *tree_path("same.txt") },
            { &changed, "changed.txt", *tree_path("changed.txt") },
        };
        {
            test::NoRoomForNewThreads limit;
            checks.check(limit.active(), "the address space is capped");
            ReusePass pass(source.path(), staging.path(), candidates, 4);
            auto first = pass.wait(0);
            checks.check(first && *first == ReuseOutcome::Reused,
                first ? "same.txt not reused" : first.error());
            auto second = pass.wait(1);
            checks.check(second && *second == ReuseOutcome::NotReused,
                second ? "changed.txt reused" : second.error());
        }
        checks.check(read_file(staging / "same.txt").value_or("") == "kept bytes",
            "the reused file is staged");
        checks.check(!fs::exists(staging / "changed.txt"), "the changed file is not staged");
        checks.end();
    }

    TEST(ReusePassDeathTest, WithNoThreadForAWorkerTheCallerDecidesEveryCandidate)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(reuse_pass_without_room_for_threads(), ::testing::ExitedWithCode(0), "");
    }

} // namespace
} // namespace brx::payload
