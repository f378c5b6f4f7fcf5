/*
 * Implements an HTTP client on libcurl's easy interface. Each request borrows a CURL handle from a
 * shared pool, configures it from the client options and the request, and runs it with a Transfer
 * on the stack that every callback shares. header_callback collects header lines and delivers the
 * final head; write_callback delivers the head if that has not happened yet and passes body chunks
 * on; progress_callback feeds a StallWatch. perform folds curl's result code, the callbacks' abort
 * text and the stall flag into one error text. send, fetch_bounded, get, post and final_head each
 * build their own head and body callbacks on top of perform.
 */
#include "core/http_client.h"

#include "core/text.h"

#include <algorithm>
#include <curl/curl.h>
#include <mutex>

namespace brx {

namespace {

    // Folds only ASCII A to Z, so other bytes must match exactly, as HTTP header names require.
    bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z')
                x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z')
                y = static_cast<char>(y - 'A' + 'a');
            if (x != y)
                return false;
        }
        return true;
    }

    // The front drops only spaces and tabs. The back also drops CR and LF, because curl hands over
    // each header line with its line ending.
    std::string_view trim_ows(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty()
            && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'
                || text.back() == '\n'))
            text.remove_suffix(1);
        return text;
    }

    // call_once runs curl_global_init at most once per process. The result is kept, so every later
    // caller sees the same failure.
    Status global_init()
    {
        static std::once_flag once;
        static CURLcode result = CURLE_OK;
        std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
        if (result != CURLE_OK)
            return fail(
                std::string("Failed to initialise the HTTP client: ") + curl_easy_strerror(result));
        return ok();
    }

    constexpr long kReceiveBufferBytes = 512 * 1024;
    // Loopback hosts bypass any proxy set in the environment.
    constexpr const char* kNoProxyHosts = "127.0.0.1,localhost,::1";

} // namespace

// ---- HttpHeaders ----

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> entries)
    : m_entries(entries)
{
}

// Keeps any entries already present under the name, for headers that repeat.
void HttpHeaders::add(std::string name, std::string value)
{
    m_entries.emplace_back(std::move(name), std::move(value));
}

// Removes every entry with the name in any letter case, then appends one entry, which moves the
// name to the end with the caller's spelling.
void HttpHeaders::set(std::string name, std::string value)
{
    std::erase_if(m_entries,
        [&](const auto& entry) { return equals_ignoring_ascii_case(entry.first, name); });
    m_entries.emplace_back(std::move(name), std::move(value));
}

// Answers the first match in insertion order. get_all collects every match.
std::optional<std::string> HttpHeaders::get(std::string_view name) const
{
    for (const auto& [key, value] : m_entries) {
        if (equals_ignoring_ascii_case(key, name))
            return value;
    }
    return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const
{
    std::vector<std::string> out;
    for (const auto& [key, value] : m_entries) {
        if (equals_ignoring_ascii_case(key, name))
            out.push_back(value);
    }
    return out;
}

bool HttpHeaders::contains(std::string_view name) const
{
    return get(name).has_value();
}

// ---- texts ----

std::string_view http_version_text(HttpVersion version)
{
    // Unknown breaks out of the switch and shares the fallback text with any value outside the
    // enum.
    switch (version) {
    case HttpVersion::Http09:
        return "HTTP/0.9";
    case HttpVersion::Http10:
        return "HTTP/1.0";
    case HttpVersion::Http11:
        return "HTTP/1.1";
    case HttpVersion::Http2:
        return "HTTP/2";
    case HttpVersion::Http3:
        return "HTTP/3";
    case HttpVersion::Unknown:
        break;
    }
    return "HTTP/?";
}

// Codes outside the table answer an empty view.
std::string_view http_reason_phrase(long status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

Status error_for_status(const HttpResponseHead& head)
{
    // Below 400 passes. 400 to 499 are client errors and 500 and above are server errors. For
    // example, 404 becomes "HTTP status client error (404 ...) for url (...)", with the reason
    // added when it is not empty.
    if (head.status < 400)
        return ok();
    std::string kind = head.status < 500 ? "client error" : "server error";
    std::string code = std::to_string(head.status);
    if (!head.reason().empty())
        code += " " + std::string(head.reason());
    return fail("HTTP status " + kind + " (" + code + ") for url (" + head.url + ")");
}

// ---- HttpClient ----

struct HttpClient::Shared {
    HttpClientOptions options;
    // Guards idle, which threads running requests at once both take from and give back to.
    std::mutex mutex;
    std::vector<CURL*> idle; // handles keep their connection cache between requests

    // Only pooled handles are cleaned up here; a handle in use belongs to its request until
    // give_back.
    ~Shared()
    {
        for (CURL* handle : idle)
            curl_easy_cleanup(handle);
    }

    // Pops the most recently returned handle under the lock, or else creates a new one outside it.
    // curl_easy_init may answer null, which perform reports.
    CURL* take()
    {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                curl_easy_reset(handle);
                return handle;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* handle)
    {
        // Forget the finished request's callbacks and buffers; the connection cache stays.
        curl_easy_reset(handle);
        std::lock_guard lock(mutex);
        // At most 8 idle handles are kept. Extra handles are cleaned up, which closes their cached
        // connections.
        if (idle.size() < 8)
            idle.push_back(handle);
        else
            curl_easy_cleanup(handle);
    }
};

namespace {

    // Lives on perform's stack and reaches every callback as its user pointer, so it must outlive
    // curl_easy_perform.
    struct Transfer {
        CURL* curl = nullptr;
        // These point at the caller's callbacks, which may be empty functions, so each use checks
        // both the pointer and the function.
        const HttpClient::HeadCallback* on_head = nullptr;
        const HttpClient::BodyCallback* on_body = nullptr;
        std::string url;
        bool follows_redirects = false;

        // Stall detection, when the client has a stall limit.
        std::optional<std::chrono::steady_clock::duration> stall_limit;
        std::uint64_t stall_min_rate = 0;
        std::optional<StallWatch> stall_watch;
        // Set by progress_callback when it aborts, so perform can replace curl's generic text.
        bool stalled = false;

        HttpResponseHead head;
        bool head_delivered = false;
        // The text of a caller callback that refused the transfer. It wins over curl's own error.
        std::optional<std::string> abort_error;

        HttpVersion version_from_curl()
        {
            long v = 0;
            curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &v);
            // Any other value, including the 0 left when the query fails, maps to Unknown. Http09
            // is never produced here.
            switch (v) {
            case CURL_HTTP_VERSION_1_0:
                return HttpVersion::Http10;
            case CURL_HTTP_VERSION_1_1:
                return HttpVersion::Http11;
            case CURL_HTTP_VERSION_2_0:
                return HttpVersion::Http2;
            case CURL_HTTP_VERSION_3:
                return HttpVersion::Http3;
            default:
                return HttpVersion::Unknown;
            }
        }

        // Fills in what curl knows about the final response and hands it to on_head.
        bool deliver_head()
        {
            // Set first, so a head refused by on_head is not offered again by write_callback or by
            // perform.
            head_delivered = true;
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            head.status = status;
            head.version = version_from_curl();
            char* effective = nullptr;
            // Prefers the URL curl ended at after any redirects, and falls back to the requested
            // one.
            if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK
                && effective)
                head.url = effective;
            else
                head.url = url;
            if (on_head && *on_head) {
                Status verdict = (*on_head)(head);
                if (!verdict) {
                    abort_error = verdict.error();
                    return false;
                }
            }
            return true;
        }
    };

    size_t header_callback(char* data, size_t size, size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        std::size_t total = size * count;
        std::string_view line(data, total);
        // A status line starts a new head, so headers from an interim or redirect response do not
        // leak into the final one.
        if (line.starts_with("HTTP/")) {
            // A new response begins (after a redirect or an interim 1xx): forget the last one's.
            transfer->head.headers = HttpHeaders();
            return total;
        }
        if (line == "\r\n" || line == "\n") {
            // The end of a head. The final one is handed over now rather than at the first body
            // byte, so a caller that needs only the status (a page that streams its body, or
            // pauses before it) has it at once. Interim answers and redirects that curl follows
            // are not final; trailers after the body arrive once the head is delivered.
            if (transfer->head_delivered)
                return total;
            long status = 0;
            curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
            // With redirects followed, a 302 that carries Location is skipped because curl goes on
            // to the next hop. A 302 without Location is final and is delivered.
            const bool followed = transfer->follows_redirects && status >= 300 && status < 400
                && transfer->head.headers.contains("Location");
            // Statuses below 200 are interim 1xx answers.
            if (status < 200 || followed)
                return total;
            // Answering 0, less than total, makes curl abort the transfer.
            return transfer->deliver_head() ? total : 0;
        }
        auto colon = line.find(':');
        // Lines without a colon and lines with an empty name are dropped.
        if (colon == std::string_view::npos || colon == 0)
            return total; // something we do not keep
        transfer->head.headers.add(
            std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
        return total;
    }

    size_t write_callback(char* data, size_t size, size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        std::size_t total = size * count;
        // Covers a body that arrives before header_callback delivered a head. Answering 0 aborts
        // the transfer.
        if (!transfer->head_delivered && !transfer->deliver_head())
            return 0;
        std::string_view chunk(data, total);
        // The chunk is curl's buffer and is valid only for this call.
        if (transfer->on_body && *transfer->on_body) {
            Status verdict = (*transfer->on_body)(chunk);
            if (!verdict) {
                transfer->abort_error = verdict.error();
                return 0;
            }
        }
        return total;
    }

    // curl's own low-speed check averages over a window of several seconds, so a transfer that
    // went quiet after a fast start would linger well past the limit; the watch measures silence
    // itself, and the average rate over each whole window of the same length.
    int progress_callback(
        void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now)
    {
        auto* transfer = static_cast<Transfer*>(user);
        if (!transfer->stall_watch)
            return 0;
        // Negative counts are clamped to 0. Answering 1 makes curl abort the transfer.
        if (transfer->stall_watch->observe(std::chrono::steady_clock::now(),
                static_cast<std::uint64_t>(std::max<curl_off_t>(0, down_now)),
                static_cast<std::uint64_t>(std::max<curl_off_t>(0, up_now))))
            return 0;
        transfer->stalled = true;
        return 1;
    }

    // The scheme curl speaks for `url`, read by curl's own parser with the flags a transfer uses:
    // it is lenient ("https:/host", "https:host" and "HTTPS://host" are all https), so the text's
    // first letters do not tell. Empty when the URL does not parse (the transfer then fails).
    std::string parsed_scheme(const std::string& url)
    {
        CURLU* parsed = curl_url();
        if (!parsed)
            return {};
        std::string scheme;
        char* part = nullptr;
        // CURLU_GUESS_SCHEME lets a URL without a scheme get one guessed, and
        // CURLU_NON_SUPPORT_SCHEME lets unsupported schemes parse rather than fail.
        if (curl_url_set(
                parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME)
                == CURLUE_OK
            && curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
            // Lowercased so the comparison in perform sees "https" however the URL spelled it.
            scheme = to_lower_ascii(part);
            curl_free(part);
        }
        curl_url_cleanup(parsed);
        return scheme;
    }

    // Frees the whole header list when the owning unique_ptr lets go.
    struct SlistDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

} // namespace

// Silence and the first rate window both count from start.
StallWatch::StallWatch(
    Clock::duration limit, std::uint64_t min_bytes_per_second, Clock::time_point start)
    : m_limit(limit)
    , m_min_rate(min_bytes_per_second)
    , m_last_activity(start)
    , m_window_start(start)
{
}

bool StallWatch::observe(Clock::time_point now, std::uint64_t down, std::uint64_t up)
{
    // curl counts every response it follows a redirect to from zero. What the earlier hops moved
    // stays counted, so the totals only grow: a redirect is no activity of its own, and the
    // window that spans it is judged like any other rather than passed.
    if (down < m_last_down || up < m_last_up)
        m_carried += m_last_down + m_last_up;
    m_last_down = down;
    m_last_up = up;
    const std::uint64_t total = m_carried + down + up;
    // Any change in the total counts as activity and restarts the silence clock.
    if (total != m_total) {
        m_total = total;
        m_last_activity = now;
    } else if (now - m_last_activity >= m_limit) {
        return false;
    }
    // A window is judged only once a whole limit has passed, then restarts at now from the current
    // total. For example, with a 10-second limit and a rate of 1000, at least 10000 bytes must
    // move in each window; 6000 fails.
    if (m_min_rate > 0 && now - m_window_start >= m_limit) {
        // Truncated to whole seconds; perform never sets a limit below one second.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_limit).count();
        if (total - m_window_base < m_min_rate * static_cast<std::uint64_t>(seconds))
            return false;
        m_window_start = now;
        m_window_base = total;
    }
    return true;
}

HttpClient::HttpClient(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

Result<HttpClient> HttpClient::create(HttpClientOptions options)
{
    // Runs the global init before anything else, so a failed init returns before any handle or
    // shared state exists.
    TRY(global_init());
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    return HttpClient(std::move(shared));
}

const HttpClientOptions& HttpClient::options() const
{
    return m_shared->options;
}

Result<HttpResponseHead> HttpClient::stream(
    const HttpRequest& request, const HeadCallback& on_head, const BodyCallback& on_body) const
{
    // Streams apply the minimum rate; only fetch_bounded turns it off.
    return perform(request, on_head, on_body, nullptr, RateRule::Apply);
}

Result<HttpResponseHead> HttpClient::perform(const HttpRequest& request,
    const HeadCallback& on_head, const BodyCallback& on_body, TransferEnd* end,
    RateRule rate_rule) const
{
    Transfer transfer;
    transfer.on_head = &on_head;
    transfer.on_body = &on_body;
    transfer.url = request.url;

    const HttpClientOptions& options = m_shared->options;
    CURL* curl = m_shared->take();
    if (!curl)
        return fail("error sending request for url (" + request.url
            + "): Failed to initialise the HTTP client");
    transfer.curl = curl;

    // The buffer lives on this stack, which is why the handle is told to forget it before it goes
    // back to the pool.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for its timeouts, which matters when requests run on several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves https for http: a host or mirror that answers a secure request
    // must not be able to send the rest of the exchange in the clear.
    const bool secure = parsed_scheme(request.url) == "https";
    // The scheme comes from curl's own parse rather than the URL's first letters, so lenient
    // spellings of https cannot get past the https-only redirect rule.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, kNoProxyHosts);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
    if (options.ca_file)
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
    if (options.connect_timeout)
        curl_easy_setopt(
            curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    // A time-out set on the request replaces the client's.
    auto total = request.total_timeout ? request.total_timeout : options.total_timeout;
    if (total)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
    if (options.stall_timeout) {
        // The count is taken as seconds and raised to at least 1.
        transfer.stall_limit
            = std::chrono::seconds(std::max<long long>(1, options.stall_timeout->count()));
        // Under RateRule::Off the minimum rate stays 0, so only silence is judged.
        if (rate_rule == RateRule::Apply)
            transfer.stall_min_rate = options.stall_min_bytes_per_second;
        transfer.stall_watch.emplace(
            *transfer.stall_limit, transfer.stall_min_rate, std::chrono::steady_clock::now());
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_callback);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        // curl calls the progress callback only once this is 0.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (options.http1_only)
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    transfer.follows_redirects = options.follow_redirects;
    if (options.follow_redirects)
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
    if (!options.user_agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());

    // HEAD uses NOBODY so curl reads no body. Verbs other than GET, HEAD and POST are sent as
    // custom requests.
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A POST without a body gets an explicit empty body. The size is set explicitly so that bodies
    // containing NUL bytes are sent whole. curl sends straight from request.body, which outlives
    // the perform below.
    if (request.body || request.method == "POST") {
        static const char kEmpty[] = "";
        const char* data = request.body ? request.body->data() : kEmpty;
        curl_off_t length = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, length);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    }

    // Request headers: the client's defaults, overridden by the request's own.
    HttpHeaders headers = options.default_headers;
    for (const auto& [name, value] : request.headers.entries())
        headers.set(name, value);
    if (!request.content_type.empty())
        headers.set("Content-Type", request.content_type);
    std::unique_ptr<curl_slist, SlistDeleter> list;
    // curl_slist_append answers the list's head, or null on failure. Releasing before the reset
    // keeps the old head from being freed when the pointer is the same. On failure the line is
    // dropped and the list stays as it was.
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            (void)list.release();
            list.reset(next);
        }
    };
    for (const auto& [name, value] : headers.entries())
        append(value.empty() ? name + ";" : name + ": " + value);
    // curl would otherwise invent a form content type for bodies and hold large ones back for
    // "100 Continue".
    if ((request.body || request.method == "POST") && !headers.contains("Content-Type"))
        append("Content-Type:");
    if (!headers.contains("Expect"))
        append("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    // Blocks until the transfer ends. All callbacks run on this thread during the call.
    CURLcode rc = curl_easy_perform(curl);
    // Covers a transfer that finished without a head being delivered. A refusal from on_head still
    // sets abort_error, which is reported below.
    if (rc == CURLE_OK && !transfer.head_delivered)
        (void)transfer.deliver_head();
    // Both the header list and the error buffer are destroyed when perform returns, while the
    // handle lives on in the pool.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    // Prefers curl's detailed text to the generic one for the code.
    std::string cause
        = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    if (transfer.stalled) {
        // Silence and a trickle are one failure with one text: too little moved in the window.
        const std::string seconds = std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(*transfer.stall_limit).count());
        cause = transfer.stall_min_rate > 0
            ? "Operation too slow: less than " + std::to_string(transfer.stall_min_rate)
                + " bytes per second transferred in the last " + seconds + " seconds"
            : "Operation too slow: no data transferred for " + seconds + " seconds";
    }
    // With only https allowed for redirects, a redirect to http ends in
    // CURLE_UNSUPPORTED_PROTOCOL. The Location comes from the last head collected, which is the
    // redirect's own.
    if (secure && rc == CURLE_UNSUPPORTED_PROTOCOL) {
        const auto location = transfer.head.headers.get("Location");
        cause = "refused a redirect from https to http"
            + (location ? " (" + *location + ")" : std::string())
            + ": a protocol downgrade is never followed";
    }
    // Whether the head was delivered decides between the texts for reading the body and for
    // sending the request.
    bool head_seen = transfer.head_delivered;
    m_shared->give_back(curl);
    if (end) {
        end->timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        end->stalled = transfer.stalled;
    }

    // Checked before rc, because curl reports a callback's refusal as its own error.
    if (transfer.abort_error)
        return fail(*transfer.abort_error);
    if (rc != CURLE_OK) {
        std::string what = head_seen ? "error reading response body for url ("
                                     : "error sending request for url (";
        return fail(what + request.url + "): " + cause);
    }
    return transfer.head;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const
{
    HttpResponse response;
    std::optional<std::uint64_t> limit = request.max_response_bytes;
    std::string url = request.url;
    // Checks before appending, so the body never exceeds the limit. For example, with a limit of
    // 100, 90 bytes held and a chunk of 20, the request fails.
    BodyCallback collect = [&](std::string_view chunk) -> Status {
        if (limit && response.body.size() + chunk.size() > *limit)
            return fail(
                "response body for url (" + url + ") exceeds " + std::to_string(*limit) + " bytes");
        response.body.append(chunk);
        return ok();
    };
    TRY_ASSIGN(HttpResponseHead head, stream(request, HeadCallback(), collect));
    // Assigns the head part of the response and leaves the collected body untouched.
    static_cast<HttpResponseHead&>(response) = std::move(head);
    return response;
}

tl::expected<HttpResponse, FetchError> HttpClient::fetch_bounded(
    HttpRequest request, const FetchBounds& bounds) const
{
    // The bounds replace the request's own time and size limits, and the call passes RateRule::Off
    // so that only silence ends the transfer early.
    request.total_timeout = bounds.time_limit;
    request.max_response_bytes.reset();
    const std::string too_large = "response body for url (" + request.url + ") exceeds the limit of "
        + std::to_string(bounds.max_bytes) + " bytes";
    bool over_limit = false;
    HttpResponse response;
    HeadCallback check_length = [&](const HttpResponseHead& head) -> Status {
        // A declared length over the limit is refused before a single body byte is read.
        const auto length = head.headers.get("Content-Length");
        // Only plain digit strings under 20 characters are parsed, so the value stays below 10^19
        // and fits in an unsigned 64-bit integer.
        if (length && length->find_first_not_of("0123456789") == std::string::npos && length->size() < 20
            && std::stoull(*length) > bounds.max_bytes) {
            over_limit = true;
            return fail(too_large);
        }
        return ok();
    };
    BodyCallback collect = [&](std::string_view chunk) -> Status {
        if (response.body.size() + chunk.size() > bounds.max_bytes) {
            over_limit = true;
            return fail(too_large);
        }
        response.body.append(chunk);
        return ok();
    };
    TransferEnd end;
    auto head = perform(request, check_length, collect, &end, RateRule::Off);
    // Order matters: a size refusal, then a stall, then curl's time-out, and everything else is a
    // transport failure.
    if (!head) {
        if (over_limit)
            return tl::unexpected(FetchError { FetchFailure::TooLarge, head.error() });
        // A stall is a time-out too; its text already says how long nothing came.
        if (end.stalled)
            return tl::unexpected(FetchError { FetchFailure::TimedOut, head.error() });
        if (end.timed_out) {
            const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(bounds.time_limit).count();
            std::string shown = std::to_string(seconds);
            // std::to_string prints six decimals, so 2.500000 becomes 2.5 and 30.000000 becomes 30
            // once the trailing dot goes too.
            shown.erase(shown.find_last_not_of('0') + 1);
            if (!shown.empty() && shown.back() == '.')
                shown.pop_back();
            return tl::unexpected(FetchError { FetchFailure::TimedOut,
                "request for url (" + request.url + ") did not finish within " + shown + " seconds" });
        }
        return tl::unexpected(FetchError { FetchFailure::Transport, head.error() });
    }
    static_cast<HttpResponseHead&>(response) = std::move(*head);
    // A completed exchange with status 400 or above still answers a Transport failure.
    if (auto status = error_for_status(response); !status)
        return tl::unexpected(FetchError { FetchFailure::Transport, status.error() });
    return response;
}

Result<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers) const
{
    HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return send(request);
}

Result<HttpResponse> HttpClient::post(
    std::string url, std::string body, std::string content_type, HttpHeaders headers) const
{
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = std::move(body);
    request.content_type = std::move(content_type);
    request.headers = std::move(headers);
    return send(request);
}

Result<HttpResponseHead> HttpClient::final_head(const HttpRequest& request) const
{
    std::optional<HttpResponseHead> seen;
    // on_head keeps a copy of the final head and then refuses the transfer, so no body is read.
    auto ended = stream(
        request,
        [&](const HttpResponseHead& head) -> Status {
            seen = head;
            // Ends the transfer on purpose; the head is answered below, not this text.
            return fail(std::string("the final response head is all that is read"));
        },
        BodyCallback());
    // A head that arrived is answered even though the transfer itself ended in that deliberate
    // error. Otherwise the transfer's own error, or its head, is answered.
    if (seen)
        return std::move(*seen);
    return ended;
}

} // namespace brx
