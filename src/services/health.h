// Health of the three services: one check of one URL, one poll over all three, and the wait after
// a launch that polls until all answer or the limit passes, telling the page as it goes. Nothing
// here fails: unreachable services, time-outs, error statuses and unreadable bodies are simply
// "not healthy".
#pragma once

#include "config/app_config.h"
#include "core/events.h"
#include "core/http_client.h"
#include "services/service_types.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brx::health {

// A "/health" body counts only when it is a JSON object whose own member "ok" is true; the same
// text nested deeper (under a top-level false) does not make a service healthy.
bool health_body_is_ok(std::string_view body);

bool check_service_with_client(const HttpClient& client, const std::string& url);

struct HealthUrls {
    std::string analysis;
    std::string control_plane;
    std::string web;
};
HealthUrls health_urls(const AppConfig& config);

// How long one request of a poll may take, the whole of it: a service slower than that counts as
// not up at that poll.
inline constexpr std::chrono::milliseconds kHealthRequestLimit { 350 };

// The client of one poll: each whole request is bounded to `request_limit`.
Result<HttpClient> make_health_client(std::chrono::milliseconds request_limit = kHealthRequestLimit);

HealthReport check_all(const AppConfig& config);
HealthReport check_all_with_client(const HttpClient& client, const AppConfig& config);

// What the wait records of its outcome (the KPI counters in the shell).
struct HealthWaitOutcome {
    bool success = false;
    std::uint64_t elapsed_ms = 0;
};

struct HealthWaitOptions {
    std::chrono::milliseconds poll_interval { 500 };
    std::chrono::milliseconds request_limit = kHealthRequestLimit;
    // Called once when the wait ends by success or by the limit.
    std::function<void(const HealthWaitOutcome&)> record_outcome;
    // Where the "[health] " lines go (standard error in the shell).
    std::function<void(const std::string& line)> log_line;
    // Answers true when the wait no longer matters (a newer start-up took over); the wait then
    // ends before its next poll without further events or records.
    std::function<bool()> cancelled;
    // The page's name for the start-up that launched the services, added to every health report
    // of this wait as "run_id", so that a page run counts only reports about its own services.
    std::optional<std::string> run_id;
};

HealthReport wait_for_healthy(const AppConfig& config, std::chrono::seconds limit,
    const EventEmitter& emit, const HealthWaitOptions& options = {});

} // namespace brx::health
