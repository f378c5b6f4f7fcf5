// Blocking HTTP client over libcurl, for the updater's downloads, the services' health and
// shutdown calls and the issue reporter's envelopes. One HttpClient holds settings and a small
// pool of idle curl handles (so connections are reused); copies share them and any thread may use
// a client at the same time as another.
//
// Failure rule: a request answers an HttpResponse for every status the server sends (4xx and 5xx
// included; see error_for_status). Only transport failures are errors, and their text names the
// method, the URL and curl's own description of the cause, e.g.
// "error sending request for url (http://127.0.0.1:5/health): Failed to connect to 127.0.0.1 port
// 5 after 0 ms: Connection refused". When a streaming callback aborts a transfer, its own error
// text is answered unchanged.
//
// Safety defaults: TLS peers and host names are verified, only http and https are spoken (also
// across redirects), redirects are not followed unless asked, a redirect from https to http is
// refused ("refused a redirect from https to http (...)"), loopback never goes through a proxy.
#pragma once

#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brx {

// Response or request headers in arrival order; lookups ignore ASCII case.
class HttpHeaders {
public:
    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> entries);

    void add(std::string name, std::string value);
    // Replaces every header of that name by one.
    void set(std::string name, std::string value);
    std::optional<std::string> get(std::string_view name) const; // the first one
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return m_entries; }
    bool empty() const { return m_entries.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

enum class HttpVersion { Unknown, Http09, Http10, Http11, Http2, Http3 };
// "HTTP/0.9", "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3" (and "HTTP/?" for Unknown).
std::string_view http_version_text(HttpVersion version);
// The standard reason phrase of a status code ("Partial Content"), empty for unknown codes.
std::string_view http_reason_phrase(long status);

struct HttpClientOptions {
    std::optional<std::chrono::milliseconds> connect_timeout { std::chrono::seconds(10) };
    // A transfer that moves no bytes for this long fails (a stalled server), however long the
    // transfer takes in total. Whole seconds, checked about every second; waiting for the
    // response head counts as silence too. The same window bounds a trickle: a transfer that
    // moves fewer than `stall_min_bytes_per_second` on average over a whole window counts as
    // stalled as well, so a server sending a byte now and then cannot hold the caller for ever
    // (fetch_bounded leaves this to its own time limit).
    std::optional<std::chrono::seconds> stall_timeout {};
    std::uint64_t stall_min_bytes_per_second = 1024;
    // Bound on the whole request, body included.
    std::optional<std::chrono::milliseconds> total_timeout {};
    bool http1_only = false;
    bool follow_redirects = false;
    long max_redirects = 10;
    bool verify_tls = true;
    // Trust anchors (PEM file) used instead of the system store; for tests with their own CA.
    std::optional<std::string> ca_file {};
    // Sent with every request (a request's own header of the same name wins).
    HttpHeaders default_headers {};
    // Empty sends no User-Agent header.
    std::string user_agent {};
};

struct HttpRequest {
    std::string method = "GET";
    std::string url {};
    HttpHeaders headers {};
    std::optional<std::string> body {};
    // Sets Content-Type when not empty.
    std::string content_type {};
    // Overrides the client's total_timeout for this request.
    std::optional<std::chrono::milliseconds> total_timeout {};
    // A buffered response larger than this fails (streaming ignores it).
    std::optional<std::uint64_t> max_response_bytes {};
};

struct HttpResponseHead {
    long status = 0;
    HttpVersion version = HttpVersion::Unknown;
    HttpHeaders headers {};
    // The URL that answered (after redirects, when followed).
    std::string url {};

    std::string_view reason() const { return http_reason_phrase(status); }
    bool is_success() const { return status >= 200 && status < 300; }
};

struct HttpResponse : HttpResponseHead {
    std::string body;
};

// Bounds of a fetch that is read into memory whole (a manifest, a feed): the whole exchange, head
// and body, must end within `time_limit`, and the body may not exceed `max_bytes` (checked against
// Content-Length before the body and against the bytes as they arrive), so a server that trickles,
// sends too much or never ends cannot hold the caller or fill memory.
struct FetchBounds {
    std::chrono::milliseconds time_limit;
    std::uint64_t max_bytes;
};

enum class FetchFailure {
    // Connection, TLS, protocol or status failure; the text is the client's or error_for_status's.
    Transport,
    // "request for url (URL) did not finish within N seconds"
    TimedOut,
    // "response body for url (URL) exceeds the limit of N bytes"
    TooLarge,
};

struct FetchError {
    FetchFailure kind;
    std::string text;
};

// "HTTP status client error (404 Not Found) for url (URL)" for 4xx, "HTTP status server error
// (...)" for 5xx; success otherwise.
Status error_for_status(const HttpResponseHead& head);

// The stall rule of HttpClientOptions::stall_timeout, fed with curl's byte counters as a transfer
// goes: it fails a transfer that moves nothing for `limit`, or (with a minimum rate) fewer than
// `min_bytes_per_second` on average over a whole window of that length. The client uses one per
// request; it is declared here so its rule can be tried step by step with chosen times. curl
// starts its counters again at zero on every redirect it follows: the watch carries what the
// earlier hops moved over, so a redirect chain is judged as the one transfer it is.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    StallWatch(Clock::duration limit, std::uint64_t min_bytes_per_second, Clock::time_point start);
    // The counters at `now`; false once the transfer counts as stalled.
    bool observe(Clock::time_point now, std::uint64_t down, std::uint64_t up);

private:
    Clock::duration m_limit;
    std::uint64_t m_min_rate;
    Clock::time_point m_last_activity;
    std::uint64_t m_last_down = 0;
    std::uint64_t m_last_up = 0;
    // The bytes of the hops before the current one, and the total moved so far.
    std::uint64_t m_carried = 0;
    std::uint64_t m_total = 0;
    Clock::time_point m_window_start;
    std::uint64_t m_window_base = 0;
};

class HttpClient {
public:
    // Called once the final response head is known (before the first body byte, or at the end for
    // an empty body). An error aborts the transfer and becomes the request's error text.
    using HeadCallback = std::function<Status(const HttpResponseHead&)>;
    // Called for each piece of the body as it arrives. An error aborts the transfer likewise.
    using BodyCallback = std::function<Status(std::string_view chunk)>;

    // Fails only when curl cannot be initialised ("Failed to initialise the HTTP client: ...").
    static Result<HttpClient> create(HttpClientOptions options = {});

    const HttpClientOptions& options() const;

    Result<HttpResponse> send(const HttpRequest& request) const;
    Result<HttpResponse> get(std::string url, HttpHeaders headers = {}) const;
    Result<HttpResponse> post(std::string url, std::string body, std::string content_type,
        HttpHeaders headers = {}) const;
    // Streams the body to on_body instead of buffering it; answers the head.
    Result<HttpResponseHead> stream(
        const HttpRequest& request, const HeadCallback& on_head, const BodyCallback& on_body) const;
    // Sends the request and answers the final response head, ending the transfer there: the body
    // is never read, so a large, slow or endless one holds nobody. For callers decided by the
    // status line alone.
    Result<HttpResponseHead> final_head(const HttpRequest& request) const;

    // The one bounded fetch: sends `request` with its total time-out replaced by the bounds'
    // time limit and its body limited to the bounds' size; a status of 400 or more is a
    // Transport failure with the text of error_for_status.
    tl::expected<HttpResponse, FetchError> fetch_bounded(
        HttpRequest request, const FetchBounds& bounds) const;

private:
    // How a transfer that failed ended, for fetch_bounded to tell time-outs apart.
    struct TransferEnd {
        bool timed_out = false; // the whole-request time-out
        bool stalled = false; // the stall rule
    };
    // A fetch bounded as a whole needs no minimum rate: its time limit already ends a trickle,
    // and only that limit's text says so.
    enum class RateRule { Apply, Off };
    Result<HttpResponseHead> perform(const HttpRequest& request, const HeadCallback& on_head,
        const BodyCallback& on_body, TransferEnd* end, RateRule rate_rule) const;
    struct Shared;
    explicit HttpClient(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> m_shared;
};

} // namespace brx
