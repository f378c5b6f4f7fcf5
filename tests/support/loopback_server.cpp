/*
 * Serves scripted HTTP/1.1 answers on a loopback socket. The constructor binds a kernel-chosen
 * port and starts accept_loop, which gives each connection its own thread running serve. serve
 * reads one request with read_request, records it, copies the matching Route under the mutex, then
 * writes head and body, applying delay, range handling, dripping or a Fault before closing.
 * m_mutex guards routes, recorded requests, open descriptors, the thread list and m_stopping. stop
 * sets m_stopping, shuts every socket so blocked calls return, and joins the accept thread before
 * the connection threads.
 */
#include "support/loopback_server.h"

#include "core/http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace brx::test {

namespace {

    // Byte-wise ASCII case folding; strings of different length never match.
    bool iequals(std::string_view a, std::string_view b)
    {
        return a.size() == b.size()
            && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x))
                       == std::tolower(static_cast<unsigned char>(y));
               });
    }

    // Only the right side drops '\r', which covers a line ending that slipped into a value.
    std::string_view trim(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.remove_suffix(1);
        return text;
    }

    // Case-insensitive, answering the first header of that name and nullopt when none matches.
    std::optional<std::string> find_header(const HeaderList& headers, std::string_view name)
    {
        for (const auto& [key, value] : headers) {
            if (iequals(key, name))
                return value;
        }
        return std::nullopt;
    }

    // Reads one request; nullopt when the peer closed or sent garbage.
    std::optional<RecordedRequest> read_request(int fd)
    {
        std::string data;
        char buffer[8192];
        std::size_t head_end;
        for (;;) {
            // Receives until the blank line that ends the head; bytes beyond it are the start of
            // the body.
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos)
                break;
            // A head still unfinished after more than 1 MiB counts as garbage.
            if (data.size() > 1024 * 1024)
                return std::nullopt;
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return std::nullopt;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        RecordedRequest request;
        std::string_view head(data.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        // With no first space, sp1 + 1 wraps to 0 and the search finds nothing either, so both
        // checks fail together.
        auto sp2 = request_line.find(' ', sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
            return std::nullopt;
        request.method = std::string(request_line.substr(0, sp1));
        // Example: "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1", path "/a" and query
        // "b=1"; with no '?', substr(0, npos) keeps the whole target as path.
        request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        auto q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos)
            request.query = request.target.substr(q + 1);
        // A head that is only the request line has no headers to scan.
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto next = head.find("\r\n", pos);
            if (next == std::string_view::npos)
                next = head.size();
            std::string_view line = head.substr(pos, next - pos);
            auto colon = line.find(':');
            // Lines without a colon are skipped silently.
            if (colon != std::string_view::npos)
                request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                    std::string(trim(line.substr(colon + 1))));
            // Past the last line this steps beyond head.size(), ending the loop.
            pos = next + 2;
        }
        request.body = data.substr(head_end + 4);
        // A client that asks before sending its body gets the go-ahead at once.
        if (auto expect = find_header(request.headers, "Expect");
            expect && iequals(*expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) < 0)
                return std::nullopt;
        }
        if (auto te = find_header(request.headers, "Transfer-Encoding");
            te && iequals(*te, "chunked")) {
            // Decode "<hex size>\r\n<bytes>\r\n" pieces up to the empty last one.
            std::string raw = std::move(request.body);
            std::string decoded;
            std::size_t at = 0;
            for (;;) {
                std::size_t line_end_at;
                while ((line_end_at = raw.find("\r\n", at)) == std::string::npos) {
                    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got <= 0)
                        return std::nullopt;
                    raw.append(buffer, static_cast<std::size_t>(got));
                }
                // std::stoul throws on a size that is not hex; serve catches it. Example: raw
                // "5\r\nhello\r\n0\r\n\r\n" gives size 5 and need 1+2+5+2=10, appends "hello",
                // moves at to 10; then size 0 at offset 11 breaks out.
                std::size_t size = std::stoul(raw.substr(at, line_end_at - at), nullptr, 16);
                std::size_t need = line_end_at + 2 + size + 2;
                while (raw.size() < need) {
                    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got <= 0)
                        return std::nullopt;
                    raw.append(buffer, static_cast<std::size_t>(got));
                }
                // The zero-size chunk has been read with its CRLF before breaking.
                if (size == 0)
                    break;
                decoded.append(raw, line_end_at + 2, size);
                at = need;
            }
            request.body = std::move(decoded);
            return request;
        }
        // Without Content-Length the length is 0, so any bytes after the head are dropped.
        std::size_t length = 0;
        if (auto cl = find_header(request.headers, "Content-Length"))
            length = std::stoull(*cl);
        while (request.body.size() < length) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return std::nullopt;
            request.body.append(buffer, static_cast<std::size_t>(got));
        }
        // Trims bytes received beyond the announced length, as a recv may read past it.
        request.body.resize(std::min(request.body.size(), length));
        return request;
    }

    // Inclusive bounds: {2, 4} covers three bytes.
    struct ByteRange {
        std::uint64_t first;
        std::uint64_t last;
    };

    // One range of "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `size` bytes.
    // nullopt: unsatisfiable or malformed.
    std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size)
    {
        // Example with size 10: "bytes=-3" gives {7,9}, "bytes=-20" clamps to {0,9}, "bytes=4-"
        // and "bytes=4-100" give {4,9}, and "bytes=10-" is unsatisfiable.
        if (!value.starts_with("bytes="))
            return std::nullopt;
        value.remove_prefix(6);
        auto dash = value.find('-');
        if (dash == std::string_view::npos || value.find(',') != std::string_view::npos)
            return std::nullopt;
        std::string a(value.substr(0, dash)), b(value.substr(dash + 1));
        try {
            if (a.empty()) {
                if (b.empty())
                    return std::nullopt;
                std::uint64_t n = std::stoull(b);
                if (n == 0 || size == 0)
                    return std::nullopt;
                n = std::min(n, size);
                return ByteRange { size - n, size - 1 };
            }
            std::uint64_t first = std::stoull(a);
            if (first >= size)
                return std::nullopt;
            std::uint64_t last
                = b.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(b), size - 1);
            if (last < first)
                return std::nullopt;
            return ByteRange { first, last };
        } catch (...) {
            return std::nullopt;
        }
    }

} // namespace

// Delegates to the same case-insensitive first-match lookup used for response headers.
std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    return find_header(headers, name);
}

LoopbackServer::LoopbackServer()
{
    // SOCK_CLOEXEC keeps the socket out of processes a test may exec.
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0)
        throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, read back by getsockname below.
    addr.sin_port = 0;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(m_listen_fd, 64) != 0) {
        ::close(m_listen_fd);
        throw std::runtime_error(
            std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, once m_listen_fd and m_port are set, since the thread uses them at once.
    m_accept_thread = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

void LoopbackServer::add(Route route)
{
    std::lock_guard lock(m_mutex);
    // Routes are keyed by exact method and path; insert_or_assign makes a later route replace an
    // earlier one.
    auto key = std::make_pair(route.method, route.path);
    m_routes.insert_or_assign(key, std::move(route));
}

void LoopbackServer::get(std::string path, std::string body, int status, HeaderList headers)
{
    // The method stays at the Route default, "GET".
    Route route;
    route.path = std::move(path);
    route.body = std::move(body);
    route.status = status;
    route.headers = std::move(headers);
    add(std::move(route));
}

void LoopbackServer::post(
    std::string path, std::function<ServerResponse(const RecordedRequest&)> handler)
{
    Route route;
    route.method = "POST";
    route.path = std::move(path);
    route.handler = std::move(handler);
    add(std::move(route));
}

void LoopbackServer::redirect(
    std::string method, std::string path, std::string location, int status)
{
    // The body stays empty; only the status and Location header are sent.
    Route route;
    route.method = std::move(method);
    route.path = std::move(path);
    route.status = status;
    route.headers = { { "Location", std::move(location) } };
    add(std::move(route));
}

void LoopbackServer::remove(const std::string& method, const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_routes.erase(std::make_pair(method, path));
}

std::string LoopbackServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::vector<RecordedRequest> LoopbackServer::requests() const
{
    std::lock_guard lock(m_mutex);
    // Answers a copy taken under the lock, so connection threads may keep recording meanwhile.
    return m_requests;
}

std::vector<RecordedRequest> LoopbackServer::requests_to(std::string_view path) const
{
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> out;
    for (const auto& request : m_requests) {
        // Compares the path without its query, so "/a?x=1" counts as "/a".
        if (request.path == path)
            out.push_back(request);
    }
    return out;
}

std::size_t LoopbackServer::request_count() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void LoopbackServer::clear_requests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

void LoopbackServer::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // The flag makes a second call, including the destructor's, return at once.
        if (m_stopping)
            return;
        m_stopping = true;
        ::shutdown(m_listen_fd, SHUT_RDWR);
        for (int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The accept thread is joined first because, until it sees m_stopping, it may still append
    // connection threads; only then is the list complete to swap out.
    if (m_accept_thread.joinable())
        m_accept_thread.join();
    {
        std::lock_guard lock(m_mutex);
        // Joined outside the lock, since each finishing thread takes the mutex in finish.
        threads.swap(m_connection_threads);
    }
    for (auto& thread : threads)
        thread.join();
    ::close(m_listen_fd);
}

void LoopbackServer::accept_loop()
{
    for (;;) {
        // m_stopping is checked after accept returns, under the lock stop uses, so a connection
        // accepted during stop is closed instead of getting a thread. A failed accept while
        // running is retried.
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd < 0)
            continue;
        m_open_fds.push_back(fd);
        m_connection_threads.emplace_back([this, fd] { serve(fd); });
    }
}

std::optional<Route> LoopbackServer::find_route(
    const std::string& method, const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_routes.find(std::make_pair(method, path));
    // A HEAD request falls back to the GET route; a copy is returned so the handler runs without
    // the lock.
    if (it == m_routes.end() && method == "HEAD")
        it = m_routes.find(std::make_pair(std::string("GET"), path));
    if (it == m_routes.end())
        return std::nullopt;
    return it->second;
}

bool LoopbackServer::pause(int fd, std::chrono::milliseconds duration) const
{
    // Polls in slices of at most 50 ms so m_stopping is rechecked often; 120 ms waits as 50, 50
    // and 20.
    auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        pollfd p { fd, POLLRDHUP, 0 };
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        // POLLRDHUP reports the peer's half-close, counted as the peer leaving.
        if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return false;
    }
}

bool LoopbackServer::send_all(int fd, std::string_view bytes) const
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void LoopbackServer::serve(int fd)
{
    // The descriptor leaves m_open_fds under the lock before it is closed, so stop never shuts
    // down a number the system has reused.
    auto finish = [&] {
        std::lock_guard lock(m_mutex);
        std::erase(m_open_fds, fd);
        ::close(fd);
    };
    std::optional<RecordedRequest> request;
    try {
        request = read_request(fd);
    } catch (const std::exception&) {
        // A malformed length or chunk size: treat it like a peer that hung up.
    }
    if (!request) {
        finish();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // Recorded before routing, so requests answered 404 are recorded too.
        m_requests.push_back(*request);
    }

    std::optional<Route> route = find_route(request->method, request->path);
    ServerResponse response;
    // Without a route the plan stays default: no delay, ranges off, Fault::None, no drip.
    Route plan;
    if (!route) {
        response.status = 404;
        response.body = "not found";
    } else {
        plan = *route;
        if (plan.handler) {
            // A handler's answer replaces the route's static status, headers and body entirely.
            response = plan.handler(*request);
        } else {
            response.status = plan.status;
            response.headers = plan.headers;
            response.body = plan.body;
        }
    }

    if (plan.delay.count() > 0 && !pause(fd, plan.delay)) {
        finish();
        return;
    }

    // Range handling applies to a plain 200 answer of a route that asks for it.
    if (plan.ranges && response.status == 200 && plan.fault != Fault::IgnoreRange) {
        if (auto range_header = request->header("Range")) {
            std::uint64_t size = response.body.size();
            if (auto range = parse_range(*range_header, size)) {
                response.status = 206;
                response.headers.emplace_back("Content-Range",
                    "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last)
                        + "/" + std::to_string(size));
                response.body = response.body.substr(range->first, range->last - range->first + 1);
            } else {
                response.status = 416;
                response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                response.body.clear();
            }
        }
    }
    // Accept-Ranges is announced even with Fault::IgnoreRange or a non-200 status.
    if (plan.ranges && !find_header(response.headers, "Accept-Ranges"))
        response.headers.emplace_back("Accept-Ranges", "bytes");

    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " "
        + std::string(http_reason_phrase(response.status)) + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    // A Content-Length already among the response headers is kept and no second one is added,
    // except that Fault::WrongContentLength always appends announced_length.
    bool has_length = find_header(response.headers, "Content-Length").has_value();
    if (plan.fault == Fault::WrongContentLength)
        head += "Content-Length: " + std::to_string(plan.announced_length) + "\r\n";
    else if (plan.fault != Fault::EndlessBody && !has_length)
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head)) {
        finish();
        return;
    }
    // HEAD gets only the head, whose Content-Length still counts the body the route would send.
    if (request->method == "HEAD") {
        finish();
        return;
    }

    std::string_view body = response.body;
    switch (plan.fault) {
    // The head announced the full length, so the client sees the body end early.
    case Fault::DropMidBody:
        (void)send_all(fd, body.substr(0, std::min(plan.fault_after, body.size())));
        ::shutdown(fd, SHUT_RDWR);
        finish();
        return;
    case Fault::StallAfter:
        if (send_all(fd, body.substr(0, std::min(plan.fault_after, body.size())))) {
            // Silence until the client gives up or the server stops.
            while (pause(fd, std::chrono::milliseconds(200))) { }
        }
        finish();
        return;
    case Fault::EndlessBody: {
        // Repeats the route's body, or 64 KiB of 'x' when empty, with no Content-Length, until a
        // send fails or stop begins.
        std::string piece(64 * 1024, 'x');
        if (!body.empty())
            piece = std::string(body);
        while (send_all(fd, piece)) {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
        }
        finish();
        return;
    }
    default:
        break;
    }

    // Example: drip_bytes 4 on a 10-byte body sends 4, 4 and 2 bytes with a pause after each of
    // the first two.
    if (plan.drip_bytes > 0) {
        while (!body.empty()) {
            std::size_t n = std::min(plan.drip_bytes, body.size());
            if (!send_all(fd, body.substr(0, n)))
                break;
            body.remove_prefix(n);
            if (!body.empty() && !pause(fd, plan.drip_interval))
                break;
        }
    } else {
        (void)send_all(fd, body);
    }
    // Let the client read everything before the close, so it sees a clean end of the response.
    ::shutdown(fd, SHUT_WR);
    char drain[1024];
    pollfd p { fd, POLLIN, 0 };
    // Drains what the client still sends, until it closes or a second passes quietly, so unread
    // input does not turn the close into a reset.
    while (::poll(&p, 1, 1000) > 0 && ::recv(fd, drain, sizeof drain, 0) > 0) { }
    finish();
}

} // namespace brx::test
