// The support-report queue: manual support reports wait in
// "issue-reporting/support-report-queue.json" (oldest first, at most 16), each with its zipped
// diagnostics bundle in "issue-reporting/bundles/<report id>.zip", until they reach the Sentry
// endpoint or newer reports push them out. Queued reports are retried only when a later report is
// made: nothing retries them in the background.
//
// Flow of enqueue_and_try_send: consent (the record's, then the settings file's once the lock is
// held, and the file's again before every send, so a withdrawal stops a pass), a new report id, the
// last 12 local events, the bundle (written through a temporary file and a rename), the queue entry
// (the queue file is replaced atomically), then one pass that sends every due entry as a Sentry
// event with its bundle attached. A failed send waits 120, 300, 600, 1800 and then 3600 seconds
// before it is due again.
//
// Failure rule: only consent, the bundle and the queue file can fail the call; a failed send only
// leaves its entry waiting. The whole call runs under one process-wide lock, so two reports made at
// once neither lose each other's entries nor share an id; its answer is this call's own outcome.
// A queue file that cannot be read as a queue is moved aside (never overwritten; the call fails
// when it cannot be moved), and the bundles of entries that leave the queue, delivered or dropped,
// are deleted with them.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "issues/issue_event.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brx {

struct AppConfig;

inline constexpr std::string_view kSupportReportQueueFileName = "support-report-queue.json";
inline constexpr std::string_view kSupportBundlesDirName = "bundles";
inline constexpr std::size_t kSupportReportQueueLimit = 16;
inline constexpr std::size_t kSupportReportRecentEvents = 12;
inline constexpr std::string_view kSupportReportConsentText
    = "Issue reporting is disabled. Enable it in Diagnostics to send a support report.";
inline constexpr std::string_view kSupportReportSentText = "Support report sent.";
inline constexpr std::string_view kSupportReportQueuedText = "Support report queued (will retry).";

struct SupportDiagnosticsSummary {
    std::string app_version;
    // "analysis", "control-plane", "web" to their status texts.
    std::map<std::string, std::string> services;
    std::string runtime_updates_status;
    std::string mir_beat_this_status;
    bool operator==(const SupportDiagnosticsSummary&) const = default;
};

struct SupportReportPayload {
    std::string report_id;
    std::uint64_t t_unix_seconds = 0;
    SupportDiagnosticsSummary diagnostics;
    std::vector<IssueEvent> recent_events;
    bool operator==(const SupportReportPayload&) const = default;
};

struct QueuedSupportReport {
    SupportReportPayload payload;
    std::optional<std::string> bundle_path;
    std::uint32_t attempts = 0;
    std::uint64_t next_attempt_unix_seconds = 0;
    bool operator==(const QueuedSupportReport&) const = default;
};

struct SupportReportResult {
    bool queued = false;
    bool sent = true;
    std::string report_id;
    std::string message;
    Json to_json() const;
};

Json to_json(const SupportDiagnosticsSummary& summary);
Json to_json(const SupportReportPayload& payload);
Json to_json(const QueuedSupportReport& entry);
Result<SupportDiagnosticsSummary> support_diagnostics_summary_from_json(const Json& value);
Result<SupportReportPayload> support_report_payload_from_json(const Json& value);
Result<QueuedSupportReport> queued_support_report_from_json(const Json& value);

std::filesystem::path support_report_queue_path(const std::filesystem::path& data_dir);
std::filesystem::path support_bundles_dir(const std::filesystem::path& data_dir);

// The entries in file order; an empty list when the file is missing. A file that is there but
// cannot be read as a queue (damaged, over its 32 MiB bound, not a regular file, refused by the
// system) is renamed to "support-report-queue.json.damaged-<seconds>" (a free name) so its reports
// can still be recovered by hand, then reads as empty; when that rename fails it reads as empty
// too, and enqueue_and_try_send fails rather than save over it.
std::vector<QueuedSupportReport> load_queue(const std::filesystem::path& data_dir);
// Replaces the queue file through a flushed temporary sibling and a rename.
Status save_queue(
    const std::filesystem::path& data_dir, const std::vector<QueuedSupportReport>& entries);

// The wait before the next attempt after `attempts` failures (1: 120 s ... 5 and more: 3600 s).
std::uint64_t support_report_retry_delay_seconds(std::uint32_t attempts);

// What a support report is made of, taken from a freshly collected diagnostics report: its summary
// and the builder of its bundle. The builder answers the zip bytes (empty: the report has no
// bundle) or its error text, which fails the call unchanged.
struct SupportReportSource {
    SupportDiagnosticsSummary summary;
    std::function<Result<std::string>(const std::filesystem::path& logs_dir)> build_bundle;
};

struct SupportReportOptions {
    // The wall clock in whole seconds since the epoch; tests step it along the retry ladder.
    std::function<std::uint64_t()> now;
    // The limit of one send request.
    std::chrono::milliseconds send_timeout { std::chrono::seconds(30) };
};

Result<SupportReportResult> enqueue_and_try_send(const AppConfig& config,
    const SupportReportSource& source, const SupportReportOptions& options = {});

} // namespace brx
