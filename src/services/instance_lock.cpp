#include "services/instance_lock.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "core/panic.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace brx {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view kPresentRequest = "present\n";
    constexpr std::string_view kPresentAnswer = "ok\n";
    constexpr std::string_view kClosingAnswer = "closing\n";
    constexpr std::string_view kNoAnswer = "no answer";
    // flock has no time limit of its own; a retry this often bounds the wait for the lock without
    // a signal or a thread of its own, notices a new listener and asks again one that did not
    // answer. An answer ends a round's wait early.
    constexpr auto kLockRetry = std::chrono::milliseconds(100);
    // Bounds on one exchange, so a peer that connects and says nothing holds neither side.
    constexpr int kExchangeSeconds = 5;

    // The socket's address: its path, or (when the data directory's path is too long for a
    // socket address) the same file reached through an open descriptor of the directory.
    struct SocketAddress {
        UniqueFd dir;
        sockaddr_un addr {};

        static Result<SocketAddress> of(const fs::path& home)
        {
            SocketAddress out;
            out.addr.sun_family = AF_UNIX;
            std::string path = (home / kInstanceSocketFileName).string();
            if (path.size() >= sizeof out.addr.sun_path) {
                out.dir.reset(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!out.dir)
                    return fail(last_os_error_text());
                path = "/proc/self/fd/" + std::to_string(out.dir.get()) + "/"
                    + std::string(kInstanceSocketFileName);
            }
            std::memcpy(out.addr.sun_path, path.c_str(), path.size() + 1);
            return out;
        }

        const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
        socklen_t size() const { return sizeof addr; }
    };

    void bound_exchange(int fd)
    {
        timeval limit { kExchangeSeconds, 0 };
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }

    bool send_text(int fd, std::string_view text, int flags = 0)
    {
        while (!text.empty()) {
            ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | flags);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Which socket file lies beside the lock, if any. The change time tells a new file from a
    // removed one whose inode number it happens to get again. Anything else there (a plain file,
    // a pipe, a link to nothing) counts as none: no shell listens on it, so it is no sign that
    // another shell took the lock.
    struct SocketIdentity {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t changed_seconds = 0;
        std::int64_t changed_nanoseconds = 0;
        bool operator==(const SocketIdentity&) const = default;
    };

    SocketIdentity socket_file_identity(const fs::path& home)
    {
        struct stat st { };
        if (::stat((home / kInstanceSocketFileName).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return {};
        return { true, st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec),
            static_cast<std::int64_t>(st.st_ctim.tv_nsec) };
    }

    // One line of at most a few bytes; nullopt when the peer fails or goes quiet.
    std::optional<std::string> read_line(int fd)
    {
        std::string line;
        char c = 0;
        while (line.size() < 64) {
            ssize_t got = ::recv(fd, &c, 1, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return std::nullopt;
            line += c;
            if (c == '\n')
                return line;
        }
        return std::nullopt;
    }

    // A request sent to a listener and the part of its answer read so far.
    struct PendingAsk {
        UniqueFd fd;
        std::string line;
        // When it is given up on and asked again.
        Clock::time_point until;
        // The socket file it went to.
        SocketIdentity socket;
    };

    // Connects and sends the request at once: a listener that is not listening yet, or whose
    // queue is full, refuses instead of holding the start, and a few bytes into a fresh socket
    // never wait. The answer is read later, from the wait's own loop. Its time to be answered
    // runs from the moment the question is sent, so a start held up before it still gives it all.
    Result<PendingAsk> send_present_request(
        const fs::path& home, std::chrono::milliseconds answer, const Now& now)
    {
        PendingAsk ask;
        TRY_ASSIGN(SocketAddress address, SocketAddress::of(home));
        ask.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!ask.fd)
            return fail(last_os_error_text());
        if (::connect(ask.fd.get(), address.get(), address.size()) != 0)
            return fail(last_os_error_text());
        if (!send_text(ask.fd.get(), kPresentRequest))
            return fail(last_os_error_text());
        ask.until = now() + answer;
        return ask;
    }

    // Waits until `until` on the clock `now` for the rest of the answer. Answers it once its line
    // is whole, "no answer" once the listener closed the connection or said something else, and
    // nullopt when `until` came first (on a clock that stands still, once as long has passed).
    // What has come is read even when `until` has passed: a start that did not run meanwhile (a
    // busy machine) was still answered in time.
    std::optional<Result<PresentAnswer>> await_answer(
        PendingAsk& ask, Clock::time_point until, const Now& now)
    {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now());
            pollfd ready { ask.fd.get(), POLLIN, 0 };
            const int polled = ::poll(
                &ready, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX)));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled < 0)
                return fail(last_os_error_text());
            if (polled == 0)
                return std::nullopt;
            char buffer[64];
            const ssize_t got = ::recv(ask.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (got <= 0)
                return fail(std::string(kNoAnswer));
            ask.line.append(buffer, static_cast<std::size_t>(got));
            const std::size_t end = ask.line.find('\n');
            if (end == std::string::npos) {
                if (ask.line.size() >= 64)
                    return fail(std::string(kNoAnswer));
                continue;
            }
            const std::string_view line = std::string_view(ask.line).substr(0, end + 1);
            if (line == kPresentAnswer)
                return PresentAnswer::Presented;
            if (line == kClosingAnswer)
                return PresentAnswer::Closing;
            return fail(std::string(kNoAnswer));
        }
    }

} // namespace

struct InstanceLock::State {
    fs::path home;
    UniqueFd lock;
    UniqueFd listener;
    std::thread thread;
    std::atomic<bool> stopping { false };

    ~State()
    {
        if (thread.joinable()) {
            stopping.store(true);
            // Wakes the accept: a listening socket that is shut down answers it with an error.
            ::shutdown(listener.get(), SHUT_RDWR);
            thread.join();
            std::error_code ignored;
            fs::remove(home / kInstanceSocketFileName, ignored);
        }
    }
};

InstanceLock::InstanceLock(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

Result<std::optional<InstanceLock>> InstanceLock::acquire(const fs::path& home)
{
    TRY(create_dir_all(home));
    const fs::path path = home / kInstanceLockFileName;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return fail("Failed to open " + path_text(path) + ": " + last_os_error_text());
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return std::optional<InstanceLock>();
        return fail("Failed to lock " + path_text(path) + ": " + last_os_error_text());
    }
    auto state = std::make_unique<State>();
    state->home = home;
    state->lock = std::move(fd);
    return std::optional<InstanceLock>(InstanceLock(std::move(state)));
}

Status InstanceLock::listen(std::function<void(PresentResponder)> on_present)
{
    State& state = *m_state;
    if (state.thread.joinable())
        return ok();
    TRY_ASSIGN(SocketAddress address, SocketAddress::of(state.home));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(last_os_error_text());
    // Whatever socket file lies there was left by an earlier holder of the lock we now hold.
    std::error_code ignored;
    fs::remove(state.home / kInstanceSocketFileName, ignored);
    if (::bind(fd.get(), address.get(), address.size()) != 0 || ::listen(fd.get(), 8) != 0)
        return fail("Failed to listen on " + path_text(state.home / kInstanceSocketFileName) + ": "
            + last_os_error_text());
    state.listener = std::move(fd);
    const int listener = state.listener.get();
    State* shared = &state;
    state.thread = std::thread([listener, shared, on_present = std::move(on_present)] {
        set_current_thread_name("instance-listener");
        for (;;) {
            UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) {
                if (!shared->stopping.load() && (errno == EINTR || errno == ECONNABORTED))
                    continue;
                return;
            }
            bound_exchange(client.get());
            auto request = read_line(client.get());
            if (!request || *request != kPresentRequest)
                continue;
            // The answer is decided where the window lives (whether the exit has begun is known
            // only there), so the connection travels with the responder. A few bytes into a
            // fresh socket never wait; the last copy of the responder closes it.
            auto connection = std::make_shared<UniqueFd>(std::move(client));
            auto answered = std::make_shared<std::atomic<bool>>(false);
            PresentResponder respond = [connection, answered](PresentAnswer answer) {
                if (answered->exchange(true))
                    return;
                (void)send_text(connection->get(),
                    answer == PresentAnswer::Presented ? kPresentAnswer : kClosingAnswer,
                    MSG_DONTWAIT);
            };
            if (on_present)
                on_present(std::move(respond));
            else
                respond(PresentAnswer::Presented);
        }
    });
    return ok();
}

Result<PresentAnswer> ask_running_shell_to_present(const fs::path& home)
{
    const Now now = &Clock::now;
    TRY_ASSIGN(
        PendingAsk ask, send_present_request(home, std::chrono::seconds(kExchangeSeconds), now));
    auto heard = await_answer(ask, ask.until, now);
    if (!heard)
        return fail(std::string(kNoAnswer));
    return std::move(*heard);
}

SecondStart answer_second_start(const fs::path& home,
    const std::function<void(const std::string&)>& say, SecondStartLimits limits)
{
    const std::string running = "BRIVANTIX is already running for " + path_text(home);
    const std::string ran = "BRIVANTIX was running for " + path_text(home);
    const std::string seconds
        = std::to_string(std::chrono::ceil<std::chrono::seconds>(limits.closing).count()) + " s";
    const Now now = limits.now ? limits.now : Now(&Clock::now);
    SecondStart out;
    // One limit while nobody has answered at all, from the first question on: questions are
    // asked and the lock is waited for within it. A shell that says it is closing sets the longer
    // one, from its answer. A question asked within the limit has its own time to be answered
    // even past it (a shell that listens late, or whose loop is slow, may still answer it), and
    // the lock is still tried meanwhile.
    auto deadline = now() + limits.unanswered;
    bool closing = false;
    // The socket file of the shell that said it is closing: it is not asked again, while any
    // other listener is, for as long as the wait lasts.
    SocketIdentity closing_socket;
    // The socket file last asked, and why the last question had no answer.
    SocketIdentity asked_socket;
    std::string cause;
    std::optional<PendingAsk> ask;
    bool asked = false;
    const auto wait_end = [&] { return ask ? std::max(deadline, ask->until) : deadline; };
    // Takes in what the question heard, which ends it: true when the window was brought to the
    // front, which leaves nothing to wait for.
    const auto hear = [&](Result<PresentAnswer> heard) {
        if (heard && *heard == PresentAnswer::Presented) {
            say(running + "; its window was brought to the front.\n");
            return true;
        }
        if (heard) {
            if (!closing) {
                closing = true;
                deadline = now() + limits.closing;
                say("BRIVANTIX is closing for " + path_text(home) + "; waiting up to " + seconds
                    + " for it to end before starting.\n");
            }
            closing_socket = ask->socket;
        } else {
            cause = heard.error();
        }
        ask.reset();
        return false;
    };
    Result<std::optional<InstanceLock>> claim = std::optional<InstanceLock>();
    for (;;) {
        // A listener that refused (a shell between its bind and its listen, or one whose queue
        // is full), dropped the question or let it go unanswered is asked again each round
        // within the limit, so a shell whose start-up is slow is still found once it answers.
        // The first question is asked whenever the start gets to it. The socket file is looked at
        // before the question, so a listener that starts while it is answered is still new.
        if (!ask && (!asked || now() < deadline)) {
            asked = true;
            const SocketIdentity socket = socket_file_identity(home);
            if (!closing || (socket.present && socket != closing_socket)) {
                asked_socket = socket;
                if (auto sent = send_present_request(home, limits.answer, now)) {
                    ask = std::move(*sent);
                    ask->socket = socket;
                } else {
                    cause = sent.error();
                }
            }
        }
        const auto round_end = std::min(now() + kLockRetry, wait_end());
        // The rest of the round waits for the answer, or simply passes.
        while (ask) {
            auto heard = await_answer(*ask, std::min(round_end, ask->until), now);
            if (!heard)
                break;
            if (hear(std::move(*heard)))
                return out;
        }
        if (const auto rest = round_end - now(); rest > Clock::duration::zero())
            std::this_thread::sleep_for(rest);
        claim = InstanceLock::acquire(home);
        if (!claim || *claim)
            break;
        // The time decides only after a last look at the question, so an answer that came while
        // the start did not run (a busy machine) counts, as it came in time.
        const auto at = now();
        if (ask) {
            if (auto heard = await_answer(*ask, at, now)) {
                if (hear(std::move(*heard)))
                    return out;
                continue;
            }
        }
        if (at >= wait_end())
            break;
        // Given up on only now, while there is time to ask again; a question still open at the
        // end stays open until the start has decided, so a shell that ends once it is left
        // alone is not mistaken for one that ended in time.
        if (ask && at >= ask->until) {
            cause = std::string(kNoAnswer);
            ask.reset();
        }
    }
    if (claim && *claim) {
        // The shell let the lock go: whatever it said to a question still open came before that,
        // so it is read before the start says what happened.
        std::optional<Result<PresentAnswer>> last;
        if (ask)
            last = await_answer(*ask, now(), now);
        const bool answered = last && *last;
        // A "closing" read only now is told as it would have been had it come a moment sooner,
        // so what the start says does not hang on how busy the machine was.
        if (answered && **last == PresentAnswer::Closing)
            hear(std::move(*last));
        if (closing)
            say("BRIVANTIX has closed; starting.\n");
        else if (answered)
            say(ran + "; it answered, then ended; starting.\n");
        else {
            if (last)
                cause = last->error();
            else if (ask)
                cause = std::string(kNoAnswer);
            say(ran + " and ended without answering"
                + (cause.empty() || cause == kNoAnswer ? std::string() : " (" + cause + ")")
                + "; starting.\n");
        }
        out.lock = std::move(*claim);
        return out;
    }
    if (ask)
        cause = std::string(kNoAnswer);
    const std::string failed = claim ? std::string() : " (" + claim.error() + ")";
    // A listener other than the closing shell's belongs to a shell that took the lock after it:
    // one that runs, not one that is closing.
    const bool followed = closing && asked_socket.present && asked_socket != closing_socket;
    if (closing && !followed) {
        out.exit_code = 1;
        say("BRIVANTIX is still closing for " + path_text(home) + " after " + seconds + failed
            + "; nothing was started. Start it again once it has closed.\n");
    } else {
        say(running + ", but it did not answer (" + cause + ")" + failed
            + "; nothing was started.\n");
    }
    return out;
}

} // namespace brx
