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
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace brx {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view kPresentRequest = "present\n";
    constexpr std::string_view kPresentAnswer = "ok\n";
    constexpr std::string_view kClosingAnswer = "closing\n";
    // flock has no time limit of its own; a retry this often bounds the wait for the lock without
    // a signal or a thread of its own, and notices a new listener.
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

    // Which socket file lies beside the lock, if any. The change time tells a new file from a
    // removed one whose inode number it happens to get again.
    std::optional<std::tuple<dev_t, ino_t, std::int64_t, std::int64_t>> socket_file_identity(
        const fs::path& home)
    {
        struct stat st { };
        if (::stat((home / kInstanceSocketFileName).c_str(), &st) != 0)
            return std::nullopt;
        return std::make_tuple(st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec),
            static_cast<std::int64_t>(st.st_ctim.tv_nsec));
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
    TRY_ASSIGN(SocketAddress address, SocketAddress::of(home));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(last_os_error_text());
    bound_exchange(fd.get());
    int connected = -1;
    do {
        connected = ::connect(fd.get(), address.get(), address.size());
    } while (connected != 0 && errno == EINTR);
    if (connected != 0)
        return fail(last_os_error_text());
    if (!send_text(fd.get(), kPresentRequest))
        return fail(last_os_error_text());
    auto answer = read_line(fd.get());
    if (answer && *answer == kPresentAnswer)
        return PresentAnswer::Presented;
    if (answer && *answer == kClosingAnswer)
        return PresentAnswer::Closing;
    return fail(std::string("no answer"));
}

SecondStart answer_second_start(const fs::path& home,
    const std::function<void(const std::string&)>& say, SecondStartLimits limits)
{
    const std::string running = "BRIVANTIX is already running for " + path_text(home);
    SecondStart out;
    // The socket file about to be asked (taken before the question, so a listener that starts
    // while it is answered is still new): a listener that starts later binds a new one.
    auto asked_socket = socket_file_identity(home);
    auto asked = ask_running_shell_to_present(home);
    if (asked && *asked == PresentAnswer::Presented) {
        say(running + "; its window was brought to the front.\n");
        return out;
    }
    const bool closing = asked.has_value();
    const auto limit = closing ? limits.closing : limits.unanswered;
    const std::string seconds
        = std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + " s";
    if (closing)
        say("BRIVANTIX is closing for " + path_text(home) + "; waiting up to " + seconds
            + " for it to end before starting.\n");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Result<std::optional<InstanceLock>> claim = std::optional<InstanceLock>();
    for (;;) {
        claim = InstanceLock::acquire(home);
        const auto now = std::chrono::steady_clock::now();
        if (!claim || *claim || now >= deadline)
            break;
        // Another start may have taken the lock first (the closing shell let it go, or the shell
        // that did not answer had not started listening yet): once a new listener is there, it
        // is asked, and a window brought to the front leaves nothing to wait for.
        if (auto socket = socket_file_identity(home); socket && socket != asked_socket) {
            asked_socket = socket;
            if (auto again = ask_running_shell_to_present(home);
                again && *again == PresentAnswer::Presented) {
                say(running + "; its window was brought to the front.\n");
                return out;
            }
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kLockRetry, deadline - now));
    }
    if (claim && *claim) {
        say(closing ? std::string("BRIVANTIX has closed; starting.\n")
                    : running + " did not answer (" + asked.error()
                    + "), but it has ended; starting.\n");
        out.lock = std::move(*claim);
        return out;
    }
    const std::string cause = claim ? std::string() : " (" + claim.error() + ")";
    if (closing) {
        out.exit_code = 1;
        say("BRIVANTIX is still closing for " + path_text(home) + " after " + seconds + cause
            + "; nothing was started. Start it again once it has closed.\n");
    } else {
        say(running + ", but it did not answer (" + asked.error() + ")" + cause
            + "; nothing was started.\n");
    }
    return out;
}

} // namespace brx
