/*
 * Decides whether the analysis, control-plane and web services answer. One check picks a full GET
 * with a JSON body test or a status-line-only request, depending on the URL. check_all runs the
 * three checks in turn with one shared client. wait_for_healthy repeats that poll with short
 * per-request limits, sending a report and a start-up step after each poll, logging each service's
 * first success, and recording the outcome once on success or timeout.
 */
#include "services/health.h"

#include "core/json.h"
#include "services/issue_seam.h"

#include <cstdio>
#include <optional>
#include <thread>

namespace brx::health {

bool health_body_is_ok(std::string_view body)
{
    auto parsed = parse_json(body, "Service health answer");
    if (!parsed || !parsed->is_object())
        return false;
    auto it = parsed->find("ok");
    // "ok" must be a JSON boolean true; the string "true" or the number 1 does not count.
    return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

namespace {

    // A page (the web UI's "/") is healthy by its status line alone. Its body may be streamed for
    // as long as the page is open, so the transfer ends as soon as the status is known.
    bool status_line_is_success(const HttpClient& client, const std::string& url)
    {
        HttpRequest request;
        request.url = url;
        auto head = client.final_head(request);
        return head && head->is_success();
    }

} // namespace

bool check_service_with_client(const HttpClient& client, const std::string& url)
{
    // Any URL containing "/health" gets its body checked; all others, such as the web "/" URL, are
    // judged by the final status line only.
    if (url.find("/health") == std::string::npos)
        return status_line_is_success(client, url);
    auto response = client.get(url);
    if (!response || !response->is_success())
        return false;
    return health_body_is_ok(response->body);
}

HealthUrls health_urls(const AppConfig& config)
{
    return {
        "http://" + config.analysis_host + ":" + std::to_string(config.analysis_port) + "/health",
        "http://" + config.control_plane_host + ":" + std::to_string(config.control_plane_port)
            + "/health",
        "http://" + config.web_host + ":" + std::to_string(config.web_port) + "/",
    };
}

Result<HttpClient> make_health_client(std::chrono::milliseconds request_limit)
{
    HttpClientOptions options;
    // Both limits are the same, so a slow connect and a slow answer each end the request at
    // request_limit.
    options.connect_timeout = request_limit;
    options.total_timeout = request_limit;
    return HttpClient::create(std::move(options));
}

HealthReport check_all_with_client(const HttpClient& client, const AppConfig& config)
{
    HealthUrls urls = health_urls(config);
    HealthReport report;
    report.analysis = check_service_with_client(client, urls.analysis);
    report.control_plane = check_service_with_client(client, urls.control_plane);
    report.web = check_service_with_client(client, urls.web);
    report.all_healthy = report.analysis && report.control_plane && report.web;
    return report;
}

HealthReport check_all(const AppConfig& config)
{
    auto client = make_health_client();
    // Without a client, every field of the report keeps its default.
    if (!client)
        return {};
    return check_all_with_client(*client, config);
}

namespace {

    std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed)
    {
        // Truncates, so 1999.9 µs reports as 1 ms.
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }

    void default_log_line(const std::string& line)
    {
        std::fputs(line.c_str(), stderr);
    }

} // namespace

HealthReport wait_for_healthy(const AppConfig& config, std::chrono::seconds limit,
    const EventEmitter& emit, const HealthWaitOptions& options)
{
    // Empty hooks fall back to standard error for lines and issue_seam for the outcome.
    auto log = options.log_line ? options.log_line
                                : std::function<void(const std::string&)>(default_log_line);
    auto record = options.record_outcome
        ? options.record_outcome
        : std::function<void(const HealthWaitOutcome&)>(
            [&config](const HealthWaitOutcome& outcome) {
                issue_seam::record_health_wait(config, outcome.success, outcome.elapsed_ms);
            });
    auto send = [&](std::string_view event, const Json& payload) {
        if (emit)
            emit(event, payload);
    };
    auto send_report = [&](const HealthReport& report) {
        Json payload = report.to_json();
        if (options.run_id)
            payload["run_id"] = *options.run_id;
        send(kHealthUpdateEvent, payload);
    };

    auto start = std::chrono::steady_clock::now();
    auto client = make_health_client(options.request_limit);
    // With no client, a single report is sent and the wait ends without a log line or a record.
    if (!client) {
        HealthReport none;
        send_report(none);
        return none;
    }

    // Each service logs "healthy" once, the first time it answers, even if it later drops and
    // comes back.
    bool announced[3] = { false, false, false };
    static constexpr const char* kLineNames[3] = { "analysis", "control-plane", "web" };
    HealthReport report;
    for (;;) {
        // A cancelled wait returns the report as it stands, with no further events and no record.
        if (options.cancelled && options.cancelled())
            return report;
        report = check_all_with_client(*client, config);
        // A poll takes up to a second; what it found about services stopped meanwhile is stale.
        if (options.cancelled && options.cancelled())
            return report;
        auto elapsed = std::chrono::steady_clock::now() - start;
        std::uint64_t ms = whole_ms(elapsed);
        bool flags[3] = { report.analysis, report.control_plane, report.web };
        for (int i = 0; i < 3; ++i) {
            if (flags[i] && !announced[i]) {
                announced[i] = true;
                log(std::string("[health] ") + kLineNames[i] + " healthy after "
                    + std::to_string(ms) + "ms\n");
            }
        }
        send_report(report);
        if (report.all_healthy) {
            send(kStartupStepEvent,
                startup_step_json("healthy", "Warming up", "done", "All services are ready"));
            log("[health] all services healthy after " + std::to_string(ms) + "ms\n");
            record({ true, ms });
            return report;
        }
        // For example, with only analysis up, this gives "Waiting for control-plane, web...".
        std::string waiting;
        for (int i = 0; i < 3; ++i) {
            if (!flags[i]) {
                if (!waiting.empty())
                    waiting += ", ";
                waiting += kLineNames[i];
            }
        }
        send(kStartupStepEvent,
            startup_step_json("healthy", "Warming up", "active", "Waiting for " + waiting + "..."));
        // Elapsed time is truncated to whole seconds: with a 30 s limit, 30.4 s counts as 30 and
        // times out, while 29.9 s counts as 29 and polls again. The wait can therefore run past
        // the limit by up to one sleep and one poll.
        if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < limit) {
            std::this_thread::sleep_for(options.poll_interval);
            continue;
        }
        auto flag = [](bool b) { return b ? "true" : "false"; };
        log("[health] timeout after " + std::to_string(ms)
            + "ms \u2014 analysis=" + flag(report.analysis)
            + " control=" + flag(report.control_plane) + " web=" + flag(report.web) + "\n");
        // A timeout is recorded once, with success false and the elapsed whole milliseconds.
        record({ false, ms });
        return report;
    }
}

} // namespace brx::health
