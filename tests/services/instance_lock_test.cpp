// The lock of a data directory and the request to bring the running shell's window to the front:
// one holder per data directory (also across processes), data directories that never block one
// another, the request answered by the holder's listener, and a holder that cannot be reached.

#include "core/fs.h"
#include "core/process.h"
#include "services/instance_lock.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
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

    // Ends a stand-in's waits: once the write end is closed, the read end stays readable.
    struct Stop {
        UniqueFd read;
        UniqueFd write;
        Stop()
        {
            int fds[2];
            EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
        void signal() { write.reset(); }
    };

    // Waits until `fd` can be read; false once `stop` came first. What is there to read when the
    // stop comes still counts: a start closes its question before the test stops its stand-ins.
    bool readable(int fd, const Stop& stop)
    {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { stop.read.get(), POLLIN, 0 } };
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            return ready > 0 && fds[0].revents != 0;
        }
    }

    // Whether `fd` can be read right now.
    bool ready_now(int fd)
    {
        pollfd ready { fd, POLLIN, 0 };
        return ::poll(&ready, 1, 0) > 0;
    }

    // A stand-in for the listener of a shell that took the lock after the running one: bound to
    // the socket path of `home` in place of whatever lies there, listening only when told.
    UniqueFd bind_stand_in(const fs::path& home)
    {
        const fs::path path = home / "shell.sock";
        std::error_code ignored;
        fs::remove(path, ignored);
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.string().size(), sizeof address.sun_path);
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        return fd;
    }

    // Accepts the next question and reads it; an empty descriptor once stopped.
    UniqueFd accept_question(int listener, const Stop& stop)
    {
        if (!readable(listener, stop))
            return {};
        UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(connection) << std::strerror(errno);
        std::string line;
        char c = 0;
        while (line.size() < 64 && readable(connection.get(), stop)
            && ::recv(connection.get(), &c, 1, 0) == 1) {
            line += c;
            if (c == '\n')
                break;
        }
        EXPECT_EQ(line, "present\n");
        return connection;
    }

    // Waits until the asking side closes the connection (it gave up on the question); false once
    // stopped.
    bool wait_closed(int connection, const Stop& stop)
    {
        char c = 0;
        while (readable(connection, stop)) {
            if (::recv(connection, &c, 1, 0) <= 0)
                return true;
        }
        return false;
    }

    // The rounds of a start's wait: each one opens the lock file to try it, and the start asks in
    // every round, so two rounds after a change it has asked since. The closes are watched as
    // well, so that two opens in a row are never merged into one event.
    class LockRounds {
    public:
        explicit LockRounds(const fs::path& home)
            : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
        {
            EXPECT_GE(::inotify_add_watch(m_fd.get(), (home / "shell.lock").c_str(),
                          IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
                0);
        }

        // Forgets the rounds so far.
        void forget() { (void)count_opens(); }

        // Waits for `rounds` more; false once stopped.
        bool wait(int rounds, const Stop& stop)
        {
            while (rounds > 0) {
                if (!readable(m_fd.get(), stop))
                    return false;
                rounds -= count_opens();
            }
            return true;
        }

    private:
        int count_opens()
        {
            int opens = 0;
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(m_fd.get(), buffer, sizeof buffer);
                if (got <= 0)
                    return opens;
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    opens += (event->mask & IN_OPEN) ? 1 : 0;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        }

        UniqueFd m_fd;
    };

    // Accepts the next question, and waits until the start has read the question's time off its
    // clock, which it does before it next tries the lock: a clock moved on after that passes the
    // question's limit. An empty descriptor once stopped.
    UniqueFd accept_question_once_timed(int listener, LockRounds& rounds, const Stop& stop)
    {
        UniqueFd question = accept_question(listener, stop);
        if (!question)
            return {};
        rounds.forget();
        if (!rounds.wait(1, stop))
            return {};
        return question;
    }

    // A clock that stands still until the test moves it on. It can hold the start still once, as
    // a machine too busy to run it does: the next reading waits there until the test lets it go.
    class PausedClock {
    public:
        std::chrono::steady_clock::time_point now()
        {
            if (m_hold.exchange(false)) {
                wait_to_go();
                return m_now.load();
            }
            if (m_held_reading.load() > 0 && m_held_reading.fetch_sub(1) == 1) {
                const auto read = m_now.load();
                wait_to_go();
                return read;
            }
            return m_now.load();
        }
        void advance(std::chrono::milliseconds by) { m_now.store(m_now.load() + by); }

        void hold() { m_hold.store(true); }
        // Holds the start right after its `nth` reading from now (1 is the next), which answers
        // the time it read before it was held: a start preempted or stopped right there.
        void hold_after_reading(int nth) { m_held_reading.store(nth); }
        // Waits until the start is held; false once stopped.
        bool held(const Stop& stop) { return readable(m_held.read.get(), stop); }
        void let_go() { m_go.signal(); }

    private:
        void wait_to_go()
        {
            m_held.signal();
            char c = 0;
            // Returns once the test has let go: the end of the pipe is there to read.
            while (::read(m_go.read.get(), &c, 1) < 0 && errno == EINTR) { }
        }

        std::atomic<std::chrono::steady_clock::time_point> m_now {
            std::chrono::steady_clock::now()
        };
        std::atomic<bool> m_hold { false };
        std::atomic<int> m_held_reading { 0 };
        Stop m_held;
        Stop m_go;
    };

    // What a start said: these parts, in this order, and nothing else.
    void expect_said(const std::string& said, const std::vector<std::string>& parts)
    {
        std::size_t from = 0;
        for (const std::string& part : parts) {
            const std::size_t at = said.find(part, from);
            EXPECT_NE(at, std::string::npos) << part << " in " << said;
            if (at != std::string::npos)
                from = at + part.size();
        }
        EXPECT_EQ(from, said.size()) << said;
    }

    // A start that finds the lock taken, against a holder that presents its window, one that is
    // closing and lets the lock go, one that stays closing, one that answers nothing and one that
    // drops the request: the start ends at once, goes on with the lock, or ends after its limit
    // saying why. A shell that takes the lock after a closing one is asked until it answers,
    // however late it starts to listen or to answer; a file that is no socket, left where the
    // socket was, is no such shell.
    TEST(InstanceLock, ASecondStartWaitsForAClosingShellWithinItsLimit)
    {
        enum class Holder {
            Presents,
            ClosesAndEnds,
            StaysClosing,
            Silent,
            Drops,
            ClosesAndIsFollowed,
            // The follower is bound, and listens only once the start has been refused by it.
            ClosesAndIsFollowedByALateListener,
            // The follower answers only the question after the one the start gave up on.
            ClosesAndIsFollowedByASlowAnswer,
            // The follower listens and never answers.
            ClosesAndIsFollowedByASilentShell,
            // Accepts the question, never answers, and lets the lock go once the start gave up.
            AnswersNothingAndEndsWhenLeft,
            // Something that is no socket takes the socket file's place while the holder closes:
            // no shell can listen there, so no shell followed it.
            ClosesAndItsSocketBecomesAPipe,
            ClosesAndItsSocketBecomesAFile,
        };
        using std::chrono::milliseconds;
        // A case that ends on an event has limits it never reaches.
        constexpr milliseconds kNever = std::chrono::seconds(60);
        auto limits = [](milliseconds closing, milliseconds unanswered, milliseconds answer) {
            SecondStartLimits out;
            out.closing = closing;
            out.unanswered = unanswered;
            out.answer = answer;
            return out;
        };
        struct Case {
            Holder holder;
            SecondStartLimits limits;
            bool starts;
            int exit_code;
            std::vector<std::string> said;
            // Whether the lock is free once the start has decided, and it did not take it.
            bool free_after = false;
        };
        const std::vector<std::string> closing_for_60 { "BRIVANTIX is closing for ",
            "; waiting up to 60 s for it to end before starting.\n" };
        const std::vector<std::string> presented_by_follower { "BRIVANTIX is already running for ",
            "; its window was brought to the front.\n" };
        auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        const std::vector<Case> cases {
            { Holder::Presents, limits(kNever, kNever, kNever), false, 0,
                { "BRIVANTIX is already running for ",
                    "; its window was brought to the front.\n" } },
            { Holder::ClosesAndEnds, limits(kNever, kNever, kNever), true, 0,
                joined(closing_for_60, { "BRIVANTIX has closed; starting.\n" }) },
            { Holder::StaysClosing, limits(std::chrono::seconds(1), kNever, kNever), false, 1,
                { "BRIVANTIX is still closing for ",
                    " after 1 s; nothing was started. Start it again once it has closed.\n" } },
            { Holder::Silent, limits(kNever, milliseconds(200), kNever), false, 0,
                { "BRIVANTIX is already running for ", ", but it did not answer (",
                    "); nothing was started.\n" } },
            { Holder::Drops, limits(kNever, milliseconds(200), kNever), false, 0,
                { "BRIVANTIX is already running for ",
                    ", but it did not answer (no answer); nothing was started.\n" } },
            // Another start listens meanwhile (it took the lock first): that one is asked.
            { Holder::ClosesAndIsFollowed, limits(kNever, kNever, kNever), false, 0,
                joined(closing_for_60, presented_by_follower) },
            { Holder::ClosesAndIsFollowedByALateListener, limits(kNever, kNever, kNever), false, 0,
                joined(closing_for_60, presented_by_follower) },
            // The question the follower leaves unanswered is given up on once its time has
            // passed on the start's clock, and the next one is answered.
            { Holder::ClosesAndIsFollowedByASlowAnswer, limits(kNever, kNever, milliseconds(200)),
                false, 0, joined(closing_for_60, presented_by_follower) },
            // A shell runs there: the start says so, not that one is still closing. The start's
            // clock passes both limits only once it has asked the follower.
            { Holder::ClosesAndIsFollowedByASilentShell,
                limits(std::chrono::seconds(3), kNever, std::chrono::seconds(1)), false, 0,
                { "BRIVANTIX is closing for ",
                    "; waiting up to 3 s for it to end before starting.\n",
                    "BRIVANTIX is already running for ",
                    ", but it did not answer (no answer); nothing was started.\n" } },
            // Once the limit is over and the question has had its time, the start has given up,
            // and a lock let go after that starts nothing.
            { Holder::AnswersNothingAndEndsWhenLeft,
                limits(kNever, milliseconds(300), milliseconds(300)), false, 0,
                { "BRIVANTIX is already running for ",
                    ", but it did not answer (no answer); nothing was started.\n" },
                true },
            { Holder::ClosesAndItsSocketBecomesAPipe,
                limits(std::chrono::seconds(1), kNever, kNever), false, 1,
                { "BRIVANTIX is closing for ",
                    "; waiting up to 1 s for it to end before starting.\n",
                    "BRIVANTIX is still closing for ",
                    " after 1 s; nothing was started. Start it again once it has closed.\n" } },
            { Holder::ClosesAndItsSocketBecomesAFile,
                limits(std::chrono::seconds(1), kNever, kNever), false, 1,
                { "BRIVANTIX is closing for ",
                    "; waiting up to 1 s for it to end before starting.\n",
                    "BRIVANTIX is still closing for ",
                    " after 1 s; nothing was started. Start it again once it has closed.\n" } },
        };
        test::TempDir root("brx-instance");
        for (const Case& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.holder));
            const fs::path home = root.path() / std::to_string(static_cast<int>(c.holder));
            auto held = take(home);
            ASSERT_TRUE(held.has_value());
            LockRounds rounds(home);
            Stop stop;
            // A follower that leaves a question unanswered moves the start's clock on itself, so
            // how busy the machine is decides nothing.
            PausedClock clock;
            SecondStartLimits start_limits = c.limits;
            if (c.holder == Holder::ClosesAndIsFollowedByASlowAnswer
                || c.holder == Holder::ClosesAndIsFollowedByASilentShell)
                start_limits.now = [&clock] { return clock.now(); };
            // Shared with the listener's thread, which may still be inside set_value when this
            // case's checks are done and its locals go. Only the first question counts: a holder
            // that drops it is asked again.
            auto asked = std::make_shared<std::promise<void>>();
            auto asked_once = std::make_shared<std::atomic<bool>>(false);
            // The follower of a closing holder that listens without answering is there before
            // the holder says it is closing, so the start's short limit covers nothing else. It
            // lives with the listener's callback.
            auto silent_follower = std::make_shared<UniqueFd>();
            const bool listens
                = c.holder != Holder::Silent && c.holder != Holder::AnswersNothingAndEndsWhenLeft;
            if (listens) {
                ASSERT_TRUE(held->listen([&c, &home, silent_follower, asked, asked_once](
                                             PresentResponder respond) {
                                    if (c.holder == Holder::ClosesAndIsFollowedByASilentShell
                                        && !*silent_follower) {
                                        *silent_follower = bind_stand_in(home);
                                        EXPECT_EQ(::listen(silent_follower->get(), 8), 0);
                                    }
                                    // In place before the answer, so the start finds it in the
                                    // round after it.
                                    if (c.holder == Holder::ClosesAndItsSocketBecomesAPipe
                                        || c.holder == Holder::ClosesAndItsSocketBecomesAFile) {
                                        const fs::path socket = home / "shell.sock";
                                        EXPECT_EQ(::unlink(socket.c_str()), 0);
                                        if (c.holder == Holder::ClosesAndItsSocketBecomesAPipe)
                                            EXPECT_EQ(::mkfifo(socket.c_str(), 0600), 0);
                                        else
                                            EXPECT_TRUE(
                                                write_file(socket, "closing\n").has_value());
                                    }
                                    if (c.holder == Holder::Presents)
                                        respond(PresentAnswer::Presented);
                                    else if (c.holder != Holder::Drops)
                                        respond(PresentAnswer::Closing);
                                    if (!asked_once->exchange(true))
                                        asked->set_value();
                                })
                                .has_value());
            }
            // A closing holder lets the lock go once it has answered; the start waits for that. A
            // follower's listener (a real one, of another data directory, or a stand-in) takes
            // the place of the socket file while the closing holder still holds the lock.
            std::thread ender;
            std::optional<InstanceLock> follower;
            std::atomic<int> follower_asked { 0 };
            switch (c.holder) {
            case Holder::ClosesAndEnds:
                ender = std::thread([&] {
                    asked->get_future().wait();
                    held.reset();
                });
                break;
            case Holder::ClosesAndIsFollowed:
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
                break;
            case Holder::ClosesAndIsFollowedByALateListener:
                ender = std::thread([&] {
                    asked->get_future().wait();
                    UniqueFd listener = bind_stand_in(home);
                    // Two rounds later the start has been refused by the bound socket.
                    rounds.forget();
                    if (!rounds.wait(2, stop))
                        return;
                    ASSERT_EQ(::listen(listener.get(), 8), 0);
                    UniqueFd question = accept_question(listener.get(), stop);
                    if (!question)
                        return;
                    follower_asked.fetch_add(1);
                    EXPECT_EQ(::send(question.get(), "ok\n", 3, MSG_NOSIGNAL), 3);
                });
                break;
            case Holder::ClosesAndIsFollowedByASlowAnswer:
                ender = std::thread([&] {
                    auto play = [&] {
                        asked->get_future().wait();
                        UniqueFd listener = bind_stand_in(home);
                        EXPECT_EQ(::listen(listener.get(), 8), 0);
                        UniqueFd first = accept_question_once_timed(listener.get(), rounds, stop);
                        if (!first)
                            return false;
                        clock.advance(milliseconds(1000));
                        // The first round that reads the clock after the move gives the question
                        // up, and the next asks again before it tries the lock: two rounds on,
                        // both have happened, or never will.
                        rounds.forget();
                        if (!rounds.wait(2, stop))
                            return false;
                        char byte = 0;
                        if (!ready_now(first.get())
                            || ::recv(first.get(), &byte, 1, MSG_DONTWAIT) != 0) {
                            ADD_FAILURE() << "the unanswered question was not given up";
                            return false;
                        }
                        if (!ready_now(listener.get())) {
                            ADD_FAILURE() << "the start did not ask again";
                            return false;
                        }
                        // The clock stands still now, so this question has all the time the
                        // follower takes over it.
                        UniqueFd second = accept_question(listener.get(), stop);
                        if (!second)
                            return false;
                        follower_asked.fetch_add(1);
                        EXPECT_EQ(::send(second.get(), "ok\n", 3, MSG_NOSIGNAL), 3);
                        return true;
                    };
                    // A part cut short would leave the start on a clock that stands still.
                    if (!play())
                        clock.advance(std::chrono::hours(1));
                });
                break;
            case Holder::ClosesAndIsFollowedByASilentShell:
                ender = std::thread([&] {
                    asked->get_future().wait();
                    // The start's question waits to be accepted; the clock moves on once the
                    // question's time has been read off it.
                    if (readable(silent_follower->get(), stop)) {
                        rounds.forget();
                        (void)rounds.wait(1, stop);
                    }
                    clock.advance(std::chrono::seconds(5));
                });
                break;
            case Holder::AnswersNothingAndEndsWhenLeft: {
                // Listening before the start asks.
                UniqueFd listener = bind_stand_in(home);
                ASSERT_EQ(::listen(listener.get(), 8), 0);
                ender = std::thread([&, listener = std::move(listener)] {
                    UniqueFd question = accept_question(listener.get(), stop);
                    if (question && wait_closed(question.get(), stop))
                        held.reset();
                });
                break;
            }
            default:
                break;
            }
            std::string said;
            SecondStart second = answer_second_start(
                home, [&](const std::string& text) { said += text; }, start_limits);
            stop.signal();
            if (ender.joinable())
                ender.join();
            EXPECT_EQ(second.lock.has_value(), c.starts) << said;
            EXPECT_EQ(second.exit_code, c.exit_code);
            expect_said(said, c.said);
            const bool followed = c.holder == Holder::ClosesAndIsFollowed
                || c.holder == Holder::ClosesAndIsFollowedByALateListener
                || c.holder == Holder::ClosesAndIsFollowedByASlowAnswer;
            EXPECT_EQ(follower_asked.load(), followed ? 1 : 0);
            if (second.lock)
                EXPECT_FALSE(InstanceLock::acquire(home).value().has_value())
                    << "the start holds the lock now";
            else if (c.free_after)
                EXPECT_TRUE(InstanceLock::acquire(home).value().has_value())
                    << "the running shell has let it go";
            else
                EXPECT_FALSE(InstanceLock::acquire(home).value().has_value())
                    << "the running shell keeps it";
        }
    }

    // A shell that starts to listen late within the start's limit and answers only after it (its
    // loop is slow): the question asked within the limit has its own time to be answered, and the
    // start says what became of it. The start's clock moves only where the shell's day does: it
    // listens 4.5 s after the start has first asked and tried the lock, and takes 1 s over the
    // question, so the answer comes at 5.5 s, when the start has seen its 5 s pass. An answer that
    // came while the start did not run (a busy machine) is read before its time decides anything.
    TEST(InstanceLock, AQuestionAskedWithinTheLimitHasItsOwnTimeToBeAnswered)
    {
        enum class Late {
            Presents,
            SaysClosingAndEnds,
            // Lets the lock go with the question still open: it did not end because the start
            // left it.
            EndsUnanswered,
            // The question has had its time once the clock reaches 9.5 s.
            StaysSilent,
            // Answers while the start does not run, and the start runs again only at 10.5 s.
            AnswersWhileTheStartIsHeld,
        };
        struct Case {
            Late late;
            bool starts;
            std::vector<std::string> said;
        };
        const std::vector<Case> cases {
            { Late::Presents, false,
                { "BRIVANTIX is already running for ",
                    "; its window was brought to the front.\n" } },
            { Late::SaysClosingAndEnds, true,
                { "BRIVANTIX is closing for ",
                    "; waiting up to 60 s for it to end before starting.\n",
                    "BRIVANTIX has closed; starting.\n" } },
            { Late::EndsUnanswered, true,
                { "BRIVANTIX was running for ", " and ended without answering; starting.\n" } },
            { Late::StaysSilent, false,
                { "BRIVANTIX is already running for ",
                    ", but it did not answer (no answer); nothing was started.\n" } },
            { Late::AnswersWhileTheStartIsHeld, false,
                { "BRIVANTIX is already running for ",
                    "; its window was brought to the front.\n" } },
        };
        using std::chrono::milliseconds;
        test::TempDir root("brx-instance");
        for (const Case& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.late));
            const fs::path home = root.path() / std::to_string(static_cast<int>(c.late));
            auto held = take(home);
            ASSERT_TRUE(held.has_value());
            LockRounds rounds(home);
            Stop stop;
            // Written once the start has said the shell is closing.
            Stop closing_said;
            PausedClock clock;
            SecondStartLimits limits;
            limits.closing = std::chrono::seconds(60);
            limits.now = [&clock] { return clock.now(); };

            auto play = [&] {
                // The start has asked once, while nobody listened, and tried the lock.
                if (!rounds.wait(1, stop))
                    return false;
                clock.advance(milliseconds(4500));
                UniqueFd listener = bind_stand_in(home);
                if (::listen(listener.get(), 8) != 0)
                    return false;
                UniqueFd question = accept_question_once_timed(listener.get(), rounds, stop);
                if (!question)
                    return false;
                if (c.late == Late::AnswersWhileTheStartIsHeld) {
                    clock.hold();
                    if (!clock.held(stop))
                        return false;
                    (void)::send(question.get(), "ok\n", 3, MSG_NOSIGNAL);
                    clock.advance(milliseconds(6000));
                    clock.let_go();
                } else {
                    clock.advance(milliseconds(1000));
                    // The first round that begins after the move sees the limit pass; the start
                    // has decided on it once the next one begins (its open comes before its lock
                    // is tried).
                    rounds.forget();
                    if (!rounds.wait(2, stop))
                        return false;
                }
                switch (c.late) {
                case Late::Presents:
                    (void)::send(question.get(), "ok\n", 3, MSG_NOSIGNAL);
                    break;
                case Late::SaysClosingAndEnds:
                    (void)::send(question.get(), "closing\n", 8, MSG_NOSIGNAL);
                    if (!readable(closing_said.read.get(), stop))
                        return false;
                    held.reset();
                    break;
                case Late::EndsUnanswered:
                    held.reset();
                    break;
                case Late::StaysSilent:
                    clock.advance(milliseconds(4000));
                    break;
                case Late::AnswersWhileTheStartIsHeld:
                    break;
                }
                // Open until the start has decided.
                (void)readable(stop.read.get(), stop);
                return true;
            };
            std::thread shell([&] {
                // A part cut short would leave the start on a clock that stands still.
                if (!play()) {
                    clock.advance(std::chrono::hours(1));
                    clock.let_go();
                }
            });
            std::string said;
            SecondStart second = answer_second_start(
                home,
                [&](const std::string& text) {
                    said += text;
                    if (text.starts_with("BRIVANTIX is closing"))
                        closing_said.signal();
                },
                limits);
            stop.signal();
            shell.join();
            expect_said(said, c.said);
            EXPECT_EQ(second.lock.has_value(), c.starts) << said;
            EXPECT_EQ(second.exit_code, 0);
        }
    }

    // A shell that holds the lock and listens, and the paused clock of a start that asks it.
    struct RunningShell {
        test::TempDir root { "brx-instance" };
        fs::path home = root.path();
        std::optional<InstanceLock> held = take(home);
        UniqueFd listener = bind_stand_in(home);
        Stop stop;
        PausedClock clock;
        SecondStartLimits limits = [this] {
            SecondStartLimits out;
            out.now = [this] { return clock.now(); };
            return out;
        }();

        bool listening() const { return held && listener && ::listen(listener.get(), 8) == 0; }

        // Runs the start against the shell's part, played on `shell`, and ends that part once
        // the start has decided.
        SecondStart ask(std::thread& shell, std::string& said)
        {
            SecondStart second = answer_second_start(
                home, [&](const std::string& text) { said += text; }, limits);
            stop.signal();
            shell.join();
            return second;
        }
    };

    // A start held up as it asks, longer than both its limits, right after reading the clock
    // (preempted, or stopped): the question's time runs from its sending, so the answer of a shell
    // that answers as soon as it has the question is heard, and its window comes to the front.
    TEST(InstanceLock, AStartHeldUpAsItAsksHearsTheAnswerThatCameMeanwhile)
    {
        RunningShell running;
        ASSERT_TRUE(running.listening());
        auto& [root, home, held, listener, stop, clock, limits] = running;
        LockRounds rounds(home);
        // The start's first reading sets its limit; the second is the one of its first question.
        clock.hold_after_reading(2);
        std::thread shell([&] {
            if (!clock.held(stop))
                return;
            clock.advance(std::chrono::seconds(12));
            const auto answer = [&] {
                if (UniqueFd question = accept_question(listener.get(), stop))
                    (void)::send(question.get(), "ok\n", 3, MSG_NOSIGNAL);
            };
            // A question sent before the hold is there already, and answered meanwhile. One sent
            // after it has its whole time ahead, which the clock standing still never ends: it is
            // answered once the start has tried the lock twice since, so a start that gave up on
            // it at its first look has ended by then and hears nothing, however fast this runs.
            pollfd waiting { listener.get(), POLLIN, 0 };
            const bool asked = ::poll(&waiting, 1, 0) == 1;
            if (asked)
                answer();
            rounds.forget();
            clock.let_go();
            if (!asked && rounds.wait(2, stop))
                answer();
            (void)readable(stop.read.get(), stop);
        });
        std::string said;
        SecondStart second = running.ask(shell, said);
        expect_said(said,
            { "BRIVANTIX is already running for ", "; its window was brought to the front.\n" });
        EXPECT_FALSE(second.lock.has_value());
        EXPECT_EQ(second.exit_code, 0);
    }

    // A shell that answers and lets the lock go while the start does not run (a busy machine):
    // the start takes the lock and starts, and says that the shell answered before it ended.
    TEST(InstanceLock, AShellThatAnswersAndEndsWhileTheStartIsHeldIsSaidToHaveAnswered)
    {
        RunningShell running;
        ASSERT_TRUE(running.listening());
        auto& [root, home, held, listener, stop, clock, limits] = running;
        // The start reads its limit, its question's time, its round's end and the wait for the
        // answer, and is held at the fifth reading, the rest of its first round: the next thing it
        // does is try the lock.
        clock.hold_after_reading(5);
        std::thread shell([&] {
            if (!clock.held(stop))
                return;
            if (UniqueFd question = accept_question(listener.get(), stop))
                (void)::send(question.get(), "ok\n", 3, MSG_NOSIGNAL);
            held.reset();
            clock.let_go();
            (void)readable(stop.read.get(), stop);
        });
        std::string said;
        SecondStart second = running.ask(shell, said);
        expect_said(
            said, { "BRIVANTIX was running for ", "; it answered, then ended; starting.\n" });
        EXPECT_TRUE(second.lock.has_value());
        EXPECT_EQ(second.exit_code, 0);
    }

} // namespace
} // namespace brx
