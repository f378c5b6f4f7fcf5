/*
 * Exercises the Linux process layer. spawn_process starts a child in its own process group, with
 * chosen standard streams, working directory and environment. run_and_capture collects both output
 * streams within an optional time limit, and run_to_exit waits only for the tool's own exit. Small
 * helpers read /proc to list a child's open descriptors, find its process group and tell whether
 * it is gone or a zombie. The tests check verbatim arguments, program lookup, errno-based error
 * texts, exit and signal texts, time-outs that kill the whole group, reset signal state and output
 * sent to files.
 */
#include "core/fs.h"
#include "core/process.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sstream>
#include <unistd.h>

namespace brx {
namespace {

    using namespace std::chrono_literals;
    using test::TempDir;
    using test::wait_until;

    // Iteration errors go to ec and end the loop, so a vanished process yields an empty list.
    // Sorting makes the comparison with {"0","1","2"} independent of directory order.
    std::vector<std::string> fd_names_of(pid_t pid)
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry :
            std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Field 5 of /proc/<pid>/stat: the process group.
    pid_t process_group_of(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name sits in parentheses and may itself contain spaces or ')', so parsing
        // starts after the last ')'. The +2 skips ") ", leaving state, parent and group as the
        // next three fields.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        char state;
        pid_t ppid, pgrp;
        rest >> state >> ppid >> pgrp;
        return pgrp;
    }

    // Gone, or a zombie nobody reaps yet (a container's first process may not reap orphans).
    bool is_gone(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        if (!in)
            return true;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        // The bounds check covers a text that ends right after ')'; a state of 'Z' marks a zombie.
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    }

    TEST(ProcessTest, ArgumentsReachTheChildVerbatim)
    {
        // A shell would change each of these arguments. printf reuses "[%s]\n" for every argument,
        // so each one prints bracketed on its own line, and the empty one prints "[]".
        const std::vector<std::string> tricky
            = { "two words", "\"quoted\"", "it's", "$HOME", "a;b|c&&d", "*", "", "line\nbreak" };
        std::vector<std::string> argv = { "/usr/bin/printf", "[%s]\n" };
        argv.insert(argv.end(), tricky.begin(), tricky.end());
        auto result = run_and_capture(argv);
        ASSERT_TRUE(result.has_value()) << result.error();
        std::string expected;
        for (const auto& arg : tricky)
            expected += "[" + arg + "]\n";
        EXPECT_EQ(result->stdout_text, expected);
        EXPECT_TRUE(result->status.success());
    }

    TEST(ProcessTest, WorkingDirectoryAndExactEnvironment)
    {
        TempDir dir;
        Environment env;
        env.set("ONLY_THIS", "value with spaces");
        // An empty value is still passed as a variable, as the expected "EMPTY=" line shows.
        env.set("EMPTY", "");
        auto pwd
            = run_and_capture({ "/bin/pwd" }, { .working_dir = dir.path(), .environment = env });
        ASSERT_TRUE(pwd.has_value()) << pwd.error();
        // The expected text uses the canonical form of the temp path.
        EXPECT_EQ(pwd->stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");

        auto printed = run_and_capture({ "/usr/bin/env" }, { .environment = env });
        ASSERT_TRUE(printed.has_value()) << printed.error();
        // Nothing from the parent's environment appears, only the two variables set here.
        EXPECT_EQ(printed->stdout_text, "EMPTY=\nONLY_THIS=value with spaces\n");

        // Without an explicit environment the child sees ours.
        test::ScopedEnv marker("BRX_PROCESS_TEST_MARKER", "inherited");
        auto inherited = run_and_capture({ "/usr/bin/env" });
        ASSERT_TRUE(inherited.has_value());
        EXPECT_NE(
            inherited->stdout_text.find("BRX_PROCESS_TEST_MARKER=inherited\n"), std::string::npos);
    }

    TEST(ProcessTest, ProgramLookupUsesTheChildsPathOnlyWhenAsked)
    {
        TempDir dir;
        auto tool = dir.write("bin/brx-hello", "#!/bin/sh\necho hello from $0\n");
        // owner_all makes the script executable; the file under "other" stays non-executable.
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        dir.write("other/brx-hello", "not executable");
        Environment env = Environment::current();
        // "other" comes first in PATH, so the lookup must skip the non-executable match and reach
        // "bin".
        env.set("PATH", (dir / "other").string() + ":" + (dir / "bin").string() + ":/usr/bin:/bin");

        auto found = run_and_capture({ "brx-hello" }, { .environment = env, .search_path = true });
        ASSERT_TRUE(found.has_value()) << found.error();
        // The shell's $0 is the full path the search found.
        EXPECT_EQ(found->stdout_text, "hello from " + tool.string() + "\n");

        struct Case {
            std::vector<std::string> argv;
            SpawnOptions options;
            std::string error;
        };
        // Without search_path a bare name is not looked up (ENOENT). An unknown tool, a missing
        // working directory, a missing append target and an empty argv all give ENOENT too. A
        // non-executable file gives EACCES. Each text reads "<system message> (os error N)".
        const Case cases[] = {
            { { "brx-hello" }, { .environment = env, .search_path = false },
                "No such file or directory (os error 2)" },
            { { "brx-no-such-tool" }, { .environment = env, .search_path = true },
                "No such file or directory (os error 2)" },
            { { (dir / "other/brx-hello").string() }, {}, "Permission denied (os error 13)" },
            { { "/bin/true" }, { .working_dir = dir / "missing" },
                "No such file or directory (os error 2)" },
            { { "/bin/true" }, { .stdout_target = StdioTarget::append_to(dir / "missing/out.log") },
                "No such file or directory (os error 2)" },
            { {}, {}, "No such file or directory (os error 2)" },
        };
        for (const auto& c : cases) {
            auto spawned = spawn_process(c.argv, c.options);
            // Empty argv has no program name to print.
            ASSERT_FALSE(spawned.has_value()) << (c.argv.empty() ? "" : c.argv[0]);
            EXPECT_EQ(spawned.error(), c.error);
        }
    }

    TEST(ProcessTest, ExitCodesAndSignalsAreTold)
    {
        struct Case {
            std::vector<std::string> argv;
            ExitStatus status;
            std::string text;
        };
        // kill $$ makes the shell signal itself, so the status records that signal. The text adds
        // the signal's name, and code() has a value only for normal exits.
        const Case cases[] = {
            { { "/bin/true" }, ExitStatus::exited(0), "exit status: 0" },
            { { "/bin/sh", "-c", "exit 3" }, ExitStatus::exited(3), "exit status: 3" },
            { { "/bin/sh", "-c", "kill -KILL $$" }, ExitStatus::signalled(SIGKILL),
                "signal: 9 (Killed)" },
            { { "/bin/sh", "-c", "kill -TERM $$" }, ExitStatus::signalled(SIGTERM),
                "signal: 15 (Terminated)" },
        };
        for (const auto& c : cases) {
            auto result = run_and_capture(c.argv);
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->status, c.status) << c.argv.back();
            EXPECT_EQ(result->status.text(), c.text);
            EXPECT_EQ(result->status.code().has_value(), c.status.is_exited());
        }
    }

    TEST(ProcessTest, CapturesBothStreamsAndStopsAToolThatOverstays)
    {
        auto both = run_and_capture(
            { "/bin/sh", "-c", "echo out; echo err >&2; head -c 300000 /dev/zero | tr '\\0' x" });
        ASSERT_TRUE(both.has_value()) << both.error();
        EXPECT_EQ(both->stdout_text, "out\n" + std::string(300000, 'x'));
        EXPECT_EQ(both->stderr_text, "err\n");

        // The tool and the helper it started both hold the pipes; the time-out kills the group.
        auto stuck = run_and_capture({ "/bin/sh", "-c", "sleep 60 & sleep 60" }, {}, 200ms);
        ASSERT_FALSE(stuck.has_value());
        // The time-out text names argv[0] and the limit in milliseconds.
        EXPECT_EQ(stuck.error(), "/bin/sh did not finish within 200 ms");

        // Closing both streams early does not let a tool escape its time-out.
        auto silent = run_and_capture({ "/bin/sh", "-c", "exec >&- 2>&-; sleep 60" }, {}, 200ms);
        ASSERT_FALSE(silent.has_value());
        // Even with no stream left open, the wait is bounded by the 200 ms limit and still fails.
        EXPECT_EQ(silent.error(), "/bin/sh did not finish within 200 ms");
    }

    TEST(ProcessTest, RunToExitWaitsForTheToolOnlyAndBoundsIt)
    {
        // A tool that leaves a program running on its streams ends the wait when it ends itself.
        auto handed_over = run_to_exit(
            { "/bin/sh", "-c", "sleep 2 & exit 3" }, { .stdout_target = StdioTarget::null() }, 20s);
        ASSERT_TRUE(handed_over.has_value()) << handed_over.error();
        // The shell exits with 3 while the background sleep still runs, and the wait returns long
        // before the 20-second bound.
        EXPECT_EQ(*handed_over, ExitStatus::exited(3));

        auto stuck = run_to_exit({ "/bin/sh", "-c", "sleep 60" }, {}, 200ms);
        ASSERT_FALSE(stuck.has_value());
        EXPECT_EQ(stuck.error(), "/bin/sh did not finish within 200 ms");

        auto missing = run_to_exit({ "/nonexistent/tool" }, {}, 200ms);
        ASSERT_FALSE(missing.has_value());
        // A missing program's spawn error comes back unchanged.
        EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    }

    TEST(ProcessTest, ChildHasItsOwnGroupAndOnlyTheStandardDescriptors)
    {
        // A descriptor someone opened without close-on-exec must still not reach the child.
        int leaky = ::open("/dev/null", O_RDONLY);
        // The new descriptor lacks O_CLOEXEC and is numbered 3 or higher, so a plain exec would
        // pass it to the child.
        ASSERT_GE(leaky, 3);
        auto child = spawn_process({ "/bin/sleep", "60" },
            { .stdin_target = StdioTarget::null(), .stdout_target = StdioTarget::pipe() });
        ::close(leaky);
        ASSERT_TRUE(child.has_value()) << child.error();

        // Until it has run the program the new process may still hold what it inherited, and
        // right after, the loader briefly holds the libraries it opens. A leaked descriptor stays
        // for the child's whole life, so the wait ends only once the three standard ones remain.
        const std::vector<std::string> standard { "0", "1", "2" };
        std::vector<std::string> seen;
        EXPECT_TRUE(wait_until([&] {
            seen = fd_names_of(child->pid());
            return seen == standard;
        })) << "the child holds descriptors " << ::testing::PrintToString(seen);
        // The child's group id equals its pid, so it leads its own group, not ours.
        EXPECT_EQ(process_group_of(child->pid()), child->pid());
        EXPECT_NE(process_group_of(child->pid()), ::getpgrp());

        auto running = child->try_wait();
        ASSERT_TRUE(running.has_value());
        // The outer result is the call succeeding; the empty inner optional means the child is
        // still running.
        EXPECT_FALSE(running->has_value());

        ASSERT_TRUE(child->signal(SIGTERM).has_value());
        auto status = child->wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, ExitStatus::signalled(SIGTERM));
        // Reaped: the status is remembered, and the pid (free for reuse) is not signalled again.
        EXPECT_EQ(**child->try_wait(), ExitStatus::signalled(SIGTERM));
        EXPECT_EQ(child->signal(SIGKILL).error(), "No such process (os error 3)");
    }

    TEST(ProcessTest, GroupSignalReachesGrandchildren)
    {
        auto child = spawn_process({ "/bin/sh", "-c", "sleep 60 & echo $!; wait" },
            { .stdout_target = StdioTarget::pipe() });
        ASSERT_TRUE(child.has_value()) << child.error();
        UniqueFd out = child->take_stdout();
        std::string line;
        char c;
        // The shell echoes $!, the background sleep's pid; reading byte by byte stops at the
        // newline.
        while (::read(out.get(), &c, 1) == 1 && c != '\n')
            line += c;
        pid_t grandchild = std::stoi(line);
        // The background sleep stays in the shell's group, which the child leads.
        EXPECT_EQ(process_group_of(grandchild), child->pid());

        // A group signal reaches both the shell and its sleep.
        ASSERT_TRUE(child->signal_group(SIGKILL).has_value());
        EXPECT_EQ(*child->wait(), ExitStatus::signalled(SIGKILL));
        // is_gone also accepts a zombie, since the orphaned sleep may never be reaped.
        EXPECT_TRUE(wait_until([&] { return is_gone(grandchild); }));
    }

    TEST(ProcessTest, BlockedAndIgnoredSignalsOfTheParentAreResetInTheChild)
    {
        sigset_t block, old_mask;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        // SIGTERM is blocked and SIGINT ignored in the parent only for the spawn; the child dying
        // from SIGINT below shows it started with default handling.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
        struct sigaction ignore {
        }, old_int {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGINT, &ignore, &old_int);

        auto child = spawn_process({ "/bin/sleep", "60" }, {});

        ::sigaction(SIGINT, &old_int, nullptr);
        // Both are restored before the assertion, so an early return cannot leave this thread's
        // signal state changed.
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        ASSERT_TRUE(child.has_value()) << child.error();

        ASSERT_TRUE(child->signal(SIGINT).has_value());
        EXPECT_EQ(*child->wait(), ExitStatus::signalled(SIGINT));
    }

    TEST(ProcessTest, OutputGoesToFilesOrNowhere)
    {
        TempDir dir;
        auto log = dir / "service.log";
        ASSERT_TRUE(write_file(log, "earlier\n").has_value());
        // append_to keeps the earlier content, and both streams append, so the lines land in the
        // order they were written.
        for (const char* word : { "one", "two" }) {
            auto child = spawn_process(
                { "/bin/sh", "-c", std::string("echo ") + word + "; echo " + word + "-err >&2" },
                { .stdout_target = StdioTarget::append_to(log),
                    .stderr_target = StdioTarget::append_to(log) });
            ASSERT_TRUE(child.has_value()) << child.error();
            EXPECT_TRUE(child->wait()->success());
        }
        EXPECT_EQ(*read_file(log), "earlier\none\none-err\ntwo\ntwo-err\n");

        // One descriptor shared by both streams, as a service's log is wired.
        auto shared_log = dir / "shared.log";
        {
            // O_CLOEXEC keeps this descriptor itself out of the child; the child gets its streams
            // only through duplicate_of. Both streams write through one open file, so "a", "b" and
            // "c" keep their order.
            UniqueFd fd(::open(shared_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            auto child = spawn_process({ "/bin/sh", "-c", "echo a; echo b >&2; echo c" },
                { .stdout_target = StdioTarget::duplicate_of(fd.get()),
                    .stderr_target = StdioTarget::duplicate_of(fd.get()) });
            ASSERT_TRUE(child.has_value()) << child.error();
            EXPECT_TRUE(child->wait()->success());
        }
        EXPECT_EQ(*read_file(shared_log), "a\nb\nc\n");

        auto truncated = dir / "fresh.log";
        ASSERT_TRUE(write_file(truncated, "old content that must vanish\n").has_value());
        // truncate empties the old content before the child writes, and the null target drops the
        // stderr line.
        auto quiet = spawn_process({ "/bin/sh", "-c", "echo kept; echo dropped >&2" },
            { .stdout_target = StdioTarget::truncate(truncated),
                .stderr_target = StdioTarget::null() });
        ASSERT_TRUE(quiet.has_value());
        EXPECT_TRUE(quiet->wait()->success());
        EXPECT_EQ(*read_file(truncated), "kept\n");
    }

} // namespace
} // namespace brx
