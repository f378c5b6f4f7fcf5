/*
 * Drives HttpClient against an in-process LoopbackServer. Its routes answer normally or with
 * faults such as dropped, stalled or trickling bodies, and it records each request so tests can
 * check the headers, query and body as sent. The tests cover header merging, range responses,
 * error texts for transport failures, and the stall rule, checked both on live transfers and
 * through StallWatch at chosen times. They also cover callback aborts while streaming, uploads,
 * redirect handling, the allowed URL schemes and one client shared by several threads.
 */
#include "core/http_client.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>
#include <thread>

namespace brx {
namespace {

    using namespace std::chrono_literals;
    using test::Fault;
    using test::LoopbackServer;
    using test::Route;

    // Wraps HttpClient::create, records a test failure when the options are rejected, and returns
    // the client by value.
    HttpClient make_client(HttpClientOptions options = {})
    {
        auto client = HttpClient::create(std::move(options));
        EXPECT_TRUE(client.has_value());
        return *client;
    }

    TEST(HttpClientTest, SendsCustomHeadersAndReadsResponseHeadersInAnyCase)
    {
        LoopbackServer server;
        server.get("/health", "{\"ok\":true}", 200,
            { { "X-Service-Name", "analysis" }, { "Content-Type", "application/json" } });
        HttpClientOptions options;
        options.default_headers.add("X-Default", "d");
        options.default_headers.add("X-Override", "from-client");
        options.user_agent = "brivantix-test";
        auto client = make_client(options);

        // The request's own headers are merged with the client defaults: the tests below show the
        // request's X-Override winning over the default, while X-Default, which has no clash,
        // still goes out.
        auto response = client.get(server.url("/health?probe=1"),
            { { "X-Override", "from-request" }, { "Authorization", "Bearer k" } });
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "{\"ok\":true}");
        // Response header lookups ignore case, so lower- and upper-case names find the same entry;
        // an absent name gives an empty optional.
        EXPECT_EQ(response->headers.get("x-service-name"), std::optional<std::string>("analysis"));
        EXPECT_EQ(
            response->headers.get("CONTENT-TYPE"), std::optional<std::string>("application/json"));
        EXPECT_FALSE(response->headers.get("X-Missing"));
        EXPECT_EQ(response->version, HttpVersion::Http11);

        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The server records the target split at '?': the path without the query, and the query
        // without the '?'.
        EXPECT_EQ(requests[0].path, "/health");
        EXPECT_EQ(requests[0].query, "probe=1");
        EXPECT_EQ(requests[0].header("x-default"), std::optional<std::string>("d"));
        EXPECT_EQ(requests[0].header("X-Override"), std::optional<std::string>("from-request"));
        EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer k"));
        EXPECT_EQ(requests[0].header("User-Agent"), std::optional<std::string>("brivantix-test"));
    }

    TEST(HttpClientTest, RangeRequestsAgainstRangeAwareAndRangeIgnoringServers)
    {
        LoopbackServer server;
        const std::string body = "0123456789";
        // With ranges set, the route answers Range headers. The IgnoreRange fault makes the second
        // route send the whole body with 200 anyway.
        server.add({ .path = "/artifact", .body = body, .ranges = true });
        server.add(
            { .path = "/ignores", .body = body, .ranges = true, .fault = Fault::IgnoreRange });

        struct Case {
            std::string path;
            std::string range;
            long status;
            std::string body;
            std::optional<std::string> content_range;
        };
        const Case cases[] = {
            { "/artifact", "bytes=4-", 206, "456789", "bytes 4-9/10" },
            { "/artifact", "bytes=2-3", 206, "23", "bytes 2-3/10" },
            { "/artifact", "bytes=10-", 416, "", "bytes */10" },
            { "/artifact", "", 200, body, std::nullopt },
            { "/ignores", "bytes=4-", 200, body, std::nullopt },
        };
        auto client = make_client({ .http1_only = true });
        for (const auto& c : cases) {
            HttpHeaders headers;
            // The Range header is added only when the case names one, so the empty case sends a
            // plain GET.
            if (!c.range.empty())
                headers.add("Range", c.range);
            auto response = client.get(server.url(c.path), headers);
            ASSERT_TRUE(response.has_value()) << response.error();
            EXPECT_EQ(response->status, c.status) << c.path << " " << c.range;
            EXPECT_EQ(response->body, c.body) << c.path << " " << c.range;
            EXPECT_EQ(response->headers.get("Content-Range"), c.content_range)
                << c.path << " " << c.range;
        }
    }

    TEST(HttpClientTest, TransportFailuresNameTheUrlAndTheCause)
    {
        LoopbackServer server;
        server.add({ .path = "/drop",
            .body = std::string(1000, 'a'),
            .fault = Fault::DropMidBody,
            .fault_after = 100 });
        server.add({ .path = "/short",
            .body = "abc",
            .fault = Fault::WrongContentLength,
            .announced_length = 50 });
        // Far longer than the client's bound; the server gives up as soon as the client hangs up.
        server.add({ .path = "/slow-head", .body = "late", .delay = 120s });
        // A port that was listening a moment ago and no longer is.
        std::string refused_url;
        {
            // The server is destroyed when this block ends, so only its URL outlives it.
            LoopbackServer gone;
            refused_url = gone.url("/health");
        }

        struct Case {
            std::string url;
            std::string expected_prefix;
        };
        // A refused connection and a head that never arrives are both reported as sending errors.
        // A body cut off midway, or shorter than its announced Content-Length of 50, is a
        // body-reading error. Each prefix embeds the URL in parentheses.
        const Case cases[] = {
            { refused_url, "error sending request for url (" + refused_url + "): " },
            { server.url("/drop"),
                "error reading response body for url (" + server.url("/drop") + "): " },
            { server.url("/short"),
                "error reading response body for url (" + server.url("/short") + "): " },
            { server.url("/slow-head"),
                "error sending request for url (" + server.url("/slow-head") + "): " },
        };
        // Only the silent head may reach this bound, even when a busy machine answers late.
        auto client = make_client({ .total_timeout = 5s });
        for (const auto& c : cases) {
            auto response = client.get(c.url);
            ASSERT_FALSE(response.has_value()) << c.url;
            // Only the prefix is fixed; the rest of the text is the cause.
            EXPECT_TRUE(response.error().starts_with(c.expected_prefix)) << response.error();
            // The cause is curl's own sentence, not an empty tail.
            EXPECT_GT(response.error().size(), c.expected_prefix.size() + 5) << response.error();
        }
    }

    TEST(HttpClientTest, StallTimeOutEndsASilentOrTricklingTransferButNotASteadyOne)
    {
        LoopbackServer server;
        server.add({ .path = "/stalls",
            .body = std::string(1000, 's'),
            .fault = Fault::StallAfter,
            .fault_after = 100 });
        server.add({ .path = "/steady",
            .body = std::string(16 * 1024, 'd'),
            .drip_bytes = 2048,
            .drip_interval = 300ms });
        // A byte every tenth of a second is never silent for long, yet far below 1 KiB/s; the
        // whole body would take 40 seconds.
        server.add({ .path = "/trickles",
            .body = std::string(400, 't'),
            .drip_bytes = 1,
            .drip_interval = 100ms });
        // The expected texts show the default minimum rate: 1024 bytes per second, judged over
        // each 2-second window.
        auto client = make_client({ .stall_timeout = 2s });
        const std::string too_slow = "Operation too slow: less than 1024 bytes per second "
                                     "transferred in the last 2 seconds";

        std::size_t received = 0;
        // stream hands each body chunk to the callback as it arrives. received counts them,
        // showing that the 100 bytes sent before the stall reached the caller before the error
        // did.
        auto stalled = client.stream(
            { .url = server.url("/stalls") }, {}, [&](std::string_view chunk) -> Status {
                received += chunk.size();
                return ok();
            });
        ASSERT_FALSE(stalled.has_value());
        EXPECT_EQ(stalled.error(),
            "error reading response body for url (" + server.url("/stalls") + "): " + too_slow);
        EXPECT_EQ(received, 100u);

        // A trickle ends like a stall, with the same text.
        auto trickled = client.get(server.url("/trickles"));
        // At one byte per 100 ms, about 20 bytes arrive in a 2-second window, far under the 2048
        // the minimum rate asks for. The transfer therefore ends after about 2 seconds, not 40.
        ASSERT_FALSE(trickled.has_value());
        EXPECT_EQ(trickled.error(),
            "error reading response body for url (" + server.url("/trickles") + "): " + too_slow);

        // Eight pieces 300 ms apart take longer than the stall limit in total, yet never stall.
        auto steady = client.get(server.url("/steady"));
        // 2048 bytes every 300 ms is about 6800 bytes per second, so every 2-second window clears
        // the minimum.
        ASSERT_TRUE(steady.has_value()) << steady.error();
        EXPECT_EQ(steady->body, std::string(16 * 1024, 'd'));

        // Without a minimum rate only silence counts.
        auto silence_only = make_client({ .stall_timeout = 2s, .stall_min_bytes_per_second = 0 });
        // With the rate at 0 the text changes to the no-data form, and only 2 seconds without any
        // byte end the transfer.
        auto silent = silence_only.get(server.url("/stalls"));
        ASSERT_FALSE(silent.has_value());
        EXPECT_EQ(silent.error(),
            "error reading response body for url (" + server.url("/stalls")
                + "): Operation too slow: no data transferred for 2 seconds");
    }

    // The stall rule step by step, with chosen times: curl's counters start again at zero on every
    // redirect it follows, and a redirect chain is judged as the one transfer it is.
    TEST(StallWatchTest, JudgesARedirectChainAsOneTransfer)
    {
        struct Step {
            int ms;
            std::uint64_t down;
        };
        struct Row {
            const char* name;
            std::uint64_t min_rate;
            std::vector<Step> steps;
            // The step at which the transfer counts as stalled; none when it never does.
            std::optional<std::size_t> stalls_at;
        };
        // The window is 2 s; at 1024 bytes per second it must see 2048 bytes. In the
        // redirect-then-trickle row, the window ending at 2000 ms saw 3100 bytes and passes. The
        // next window runs from 2000 to 4000 ms and, across the reset, sees only 100 bytes, so
        // step 5 fails. In the enough row, the chain totals 5600 by 2000 ms and 3000+2600+3500 =
        // 9100 by 4000 ms, a gain of 3500. In silence across a redirect, the last byte came at 500
        // ms: 2400 ms is 1900 ms of silence, and 2600 ms is 2100 ms.
        const Row rows[] = {
            { "steady", 1024, { { 1000, 1500 }, { 2000, 3000 }, { 3000, 4500 }, { 4000, 6000 } },
                std::nullopt },
            { "trickle", 1024, { { 1000, 100 }, { 2000, 200 } }, 1 },
            { "silence", 0, { { 500, 10 }, { 1500, 10 }, { 2500, 10 } }, 2 },
            // A hop that followed a fast window may not pass the next window unjudged.
            { "redirect after a fast window, then a trickle", 1024,
                { { 500, 3000 }, { 2000, 3100 }, { 2500, 10 }, { 3000, 40 }, { 3500, 70 },
                    { 4000, 100 }, { 5000, 160 }, { 6000, 220 } },
                5 },
            // Following a redirect moves no byte: the silence goes on until the next hop answers.
            { "silence across a redirect", 0,
                { { 500, 500 }, { 1000, 0 }, { 2400, 0 }, { 2600, 0 } }, 3 },
            // What the earlier hops moved counts in the window: a chain that moves enough passes.
            { "chain that moves enough", 1024,
                { { 500, 3000 }, { 1000, 0 }, { 1500, 2500 }, { 2000, 2600 }, { 2500, 0 },
                    { 3000, 3000 }, { 4000, 3500 } },
                std::nullopt },
        };
        // A default time_point serves as the start; only the offsets from it matter.
        const auto start = StallWatch::Clock::time_point {};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // observe returns false once the transfer counts as stalled. The loop stops at the
            // first false, so stalled holds that step's index.
            StallWatch watch(2s, row.min_rate, start);
            std::optional<std::size_t> stalled;
            for (std::size_t i = 0; i < row.steps.size() && !stalled; ++i) {
                const auto now = start + std::chrono::milliseconds(row.steps[i].ms);
                if (!watch.observe(now, row.steps[i].down, 0))
                    stalled = i;
            }
            EXPECT_EQ(stalled, row.stalls_at);
        }
    }

    TEST(HttpClientTest, RedirectChainsAreBoundByTheStallRuleAsOneTransfer)
    {
        LoopbackServer server;
        // Every hop answers its redirect with a body that trickles, and so does the last one.
        for (int hop = 0; hop < 5; ++hop)
            server.add({ .path = "/trickle/" + std::to_string(hop),
                .status = 302,
                .headers = { { "Location", "/trickle/" + std::to_string(hop + 1) } },
                .body = std::string(15, 'r'),
                .drip_bytes = 1,
                .drip_interval = 100ms });
        server.add({ .path = "/trickle/5",
            .body = std::string(400, 't'),
            .drip_bytes = 1,
            .drip_interval = 100ms });
        // A chain whose last answer is steady arrives whole.
        for (int hop = 0; hop < 4; ++hop)
            server.redirect(
                "GET", "/steady/" + std::to_string(hop), "/steady/" + std::to_string(hop + 1));
        server.add({ .path = "/steady/4",
            .body = std::string(16 * 1024, 'd'),
            .drip_bytes = 2048,
            .drip_interval = 300ms });
        auto client = make_client({ .stall_timeout = 2s, .follow_redirects = true });

        // Each redirect body trickles 15 bytes over about 1.5 s, shorter than one window, so only
        // judging the chain as a whole catches its rate of about 10 bytes per second.
        auto trickled = client.get(server.url("/trickle/0"));
        ASSERT_FALSE(trickled.has_value());
        EXPECT_NE(trickled.error().find("Operation too slow: less than 1024 bytes per second "
                                        "transferred in the last 2 seconds"),
            std::string::npos)
            << trickled.error();
        // The steady chain's redirects send no dripping body, and its last hop delivers 2048 bytes
        // every 300 ms, so every window across the hops passes.
        auto steady = client.get(server.url("/steady/0"));
        ASSERT_TRUE(steady.has_value()) << steady.error();
        EXPECT_EQ(steady->body, std::string(16 * 1024, 'd'));
    }

    TEST(HttpClientTest, CallbacksCanAbortWithTheirOwnText)
    {
        LoopbackServer server;
        // The EndlessBody fault never finishes the body, so only the callback's limit can end this
        // transfer.
        server.add({ .path = "/endless", .fault = Fault::EndlessBody });
        server.get("/missing", "no such artifact", 404);
        auto client = make_client();

        // A download that enforces its maximum size.
        std::uint64_t written = 0;
        bool head_seen = false;
        // stream takes a head callback and a body callback. The expected error shows that a
        // failing Status from either ends the transfer and its text comes back unchanged, with no
        // URL prefix.
        auto endless = client.stream(
            { .url = server.url("/endless") },
            [&](const HttpResponseHead& head) -> Status {
                head_seen = true;
                EXPECT_EQ(head.status, 200);
                return ok();
            },
            [&](std::string_view chunk) -> Status {
                written += chunk.size();
                // 4 * 1024 * 1024 is 4194304, the number in the message. The check runs after
                // counting, so the total may pass the limit by up to one chunk before the abort.
                if (written > 4 * 1024 * 1024)
                    return fail("artifact exceeds 4194304 bytes");
                return ok();
            });
        ASSERT_FALSE(endless.has_value());
        EXPECT_EQ(endless.error(), "artifact exceeds 4194304 bytes");
        EXPECT_TRUE(head_seen);

        // Refusing on the head means no body byte reaches the caller (no file gets created).
        bool body_called = false;
        auto missing = client.stream(
            { .url = server.url("/missing") },
            [&](const HttpResponseHead& head) -> Status {
                // The expected error below shows error_for_status's text for a 404 passing out of
                // the head callback unchanged.
                TRY(error_for_status(head));
                return ok();
            },
            [&](std::string_view) -> Status {
                body_called = true;
                return ok();
            });
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error(),
            "HTTP status client error (404 Not Found) for url (" + server.url("/missing") + ")");
        // Once the head is refused, the body callback never runs.
        EXPECT_FALSE(body_called);
    }

    TEST(HttpClientTest, PostCarriesBodyAndContentTypeAndAnswersEveryStatus)
    {
        LoopbackServer server;
        server.post("/api/envelope", [](const test::RecordedRequest& request) {
            return test::ServerResponse { 202, { { "Content-Type", "text/plain" } },
                "got " + std::to_string(request.body.size()) };
        });
        server.post("/shutdown", [](const test::RecordedRequest&) {
            return test::ServerResponse { 503, {}, "{\"deferred\":true}" };
        });
        auto client = make_client();

        // The envelope is just over 2 MiB. The route answers with the byte count it received,
        // proving that the whole upload arrived.
        std::string envelope
            = "{\"event_id\":\"1\"}\n{\"type\":\"event\"}\n" + std::string(2 * 1024 * 1024, 'p');
        auto sent
            = client.post(server.url("/api/envelope"), envelope, "application/x-sentry-envelope");
        ASSERT_TRUE(sent.has_value()) << sent.error();
        EXPECT_EQ(sent->status, 202);
        EXPECT_EQ(sent->body, "got " + std::to_string(envelope.size()));

        // send with only a method and URL makes a bodiless POST; the checks at the end show
        // Content-Length 0 and no Content-Type.
        auto shutdown = client.send({ .method = "POST", .url = server.url("/shutdown") });
        ASSERT_TRUE(shutdown.has_value()) << shutdown.error();
        EXPECT_EQ(shutdown->status, 503);
        EXPECT_EQ(shutdown->body, "{\"deferred\":true}");
        // send succeeds for any status; error_for_status then turns a 503 into a server-error text
        // that names the reason phrase and the URL.
        EXPECT_EQ(error_for_status(*shutdown).error(),
            "HTTP status server error (503 Service Unavailable) for url (" + server.url("/shutdown")
                + ")");

        // Chunked and "100 Continue" uploads are understood by the test server too.
        auto chunked = client.send({ .method = "PUT",
            .url = server.url("/api/envelope"),
            .headers = { { "Transfer-Encoding", "chunked" }, { "Expect", "100-continue" } },
            .body = envelope });
        ASSERT_TRUE(chunked.has_value()) << chunked.error();
        // Even without a matching route, the server reads and records the whole chunked body
        // before answering 404.
        EXPECT_EQ(chunked->status, 404); // no PUT route
        EXPECT_EQ(server.requests().back().body, envelope);

        auto requests = server.requests();
        // Three requests: the large POST, the empty POST and the chunked PUT.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].body, envelope);
        EXPECT_EQ(requests[0].header("Content-Type"),
            std::optional<std::string>("application/x-sentry-envelope"));
        EXPECT_FALSE(
            requests[0].header("Expect")); // a large body is not held back for "100 Continue"
        EXPECT_EQ(requests[1].body, "");
        EXPECT_EQ(requests[1].header("Content-Length"), std::optional<std::string>("0"));
        EXPECT_FALSE(requests[1].header("Content-Type")); // curl's invented form type is suppressed
    }

    TEST(HttpClientTest, RedirectsAreAnsweredUnlessFollowingIsAsked)
    {
        LoopbackServer server;
        server.redirect("GET", "/latest", "/v2/manifest.json");
        server.get("/v2/manifest.json", "{\"version\":\"2\"}");

        auto plain = make_client().get(server.url("/latest"));
        ASSERT_TRUE(plain.has_value()) << plain.error();
        // A default client does not follow: the 302 itself comes back, with its Location header.
        EXPECT_EQ(plain->status, 302);
        EXPECT_EQ(plain->headers.get("location"), std::optional<std::string>("/v2/manifest.json"));

        auto followed = make_client({ .follow_redirects = true }).get(server.url("/latest"));
        ASSERT_TRUE(followed.has_value()) << followed.error();
        EXPECT_EQ(followed->status, 200);
        EXPECT_EQ(followed->body, "{\"version\":\"2\"}");
        // url reports the final address reached after following the redirect.
        EXPECT_EQ(followed->url, server.url("/v2/manifest.json"));
        EXPECT_FALSE(followed->headers.get("Location")); // only the final response's headers
    }

    TEST(HttpClientTest, OnlyWebSchemesAreSpoken)
    {
        auto client = make_client();
        for (const char* url :
            { "file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/" }) {
            auto response = client.get(url);
            ASSERT_FALSE(response.has_value()) << url;
            // Each non-web URL fails with the sending-error prefix, just like an unreachable
            // server.
            EXPECT_TRUE(response.error().starts_with(
                std::string("error sending request for url (") + url + "): "))
                << response.error();
        }
    }

    TEST(HttpClientTest, OneClientServesSeveralThreadsAtOnce)
    {
        LoopbackServer server;
        for (int i = 0; i < 4; ++i)
            server.get(
                "/item/" + std::to_string(i), std::string(100000 + i, static_cast<char>('a' + i)));
        auto client = make_client();
        std::vector<std::thread> threads;
        // Each thread writes only its own slot, so no lock is needed. Only a thread's latest
        // failure is kept.
        std::vector<std::string> failures(4);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 10; ++round) {
                    auto response = client.get(server.url("/item/" + std::to_string(t)));
                    if (!response
                        || response->body != std::string(100000 + t, static_cast<char>('a' + t)))
                        failures[t] = response ? "wrong body" : response.error();
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (const auto& failure : failures)
            EXPECT_EQ(failure, "");
        // 4 threads times 10 rounds gives 40 requests.
        EXPECT_EQ(server.request_count(), 40u);
    }

} // namespace
} // namespace brx
