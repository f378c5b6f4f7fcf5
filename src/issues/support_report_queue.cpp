#include "issues/support_report_queue.h"

#include "config/app_config.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/http_client.h"
#include "core/os_error.h"
#include "core/sha256.h"
#include "core/text.h"
#include "issues/event_store.h"
#include "issues/kpi_stats.h"
#include "issues/record_json.h"
#include "issues/scrubber.h"
#include "issues/sentry.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace brx {

namespace {

    namespace fs = std::filesystem;

    // At most kSupportReportQueueLimit entries of scrubbed, truncated texts (bundles lie beside):
    // with every text at its limit and of characters JSON writes in six bytes, a full queue comes
    // to about 21 MB, so the bound leaves room above that.
    constexpr std::uint64_t kSupportReportQueueMaxBytes = 32 << 20;
    using issues_detail::record_as_object;

    constexpr std::string_view kSummaryWhat = "struct SupportDiagnosticsSummary";
    constexpr std::string_view kPayloadWhat = "struct SupportReportPayload";
    constexpr std::string_view kEntryWhat = "struct QueuedSupportReport";

    // Serialises every support report of this process: the queue file, the bundles directory and
    // the ids handed out.
    std::mutex& queue_lock()
    {
        static std::mutex lock;
        return lock;
    }

    // Ids this process has handed out (guarded by queue_lock); two reports made in one second get
    // different ids.
    std::set<std::string>& issued_ids()
    {
        static std::set<std::string> ids;
        return ids;
    }

    std::string report_id_for(std::uint64_t t_unix_seconds, std::size_t salt)
    {
        std::string text = std::to_string(t_unix_seconds) + ":" + std::to_string(::getpid()) + ":"
            + std::string(platform::kShellVersion);
        if (salt > 0)
            text += ":" + std::to_string(salt);
        return "rep_" + sha256_hex(text).substr(0, 12);
    }

    // The plain id of the report's second, or, when that id is already taken here (issued before,
    // queued, or owning a bundle), the first free salted one.
    std::string new_report_id(std::uint64_t t_unix_seconds,
        const std::vector<QueuedSupportReport>& queue, const fs::path& bundles)
    {
        auto taken = [&](const std::string& id) {
            if (issued_ids().count(id))
                return true;
            for (const auto& entry : queue) {
                if (entry.payload.report_id == id)
                    return true;
            }
            return path_exists_no_follow(bundles / (id + ".zip"));
        };
        for (std::size_t salt = 0;; ++salt) {
            std::string id = report_id_for(t_unix_seconds, salt);
            if (!taken(id)) {
                if (issued_ids().size() >= 4096)
                    issued_ids().clear();
                issued_ids().insert(id);
                return id;
            }
        }
    }

    // The bundle file an entry names, when it is one this module could have written: a ".zip"
    // directly inside the bundles directory. A queue file edited to point anywhere else is never
    // read or deleted through.
    std::optional<fs::path> owned_bundle_path(
        const QueuedSupportReport& entry, const fs::path& bundles)
    {
        if (!entry.bundle_path)
            return std::nullopt;
        const fs::path path(*entry.bundle_path);
        const std::string name = path.filename().string();
        if (path.parent_path() != bundles || name.size() <= 4 || !name.ends_with(".zip")
            || name.find('/') != std::string::npos)
            return std::nullopt;
        return path;
    }

    void delete_bundle(const QueuedSupportReport& entry, const fs::path& bundles)
    {
        if (auto path = owned_bundle_path(entry, bundles))
            ::unlink(path->c_str()); // never follows a link; errors change nothing
    }

    // A bundle is read only as the regular file the queue wrote: a link is not followed, and a
    // FIFO or device in its place is refused without waiting on it.
    Result<std::string> read_bundle(const fs::path& path)
    {
        auto opened = open_regular_file_for_reading(path, FinalLink::Refuse);
        if (!opened) {
            if (opened.error().kind == OpenRegularFailure::NotRegular)
                return fail("Not a regular file: " + path_text(path));
            return fail(os_error_text(opened.error().errnum));
        }
        std::string bytes;
        Status read
            = read_blocks(opened->fd.get(), 64 * 1024, [&](std::string_view block) -> Status {
                  if (bytes.size() + block.size() > kMaxEnvelopeAttachmentBytes)
                      return fail(std::string("support_bundle_too_large"));
                  bytes.append(block);
                  return ok();
              });
        if (!read)
            return fail(read.error());
        return bytes;
    }

    void write_stderr(const std::string& line)
    {
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    // One due entry: true when the endpoint answered 2xx.
    bool send_entry(const AppConfig& config, const QueuedSupportReport& entry,
        const fs::path& bundles, const SupportReportOptions& options)
    {
        const SupportReportPayload& payload = entry.payload;
        auto reporter = SentryIssueReporter::from_env();
        if (!reporter) {
            write_stderr("[issue-reporting:support-report] queued " + payload.report_id
                + " because " + sentry_config_health(true).message + "\n");
            return false;
        }

        std::vector<IssueBreadcrumb> crumbs;
        for (auto it = payload.recent_events.rbegin();
             it != payload.recent_events.rend() && crumbs.size() < kSupportReportRecentEvents; ++it)
            crumbs.push_back({ it->t_unix_seconds,
                std::string(severity_display_name(it->severity)) + ": " + it->message });

        std::string detail = to_json_compact(to_json(payload));
        if (detail.empty())
            detail = "{}";
        IssueEvent event(payload.t_unix_seconds, IssueSeverity::Info,
            IssueEventKind::ManualSupportReport { payload.report_id }, "Manual support report",
            scrub_and_truncate_text(detail, kMaxDetailChars),
            { { "report_id", payload.report_id } }, default_runtime_metadata(config),
            std::move(crumbs), kpi_stats::snapshot_best_effort(config));

        std::string bundle_bytes;
        std::optional<EnvelopeAttachment> attachment;
        if (entry.bundle_path) {
            auto path = owned_bundle_path(entry, bundles);
            if (!path)
                return false;
            auto bytes = read_bundle(*path);
            if (!bytes)
                return false;
            bundle_bytes = std::move(*bytes);
            attachment
                = EnvelopeAttachment { "brivanta-diagnostics.zip", "application/zip", bundle_bytes };
        }
        auto envelope = reporter->build_event_envelope_with_optional_attachment(
            event, attachment ? &*attachment : nullptr);
        if (!envelope)
            return false;

        HttpClientOptions http;
        http.connect_timeout = options.send_timeout;
        http.total_timeout = options.send_timeout;
        return deliver_envelope(reporter->envelope_url(), envelope->second, http).has_value();
    }

    // The status texts may quote a failing service's own output; the queue file keeps them only
    // scrubbed, like every other text a report holds.
    SupportDiagnosticsSummary scrubbed_summary(const SupportDiagnosticsSummary& summary)
    {
        auto scrub = [](const std::string& text) {
            return scrub_and_truncate_text(text, kMaxMessageChars);
        };
        SupportDiagnosticsSummary out;
        out.app_version = scrub(summary.app_version);
        for (const auto& [name, status] : summary.services)
            out.services[name] = scrub(status);
        out.runtime_updates_status = scrub(summary.runtime_updates_status);
        out.mir_beat_this_status = scrub(summary.mir_beat_this_status);
        return out;
    }

    fs::path free_damaged_name(const fs::path& path)
    {
        const std::string base = path.string() + ".damaged-" + std::to_string(unix_seconds_now());
        fs::path candidate(base);
        for (int n = 1; path_exists_no_follow(candidate); ++n)
            candidate = fs::path(base + "-" + std::to_string(n));
        return candidate;
    }

} // namespace

Json SupportReportResult::to_json() const
{
    Json j = Json::object();
    j["queued"] = queued;
    j["sent"] = sent;
    j["report_id"] = report_id;
    j["message"] = message;
    return j;
}

Json to_json(const SupportDiagnosticsSummary& summary)
{
    Json services = Json::object();
    for (const auto& [name, status] : summary.services)
        services[name] = status;
    Json j = Json::object();
    j["app_version"] = summary.app_version;
    j["services"] = std::move(services);
    j["runtime_updates_status"] = summary.runtime_updates_status;
    j["mir_beat_this_status"] = summary.mir_beat_this_status;
    return j;
}

Json to_json(const SupportReportPayload& payload)
{
    Json events = Json::array();
    for (const auto& event : payload.recent_events)
        events.push_back(to_json(event));
    Json j = Json::object();
    j["report_id"] = payload.report_id;
    j["t_unix_seconds"] = payload.t_unix_seconds;
    j["diagnostics"] = to_json(payload.diagnostics);
    j["recent_events"] = std::move(events);
    return j;
}

Json to_json(const QueuedSupportReport& entry)
{
    Json j = Json::object();
    j["payload"] = to_json(entry.payload);
    j["bundle_path"] = json_or_null(entry.bundle_path);
    j["attempts"] = entry.attempts;
    j["next_attempt_unix_seconds"] = entry.next_attempt_unix_seconds;
    return j;
}

Result<SupportDiagnosticsSummary> support_diagnostics_summary_from_json(const Json& value)
{
    TRY_ASSIGN(Json obj,
        record_as_object(value,
            { "app_version", "services", "runtime_updates_status", "mir_beat_this_status" },
            kSummaryWhat));
    SupportDiagnosticsSummary summary;
    TRY_ASSIGN(summary.app_version, json_field::string(obj, "app_version"));
    TRY_ASSIGN(const Json* services, json_field::object(obj, "services"));
    for (const auto& [name, status] : services->items()) {
        if (!status.is_string())
            return fail("invalid type for `services`: expected a map of strings");
        summary.services[name] = status.get<std::string>();
    }
    TRY_ASSIGN(summary.runtime_updates_status, json_field::string(obj, "runtime_updates_status"));
    TRY_ASSIGN(summary.mir_beat_this_status, json_field::string(obj, "mir_beat_this_status"));
    return summary;
}

Result<SupportReportPayload> support_report_payload_from_json(const Json& value)
{
    TRY_ASSIGN(Json obj,
        record_as_object(
            value, { "report_id", "t_unix_seconds", "diagnostics", "recent_events" }, kPayloadWhat));
    SupportReportPayload payload;
    TRY_ASSIGN(payload.report_id, json_field::string(obj, "report_id"));
    TRY_ASSIGN(payload.t_unix_seconds, json_field::uint64(obj, "t_unix_seconds"));
    auto diagnostics = obj.find("diagnostics");
    if (diagnostics == obj.end())
        return fail(std::string("missing field `diagnostics`"));
    TRY_ASSIGN(payload.diagnostics, support_diagnostics_summary_from_json(*diagnostics));
    TRY_ASSIGN(const Json* events, json_field::array(obj, "recent_events"));
    for (const auto& item : *events) {
        TRY_ASSIGN(IssueEvent event, issue_event_from_json(item));
        payload.recent_events.push_back(std::move(event));
    }
    return payload;
}

Result<QueuedSupportReport> queued_support_report_from_json(const Json& value)
{
    TRY_ASSIGN(Json obj,
        record_as_object(value,
            { "payload", "bundle_path", "attempts", "next_attempt_unix_seconds" }, kEntryWhat));
    QueuedSupportReport entry;
    auto payload_it = obj.find("payload");
    if (payload_it == obj.end())
        return fail(std::string("missing field `payload`"));
    TRY_ASSIGN(entry.payload, support_report_payload_from_json(*payload_it));
    TRY_ASSIGN(entry.bundle_path, json_field::optional_string(obj, "bundle_path"));
    TRY_ASSIGN(entry.attempts, json_field::integer<std::uint32_t>(obj, "attempts"));
    TRY_ASSIGN(entry.next_attempt_unix_seconds, json_field::uint64(obj, "next_attempt_unix_seconds"));
    return entry;
}

fs::path support_report_queue_path(const fs::path& data_dir)
{
    return data_dir / kIssueReportingDirName / kSupportReportQueueFileName;
}

fs::path support_bundles_dir(const fs::path& data_dir)
{
    return data_dir / kIssueReportingDirName / kSupportBundlesDirName;
}

namespace {

    // The queue as it stands, for a caller that is about to replace it. A file that cannot be read
    // as a queue (damaged, over its bound, not a regular file, refused by the system) is moved
    // aside, never left for the next save to overwrite: its reports, and the bundles they name,
    // stay for recovery by hand. Only a missing file is an empty queue as it is. When the move
    // fails, the answer is the error, so the caller saves nothing over the file.
    Result<std::vector<QueuedSupportReport>> load_queue_for_update(const fs::path& data_dir)
    {
        const fs::path path = support_report_queue_path(data_dir);
        auto parse = [&]() -> Result<std::vector<QueuedSupportReport>> {
            TRY_ASSIGN(std::string bytes, read_file(path, kSupportReportQueueMaxBytes));
            if (!is_valid_utf8(bytes))
                return fail(std::string("stream did not contain valid UTF-8"));
            TRY_ASSIGN(Json value, parse_json(bytes));
            if (!value.is_array())
                return fail(std::string("invalid type: expected a sequence"));
            std::vector<QueuedSupportReport> entries;
            for (const auto& item : value) {
                TRY_ASSIGN(QueuedSupportReport entry, queued_support_report_from_json(item));
                entries.push_back(std::move(entry));
            }
            return entries;
        };
        auto entries = parse();
        if (entries)
            return std::move(*entries);
        // Nothing there (a link to nothing counts as something: it is moved aside like the rest).
        if (!path_exists_no_follow(path))
            return std::vector<QueuedSupportReport> {};
        // A torn, edited or unreadable file still holds reports somebody may want: keep it under
        // a name of its own.
        const fs::path aside = free_damaged_name(path);
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            if (errno == ENOENT) // gone meanwhile: nothing left to lose
                return std::vector<QueuedSupportReport> {};
            const std::string cause = last_os_error_text();
            write_stderr("[issue-reporting:support-report] could not set aside an unreadable "
                         "queue file "
                + path_text(path) + ": " + cause + "\n");
            return fail("Could not set aside the unreadable support-report queue " + path_text(path)
                + ": " + cause);
        }
        write_stderr("[issue-reporting:support-report] kept an unreadable queue file as "
            + path_text(aside) + ": " + entries.error() + "\n");
        return std::vector<QueuedSupportReport> {};
    }

} // namespace

std::vector<QueuedSupportReport> load_queue(const fs::path& data_dir)
{
    auto entries = load_queue_for_update(data_dir);
    if (!entries)
        return {};
    return std::move(*entries);
}

Status save_queue(const fs::path& data_dir, const std::vector<QueuedSupportReport>& entries)
{
    const fs::path path = support_report_queue_path(data_dir);
    TRY(create_dir_all(path.parent_path()));
    Json array = Json::array();
    for (const auto& entry : entries)
        array.push_back(to_json(entry));
    const std::string text = entries.empty() ? std::string("[]") : to_json_pretty(array);
    return write_file_atomic(path, text);
}

std::uint64_t support_report_retry_delay_seconds(std::uint32_t attempts)
{
    switch (attempts) {
    case 0:
    case 1:
        return 120;
    case 2:
        return 300;
    case 3:
        return 600;
    case 4:
        return 1800;
    default:
        return 3600;
    }
}

Result<SupportReportResult> enqueue_and_try_send(const AppConfig& config,
    const SupportReportSource& source, const SupportReportOptions& options)
{
    if (!config.issue_reporting_opt_in)
        return fail(std::string(kSupportReportConsentText));
    auto now = [&] { return options.now ? options.now() : unix_seconds_now(); };

    std::lock_guard guard(queue_lock());
    const fs::path& data_dir = config.vexmold_home;
    // The record may have been loaded long before this call got the lock (another report may have
    // held it through a whole send pass): the consent that counts is the one the settings hold now.
    if (!issue_reporting_opt_in_now(data_dir))
        return fail(std::string(kSupportReportConsentText));
    const fs::path bundles = support_bundles_dir(data_dir);

    const std::uint64_t created = now();
    // A queue that cannot be read and cannot be set aside fails the call: saving over it would
    // lose the reports it holds.
    TRY_ASSIGN(std::vector<QueuedSupportReport> queue, load_queue_for_update(data_dir));
    const std::string report_id = new_report_id(created, queue, bundles);

    SupportReportPayload payload;
    payload.report_id = report_id;
    payload.t_unix_seconds = created;
    payload.diagnostics = scrubbed_summary(source.summary);
    payload.recent_events = load_recent_events(config, kSupportReportRecentEvents);

    std::optional<std::string> bundle_path;
    if (source.build_bundle) {
        TRY_ASSIGN(std::string bytes, source.build_bundle(data_dir / "logs"));
        if (!bytes.empty()) {
            TRY(create_dir_all(bundles));
            const fs::path file = bundles / (report_id + ".zip");
            TRY(write_file_atomic(file, bytes));
            bundle_path = path_text(file);
        }
    }

    QueuedSupportReport fresh;
    fresh.payload = std::move(payload);
    fresh.bundle_path = bundle_path;
    fresh.attempts = 0;
    fresh.next_attempt_unix_seconds = created;
    queue.push_back(fresh);
    std::vector<QueuedSupportReport> dropped;
    while (queue.size() > kSupportReportQueueLimit) {
        dropped.push_back(std::move(queue.front()));
        queue.erase(queue.begin());
    }
    if (auto saved = save_queue(data_dir, queue); !saved) {
        // Nothing refers to the new bundle: it would only take up room.
        delete_bundle(fresh, bundles);
        return fail(saved.error());
    }
    for (const auto& entry : dropped)
        delete_bundle(entry, bundles);

    // The send pass over every due entry, this report's first.
    const std::uint64_t pass_time = now();
    std::vector<QueuedSupportReport> staying;
    std::vector<QueuedSupportReport> delivered;
    bool consent_withdrawn = false;
    for (auto& entry : queue) {
        // Each send may take its whole time limit, so consent is read again before every one; once
        // it is withdrawn, nothing more leaves and the entries left wait as they are.
        if (!consent_withdrawn && entry.next_attempt_unix_seconds <= pass_time)
            consent_withdrawn = !issue_reporting_opt_in_now(data_dir);
        if (consent_withdrawn || entry.next_attempt_unix_seconds > pass_time) {
            staying.push_back(std::move(entry));
            continue;
        }
        if (send_entry(config, entry, bundles, options)) {
            delivered.push_back(std::move(entry));
            continue;
        }
        if (entry.attempts < std::numeric_limits<std::uint32_t>::max())
            ++entry.attempts;
        const std::uint64_t delay = support_report_retry_delay_seconds(entry.attempts);
        entry.next_attempt_unix_seconds = pass_time > std::numeric_limits<std::uint64_t>::max() - delay
            ? std::numeric_limits<std::uint64_t>::max()
            : pass_time + delay;
        staying.push_back(std::move(entry));
    }
    TRY(save_queue(data_dir, staying));
    // Deleted only once the queue no longer names them, so a failed save leaves nothing dangling.
    for (const auto& entry : delivered)
        delete_bundle(entry, bundles);

    SupportReportResult result;
    result.report_id = report_id;
    result.queued = false;
    for (const auto& entry : staying) {
        if (entry.payload.report_id == report_id)
            result.queued = true;
    }
    result.sent = !result.queued;
    result.message
        = std::string(result.queued ? kSupportReportQueuedText : kSupportReportSentText);
    return result;
}

} // namespace brx
