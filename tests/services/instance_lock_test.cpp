// The lock of a data directory and the request to bring the running shell's window to the front:
// one holder per data directory (also across processes), data directories that never block one
// another, the request answered by the holder's listener, and a holder that cannot be reached.

#include "core/fs.h"
#include "core/process.h"
#include "services/instance_lock.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <atomic>
#include <gtest/gtest.h>

namespace brx {
namespace {

    namespace fs = std::filesystem;

    std::optional<InstanceLock> take(const fs::path& home)
    {
        auto claim = InstanceLock::acquire(home);
        EXPECT_TRUE(claim.has_value()) << claim.error();
        return claim ? std::move(*claim) : std::nullopt;
    }

    TEST(InstanceLock, OneHolderPerDataDirectory)
    {
        test::TempDir root("brx-instance");
        const fs::path first = root.path() / "first";
        const fs::path second = root.path() / "second";

        auto held = take(first);
        ASSERT_TRUE(held.has_value()) << "the data directory is created and locked";
        EXPECT_TRUE(fs::exists(first / "shell.lock"));
        EXPECT_FALSE(take(first).has_value()) << "a second claim in this process";
        // Another process finds it taken as well: flock(1) exits 1 at once when it is.
        auto other = spawn_process({ "/usr/bin/flock", "-n", (first / "shell.lock").string(),
                                       "/bin/true" },
            {});
        ASSERT_TRUE(other.has_value()) << other.error();
        auto ended = other->wait();
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->code().value_or(-1), 1) << ended->text();

        EXPECT_TRUE(take(second).has_value()) << "another data directory is not blocked";

        held.reset();
        EXPECT_TRUE(take(first).has_value()) << "the lock goes with its holder";
    }

    TEST(InstanceLock, TheHolderIsAskedToPresentItsWindow)
    {
        test::TempDir root("brx-instance");
        // Short and far too long for a socket address.
        for (const fs::path& home :
            { root.path() / "home", root.path() / std::string(120, 'd') / "data" }) {
            SCOPED_TRACE(home.string().size());
            auto held = take(home);
            ASSERT_TRUE(held.has_value());

            auto refused = ask_running_shell_to_present(home);
            EXPECT_FALSE(refused.has_value()) << "nobody listens yet";

            std::atomic<int> presented { 0 };
            ASSERT_TRUE(held->listen([&] { presented.fetch_add(1); }).has_value());
            for (int i = 1; i <= 2; ++i) {
                auto asked = ask_running_shell_to_present(home);
                ASSERT_TRUE(asked.has_value()) << asked.error();
                EXPECT_EQ(presented.load(), i);
            }
            held.reset();
            EXPECT_FALSE(ask_running_shell_to_present(home).has_value())
                << "a holder that has ended is not reached";
        }
    }

} // namespace
} // namespace brx
