/*
 * Keeps a forked guard process told which process groups to end if this process dies without
 * cleaning up. Each public call takes the Guard's mutex, updates the parent's registry of groups
 * and forwards an add or release message over a sequenced-packet socket pair; the guard keeps its
 * own copy of that registry in a fixed array. When no channel exists or a send fails, the Guard is
 * restarted once and the whole registry is sent again, so the child's list catches up with the
 * parent's. End of file on the socket makes the guard send SIGTERM, wait a bounded time and then
 * send SIGKILL to every group it still holds.
 */
#include "platform/group_guard.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace brx::platform {

namespace {

    // One fixed-size record per packet; SOCK_SEQPACKET keeps packet boundaries, so the guard can
    // reject any read whose length differs from sizeof(Message).
    struct Message {
        char op; // 'a' add, 'r' release
        std::int32_t group;
    };

    // The guard's array holds at most this many groups; adds beyond it are dropped in the child,
    // while the parent's vector still keeps them.
    constexpr int kMaxGroups = 256;
    // After SIGTERM the guard waits up to this long, probing every kPollMillis: with 20 ms pauses
    // that is about 50 probes before SIGKILL.
    constexpr long kGraceMillis = 1000;
    constexpr long kPollMillis = 20;

    void pause_millis(long millis)
    {
        // Splits milliseconds into seconds and nanoseconds, e.g. 1500 gives {1, 500000000};
        // nanosleep writes the time left back into delay, so a sleep cut short by a signal resumes
        // for only the rest.
        timespec delay { millis / 1000, (millis % 1000) * 1000000L };
        while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
        }
    }

    long millis_since(const timespec& start)
    {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Monotonic time, so a wall-clock change cannot stretch or cut the grace period; a
        // negative nanosecond difference is offset by the seconds term, e.g. from 1.9 s to 2.1 s
        // gives 1000 - 800 = 200 ms.
        return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    }

    // Runs in the forked child of a process with many threads: only async-signal-safe calls, no
    // allocation, no lock, and it never returns.
    [[noreturn]] void guard_main(int channel)
    {
        // Out of the shell's session and process group: closing the terminal or signalling the
        // shell's group must not end the guard before it has done its work.
        (void)::setsid();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : { SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU })
            (void)::sigaction(sig, &ignore, nullptr);
        // The forked child inherits the parent's handlers and blocked set, so SIGTERM and SIGCHLD
        // go back to their defaults and the mask is cleared explicitly.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        (void)::sigaction(SIGTERM, &standard, nullptr);
        (void)::sigaction(SIGCHLD, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
        (void)::prctl(PR_SET_NAME, "brx-svc-guard", 0, 0, 0);

        // Nothing of the shell's stays open here: no pipe of whoever reads the shell's output
        // waits for the guard.
        if (channel != 3) {
            (void)::dup2(channel, 3);
            // From here on the channel is descriptor 3, which the close_range call below leaves
            // open.
            channel = 3;
        }
        // Descriptors 0 to 2 are pointed at /dev/null; when it cannot be opened they are left as
        // they were, and the slot open returned is not duplicated onto itself.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int standard_fd = 0; null >= 0 && standard_fd <= 2; ++standard_fd) {
            if (null != standard_fd)
                (void)::dup2(null, standard_fd);
        }
        (void)::close_range(4, ~0U, 0);

        // The guard's copy of the registry lives on the stack because the child must not allocate.
        pid_t groups[kMaxGroups];
        int count = 0;
        for (;;) {
            Message message {};
            // Each recv yields one whole packet; zero or an error other than EINTR means the other
            // end of the socket is closed.
            ssize_t got = ::recv(channel, &message, sizeof message, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break; // the shell is gone
            // A group of 0 would turn kill(-group) into kill(0), the guard's own group, and a
            // negative one would name a single process, so both are skipped.
            if (got != sizeof message || message.group <= 0)
                continue;
            // Adds are deduplicated against the array; a release of an unknown group changes
            // nothing.
            if (message.op == 'a') {
                bool known = false;
                for (int i = 0; i < count; ++i)
                    known = known || groups[i] == message.group;
                if (!known && count < kMaxGroups)
                    groups[count++] = message.group;
            } else if (message.op == 'r') {
                for (int i = 0; i < count; ++i) {
                    if (groups[i] == message.group) {
                        // Removal moves the last entry into the gap; the kill loops do not depend
                        // on order.
                        groups[i] = groups[--count];
                        break;
                    }
                }
            }
        }

        for (int i = 0; i < count; ++i)
            (void)::kill(-groups[i], SIGTERM);
        timespec start {};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            bool any = false;
            for (int i = 0; i < count; ++i)
                any = any || ::kill(-groups[i], 0) == 0;
            // kill with signal 0 succeeds while the group has any member, so the loop ends as soon
            // as every group is empty or the grace time has run out.
            if (!any || millis_since(start) >= kGraceMillis)
                break;
            pause_millis(kPollMillis);
        }
        // SIGKILL goes to every remaining group, including those that already emptied, where kill
        // simply fails.
        for (int i = 0; i < count; ++i)
            (void)::kill(-groups[i], SIGKILL);
        ::_exit(0);
    }

    // Parent-side state, read and changed only under mutex by the public functions; groups is the
    // full registry that restart replays to a new guard.
    struct Guard {
        std::mutex mutex;
        int channel = -1;
        pid_t pid = 0;
        std::vector<pid_t> groups;

        bool start()
        {
            int ends[2];
            // SOCK_CLOEXEC keeps both ends out of programs this process execs, so no exec'd child
            // can hold the parent's end open.
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
                return false;
            // _Fork runs no fork handlers of the libraries in this process: the child does only
            // what guard_main does.
            pid_t child = ::_Fork();
            if (child < 0) {
                ::close(ends[0]);
                ::close(ends[1]);
                return false;
            }
            // The child drops the parent's end; if it kept it, the socket would never report end
            // of file to the guard.
            if (child == 0) {
                ::close(ends[0]);
                guard_main(ends[1]);
            }
            ::close(ends[1]);
            channel = ends[0];
            pid = child;
            return true;
        }

        bool send(char op, pid_t group)
        {
            Message message { op, static_cast<std::int32_t>(group) };
            ssize_t sent;
            do {
                // MSG_NOSIGNAL turns a send to a dead guard into an EPIPE error instead of a
                // SIGPIPE for this process; EINTR retries the same packet.
                sent = ::send(channel, &message, sizeof message, MSG_NOSIGNAL);
            } while (sent < 0 && errno == EINTR);
            return sent == static_cast<ssize_t>(sizeof message);
        }

        // A guard that has died is replaced once, and told every group still registered.
        void restart()
        {
            // The old channel and child are discarded; waitpid with WNOHANG collects the old guard
            // if it has already exited and never blocks.
            if (channel >= 0) {
                ::close(channel);
                channel = -1;
            }
            if (pid > 0) {
                (void)::waitpid(pid, nullptr, WNOHANG);
                pid = 0;
            }
            // When no new guard starts, channel stays -1, so the next registration tries again.
            if (!start())
                return;
            // Callers update groups before tell, so the replay already carries the group being
            // added and no longer carries the one being released.
            for (pid_t group : groups) {
                if (!send('a', group))
                    return;
            }
        }

        void tell(char op, pid_t group)
        {
            if (channel < 0 || !send(op, group))
                restart();
        }
    };

    // The first call only constructs the Guard; the guard process is forked by the first tell,
    // because channel starts at -1.
    Guard& guard()
    {
        static Guard* instance = new Guard; // never destroyed: the guard outlives static teardown
        return *instance;
    }

} // namespace

void guard_process_group(pid_t group)
{
    if (group <= 0)
        return;
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    // A group registered twice is kept once in the vector, but the add is sent again and the guard
    // ignores the duplicate.
    if (std::find(g.groups.begin(), g.groups.end(), group) == g.groups.end())
        g.groups.push_back(group);
    g.tell('a', group);
}

void release_process_group(pid_t group)
{
    if (group <= 0)
        return;
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    auto found = std::find(g.groups.begin(), g.groups.end(), group);
    // An unknown group sends nothing, so releasing a group twice is harmless.
    if (found == g.groups.end())
        return;
    g.groups.erase(found);
    g.tell('r', group);
}

// 0 until the first registration starts a guard, and again after a restart that failed to start
// one.
pid_t group_guard_pid()
{
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    return g.pid;
}

} // namespace brx::platform
