// Issue events: one record per failure the shell notices (a failed command, a panic, a service that
// exited, a failed start-up or update, a manual support report). New events are made only through
// the scrubbing constructor, which passes every text through scrub_and_truncate_text; the JSON
// reader takes stored events as they are. The same JSON form serves the local event store, the
// support-report queue and, reshaped, the Sentry envelope.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "issues/desktop_kpis.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brx {

struct AppConfig;

enum class IssueSeverity { Debug, Info, Warning, Error, Fatal };

// "debug" ... "fatal": the JSON text and Sentry's level.
std::string_view severity_json_text(IssueSeverity severity);
// "Debug" ... "Fatal": the name used in human-readable texts.
std::string_view severity_display_name(IssueSeverity severity);

struct IssueEventKind {
    struct StartupFailure {
        std::string stage;
        std::optional<std::string> code;
        bool operator==(const StartupFailure&) const = default;
    };
    struct ServiceFailure {
        std::string service;
        std::optional<std::int32_t> exit_code;
        bool was_busy = false;
        bool operator==(const ServiceFailure&) const = default;
    };
    struct UpdateFailure {
        std::string component;
        std::optional<std::string> code;
        bool operator==(const UpdateFailure&) const = default;
    };
    struct Crash {
        std::string component;
        std::optional<std::string> code;
        bool operator==(const Crash&) const = default;
    };
    struct ManualSupportReport {
        std::string report_id;
        bool operator==(const ManualSupportReport&) const = default;
    };
    using Variant
        = std::variant<StartupFailure, ServiceFailure, UpdateFailure, Crash, ManualSupportReport>;

    Variant value;

    IssueEventKind() = default;
    template <class T>
    requires std::is_constructible_v<Variant, T&&> IssueEventKind(
        T&& v) // NOLINT: a kind converts from each of its variants
        : value(std::forward<T>(v))
    {
    }
    bool operator==(const IssueEventKind&) const = default;
};

// "startup_failure", "service_failure", "update_failure", "crash", "manual_support_report".
std::string_view event_kind_label(const IssueEventKind& kind);

struct RuntimeMetadata {
    std::string shell_version;
    std::optional<std::string> payload_version;
    std::string platform;
    std::string arch;
    std::map<std::string, bool> backend_available;
    bool operator==(const RuntimeMetadata&) const = default;
};

struct IssueBreadcrumb {
    std::uint64_t t_unix_seconds = 0;
    std::string message;
    bool operator==(const IssueBreadcrumb&) const = default;
};

inline constexpr std::size_t kMaxMessageChars = 2000;
inline constexpr std::size_t kMaxDetailChars = 8000;
inline constexpr std::size_t kMaxTagValueChars = 120;
inline constexpr std::size_t kMaxKindFieldChars = 120;
inline constexpr std::size_t kMaxBreadcrumbChars = 240;
inline constexpr std::size_t kMaxBreadcrumbs = 24;

struct IssueEvent {
    std::uint64_t t_unix_seconds = 0;
    IssueSeverity severity = IssueSeverity::Error;
    IssueEventKind kind;
    std::string message;
    std::optional<std::string> detail;
    std::map<std::string, std::string> tags;
    RuntimeMetadata runtime;
    std::vector<IssueBreadcrumb> breadcrumbs;
    std::optional<DesktopKpis> kpis;

    // A record as stored; used by the reader. New events use the scrubbing constructor.
    IssueEvent() = default;
    // Scrubs and cuts every text: message 2000 characters, detail 8000, tag values and the kind's
    // texts 120, breadcrumb messages 240 (keeping the last 24 breadcrumbs). Tag keys, the time,
    // the runtime metadata and the KPI record are kept as given.
    IssueEvent(std::uint64_t t_unix_seconds, IssueSeverity severity, IssueEventKind kind,
        std::string message, std::optional<std::string> detail,
        std::map<std::string, std::string> tags, RuntimeMetadata runtime,
        std::vector<IssueBreadcrumb> breadcrumbs, std::optional<DesktopKpis> kpis);

    bool operator==(const IssueEvent&) const = default;
};

Json to_json(const IssueSeverity& severity);
Json to_json(const IssueEventKind& kind);
Json to_json(const RuntimeMetadata& runtime);
Json to_json(const IssueBreadcrumb& breadcrumb);
Json to_json(const IssueEvent& event);

Result<IssueSeverity> issue_severity_from_json(const Json& value);
Result<IssueEventKind> issue_event_kind_from_json(const Json& value);
Result<RuntimeMetadata> runtime_metadata_from_json(const Json& value);
Result<IssueBreadcrumb> issue_breadcrumb_from_json(const Json& value);
Result<IssueEvent> issue_event_from_json(const Json& value);

// One event as compact JSON (the event store's line, without the line feed).
std::string issue_event_to_compact_json(const IssueEvent& event);
// Reads one event from JSON text. A key twice in one record rejects the text; inside the two
// maps ("tags", "backend_available") a repeated key keeps its last value.
Result<IssueEvent> parse_issue_event(std::string_view text);
// The JSON text parsed under the same rules, not yet read as an event, for readers that also
// look at keys beside the event's own.
Result<Json> parse_issue_event_json(std::string_view text);

// The facts about this build and its active runtime payload that every event carries.
RuntimeMetadata default_runtime_metadata(const AppConfig& config);

// An issue transport. `report` owns the event from then on and never fails towards its caller.
class IssueReporter {
public:
    virtual ~IssueReporter() = default;
    virtual void report(IssueEvent event) = 0;
    // For events raised while the process may be about to end (panics): the event is on its way,
    // or given up after a bounded wait, when this returns. By default the same as report.
    virtual void report_before_exit(IssueEvent event) { report(std::move(event)); }
};

class NoopIssueReporter final : public IssueReporter {
public:
    void report(IssueEvent) override { }
};

} // namespace brx
