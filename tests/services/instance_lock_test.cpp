// The lock of a data directory and the request to bring the running shell's window to the front:
// one holder per data directory (also across processes), data directories that never block one
// another, the request answered by the holder's listener, and a holder that cannot be reached.

#include "core/fs.h"
#include "core/process.h"
#include "services/instance_lock.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
        auto other = spawn_process(
            { "/usr/bin/flock", "-n", (first / "shell.lock").string(), "/bin/true" }, {});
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
            ASSERT_TRUE(held->listen([&](PresentResponder respond) {
                                presented.fetch_add(1);
                                respond(PresentAnswer::Presented);
                            })
                            .has_value());
            for (int i = 1; i <= 2; ++i) {
                auto asked = ask_running_shell_to_present(home);
                ASSERT_TRUE(asked.has_value()) << asked.error();
                EXPECT_EQ(*asked, PresentAnswer::Presented);
                EXPECT_EQ(presented.load(), i);
            }
            held.reset();
            EXPECT_FALSE(ask_running_shell_to_present(home).has_value())
                << "a holder that has ended is not reached";
        }
    }

    // A start that finds the lock taken, against a holder that presents its window, one that is
    // closing and lets the lock go, one that stays closing, one that answers nothing and one that
    // drops the request: the start ends at once, goes on with the lock, or ends after its limit
    // saying why.
    TEST(InstanceLock, ASecondStartWaitsForAClosingShellWithinItsLimit)
    {
        enum class Holder {
            Presents,
            ClosesAndEnds,
            StaysClosing,
            Silent,
            Drops,
            ClosesAndIsFollowed
        };
        struct Case {
            Holder holder;
            bool starts;
            int exit_code;
            std::vector<std::string> said;
        };
        const std::vector<Case> cases {
            { Holder::Presents, false, 0,
                { "BRIVANTIX is already running for ",
                    "; its window was brought to the front.\n" } },
            { Holder::ClosesAndEnds, true, 0,
                { "BRIVANTIX is closing for ",
                    "; waiting up to 60 s for it to end before starting.\n",
                    "BRIVANTIX has closed; starting.\n" } },
            { Holder::StaysClosing, false, 1,
                { "BRIVANTIX is still closing for ",
                    " after 1 s; nothing was started. Start it again once it has closed.\n" } },
            { Holder::Silent, false, 0,
                { "BRIVANTIX is already running for ", ", but it did not answer (",
                    "); nothing was started.\n" } },
            { Holder::Drops, false, 0,
                { "BRIVANTIX is already running for ",
                    ", but it did not answer (no answer); nothing was started.\n" } },
            // Another start listens meanwhile (it took the lock first): that one is asked.
            { Holder::ClosesAndIsFollowed, false, 0,
                { "BRIVANTIX is closing for ",
                    "; waiting up to 60 s for it to end before starting.\n",
                    "BRIVANTIX is already running for ",
                    "; its window was brought to the front.\n" } },
        };
        test::TempDir root("brx-instance");
        for (const Case& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.holder));
            const fs::path home = root.path() / std::to_string(static_cast<int>(c.holder));
            auto held = take(home);
            ASSERT_TRUE(held.has_value());
            // Shared with the listener's thread, which may still be inside set_value when this
            // case's checks are done and its locals go.
            auto asked = std::make_shared<std::promise<void>>();
            if (c.holder != Holder::Silent) {
                ASSERT_TRUE(held->listen([&c, asked](PresentResponder respond) {
                                    if (c.holder == Holder::Presents)
                                        respond(PresentAnswer::Presented);
                                    else if (c.holder != Holder::Drops)
                                        respond(PresentAnswer::Closing);
                                    asked->set_value();
                                })
                                .has_value());
            }
            // A closing holder lets the lock go once it has answered; the start waits for that. A
            // follower's listener (a real one, of another data directory) takes the place of the
            // socket file while the closing holder still holds the lock.
            std::thread ender;
            std::optional<InstanceLock> follower;
            std::atomic<int> follower_asked { 0 };
            if (c.holder == Holder::ClosesAndEnds)
                ender = std::thread([&] {
                    asked->get_future().wait();
                    held.reset();
                });
            if (c.holder == Holder::ClosesAndIsFollowed)
                ender = std::thread([&] {
                    asked->get_future().wait();
                    const fs::path other = home.string() + "-follower";
                    follower = take(other);
                    ASSERT_TRUE(follower.has_value());
                    ASSERT_TRUE(follower
                                    ->listen([&](PresentResponder respond) {
                                        follower_asked.fetch_add(1);
                                        respond(PresentAnswer::Presented);
                                    })
                                    .has_value());
                    fs::rename(other / "shell.sock", home / "shell.sock");
                });
            const bool waits_long
                = c.holder == Holder::ClosesAndEnds || c.holder == Holder::ClosesAndIsFollowed;
            const SecondStartLimits limits { waits_long
                    ? std::chrono::milliseconds(std::chrono::seconds(60))
                    : std::chrono::milliseconds(std::chrono::seconds(1)),
                std::chrono::milliseconds(200) };
            std::string said;
            SecondStart second = answer_second_start(
                home, [&](const std::string& text) { said += text; }, limits);
            if (ender.joinable())
                ender.join();
            EXPECT_EQ(second.lock.has_value(), c.starts) << said;
            EXPECT_EQ(second.exit_code, c.exit_code);
            // The parts appear in this order, and nothing but them is said.
            std::size_t from = 0;
            for (const std::string& part : c.said) {
                const std::size_t at = said.find(part, from);
                EXPECT_NE(at, std::string::npos) << part << " in " << said;
                if (at != std::string::npos)
                    from = at + part.size();
            }
            EXPECT_EQ(from, said.size()) << said;
            EXPECT_EQ(follower_asked.load(), c.holder == Holder::ClosesAndIsFollowed ? 1 : 0);
            if (second.lock)
                EXPECT_FALSE(InstanceLock::acquire(home).value().has_value())
                    << "the start holds the lock now";
            else
                EXPECT_FALSE(InstanceLock::acquire(home).value().has_value())
                    << "the running shell keeps it";
        }
    }

} // namespace
} // namespace brx
