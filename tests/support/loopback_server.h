// A scripted HTTP/1.1 server on 127.0.0.1 and a port the system picks, for tests of code that
// talks HTTP. It runs on its own threads (one per connection), answers the routes a test
// registers, records every request, and can misbehave on purpose: drop the connection mid-body,
// stall after some bytes, announce a wrong Content-Length, send an endless body, ignore a Range
// header, redirect, or trickle the body slowly but steadily.
//
// Written over raw sockets rather than a server library so that each fault is exact. Every
// response closes its connection ("Connection: close"); requests without a route get 404.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brx::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::string path;
    std::string query; // without "?"
    HeaderList headers;
    std::string body;

    // Case-insensitive; the first header of that name.
    std::optional<std::string> header(std::string_view name) const;
};

struct ServerResponse {
    int status = 200;
    HeaderList headers {};
    std::string body {};
};

enum class Fault {
    None,
    DropMidBody, // announce the full length, send `fault_after` bytes, close
    StallAfter, // send `fault_after` bytes, then nothing until the client gives up
    WrongContentLength, // announce `announced_length`, send the real body, close
    EndlessBody, // no length, bytes until the client closes
    IgnoreRange, // a Range route that answers 200 with the whole body anyway
};

struct Route {
    std::string method = "GET";
    std::string path {};
    // The static answer...
    int status = 200;
    HeaderList headers {};
    std::string body {};
    // ...or a generator, which wins when set.
    std::function<ServerResponse(const RecordedRequest&)> handler {};

    // Wait before sending the head.
    std::chrono::milliseconds delay { 0 };
    // Honour "Range: bytes=..." on a 200 answer: 206 with Content-Range, or 416 when unsatisfiable.
    bool ranges = false;
    Fault fault = Fault::None;
    std::size_t fault_after = 0;
    std::uint64_t announced_length = 0;
    // Slow but steady: send the body `drip_bytes` at a time with `drip_interval` between pieces.
    std::size_t drip_bytes = 0;
    std::chrono::milliseconds drip_interval { 0 };
};

class LoopbackServer {
public:
    LoopbackServer(); // listens at once
    ~LoopbackServer(); // stop()
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // A later route for the same method and path replaces the earlier one.
    void add(Route route);
    void get(std::string path, std::string body, int status = 200, HeaderList headers = {});
    void post(std::string path, std::function<ServerResponse(const RecordedRequest&)> handler);
    void redirect(std::string method, std::string path, std::string location, int status = 302);
    void remove(const std::string& method, const std::string& path);

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(std::string_view path = "/") const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::size_t request_count() const;
    void clear_requests();

    // Closes the listener and every open connection and joins all threads. Idempotent.
    void stop();

private:
    struct Connection;
    void accept_loop();
    void serve(int fd);
    std::optional<Route> find_route(const std::string& method, const std::string& path) const;
    // Waits up to `duration` while watching the peer; false when the peer left or we stop.
    bool pause(int fd, std::chrono::milliseconds duration) const;
    bool send_all(int fd, std::string_view bytes) const;

    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_accept_thread;

    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::map<std::pair<std::string, std::string>, Route> m_routes;
    std::vector<RecordedRequest> m_requests;
    std::vector<int> m_open_fds;
    std::vector<std::thread> m_connection_threads;
};

} // namespace brx::test
