/*
 * Names severities and event kinds, builds scrubbed issue events, and converts them to and from
 * JSON. New events go through the scrubbing constructor, which cleans and cuts every text field
 * and keeps only the newest breadcrumbs. Writing goes from to_json for each nested type up to
 * issue_event_to_compact_json. Reading goes the other way: parse_issue_event_json parses the text,
 * then issue_event_from_json reads it field by field, and the first error ends the read through
 * TRY_ASSIGN. The severity tables and the kind labels are shared by the writer and the reader, so
 * a label written is always a label the reader accepts.
 */
#include "issues/issue_event.h"

#include "issues/record_json.h"
#include "issues/scrubber.h"

#include <set>

namespace brx {

namespace {

    // Both tables are indexed by the enum's position (Debug is 0, Fatal is 4), so their order must
    // follow IssueSeverity's declaration order. issue_severity_from_json also scans kSeverityTexts
    // by index, and its loop bound of 5 is the table length.
    constexpr std::string_view kSeverityTexts[] = { "debug", "info", "warning", "error", "fatal" };
    constexpr std::string_view kSeverityNames[] = { "Debug", "Info", "Warning", "Error", "Fatal" };

    // An absent text stays absent; a present one is scrubbed and cut to `limit`. The text is taken
    // by value so that callers can move it in.
    std::optional<std::string> scrub_optional(std::optional<std::string> text, std::size_t limit)
    {
        if (!text)
            return std::nullopt;
        return scrub_and_truncate_text(*text, limit);
    }

    // Joins several lambdas into one visitor for std::visit. The deduction guide below lets a
    // braced list of lambdas deduce the template arguments.
    template <class... Fs> struct Overloaded : Fs... {
        using Fs::operator()...;
    };
    template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

    // Reads the object under `key` as a string-to-string map. A single non-string value fails the
    // whole read, with a message that names the entry and the map.
    Result<std::map<std::string, std::string>> read_text_map(const Json& obj, std::string_view key)
    {
        TRY_ASSIGN(const Json* map, json_field::object(obj, key));
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : map->items()) {
            if (!v.is_string())
                return fail("invalid type for `" + k + "` in `" + std::string(key)
                    + "`: expected a string");
            out[k] = v.get<std::string>();
        }
        return out;
    }

    // The boolean counterpart of read_text_map, used for "backend_available". A value of any other
    // type fails the read.
    Result<std::map<std::string, bool>> read_flag_map(const Json& obj, std::string_view key)
    {
        TRY_ASSIGN(const Json* map, json_field::object(obj, key));
        std::map<std::string, bool> out;
        for (const auto& [k, v] : map->items()) {
            if (!v.is_boolean())
                return fail("invalid type for `" + k + "` in `" + std::string(key)
                    + "`: expected a boolean");
            out[k] = v.get<bool>();
        }
        return out;
    }

} // namespace

std::string_view severity_json_text(IssueSeverity severity)
{
    return kSeverityTexts[static_cast<int>(severity)];
}

std::string_view severity_display_name(IssueSeverity severity)
{
    return kSeverityNames[static_cast<int>(severity)];
}

// These labels are the "type" texts that to_json writes and that issue_event_kind_from_json
// matches, so a change here must be made in both places.
std::string_view event_kind_label(const IssueEventKind& kind)
{
    return std::visit(
        Overloaded {
            [](const IssueEventKind::StartupFailure&) {
                return std::string_view("startup_failure");
            },
            [](const IssueEventKind::ServiceFailure&) {
                return std::string_view("service_failure");
            },
            [](const IssueEventKind::UpdateFailure&) { return std::string_view("update_failure"); },
            [](const IssueEventKind::Crash&) { return std::string_view("crash"); },
            [](const IssueEventKind::ManualSupportReport&) {
                return std::string_view("manual_support_report");
            },
        },
        kind.value);
}

// Only this constructor scrubs. The message is cut to 2000 characters and the detail, when
// present, to 8000; the other fields are cleaned in the body.
IssueEvent::IssueEvent(std::uint64_t t, IssueSeverity sev, IssueEventKind k, std::string msg,
    std::optional<std::string> det, std::map<std::string, std::string> tag_map, RuntimeMetadata rt,
    std::vector<IssueBreadcrumb> crumbs, std::optional<DesktopKpis> kpi)
    : t_unix_seconds(t)
    , severity(sev)
    , kind(std::move(k))
    , message(scrub_and_truncate_text(msg, kMaxMessageChars))
    , detail(scrub_optional(std::move(det), kMaxDetailChars))
    , tags(std::move(tag_map))
    , runtime(std::move(rt))
    , breadcrumbs(std::move(crumbs))
    , kpis(std::move(kpi))
{
    for (auto& [key, value] : tags)
        value = scrub_and_truncate_text(value, kMaxTagValueChars);
    // Erasing from the front keeps the newest breadcrumbs. With 30 breadcrumbs, the first 6 go and
    // the last 24 stay. Trimming comes before scrubbing, so the dropped breadcrumbs are never
    // scrubbed.
    if (breadcrumbs.size() > kMaxBreadcrumbs)
        breadcrumbs.erase(
            breadcrumbs.begin(), breadcrumbs.end() - static_cast<std::ptrdiff_t>(kMaxBreadcrumbs));
    for (auto& crumb : breadcrumbs)
        crumb.message = scrub_and_truncate_text(crumb.message, kMaxBreadcrumbChars);
    // The kind's own texts are cleaned in place. ServiceFailure's exit_code and was_busy are not
    // texts and stay as given.
    std::visit(Overloaded {
                   [](IssueEventKind::StartupFailure& v) {
                       v.stage = scrub_and_truncate_text(v.stage, kMaxKindFieldChars);
                       v.code = scrub_optional(std::move(v.code), kMaxKindFieldChars);
                   },
                   [](IssueEventKind::ServiceFailure& v) {
                       v.service = scrub_and_truncate_text(v.service, kMaxKindFieldChars);
                   },
                   [](IssueEventKind::UpdateFailure& v) {
                       v.component = scrub_and_truncate_text(v.component, kMaxKindFieldChars);
                       v.code = scrub_optional(std::move(v.code), kMaxKindFieldChars);
                   },
                   [](IssueEventKind::Crash& v) {
                       v.component = scrub_and_truncate_text(v.component, kMaxKindFieldChars);
                       v.code = scrub_optional(std::move(v.code), kMaxKindFieldChars);
                   },
                   [](IssueEventKind::ManualSupportReport& v) {
                       v.report_id = scrub_and_truncate_text(v.report_id, kMaxKindFieldChars);
                   },
               },
        kind.value);
}

Json to_json(const IssueSeverity& severity)
{
    return Json(std::string(severity_json_text(severity)));
}

Json to_json(const IssueEventKind& kind)
{
    // "type" comes first, then the variant's fields. Absent optional fields are written as null
    // through json_or_null rather than left out, so every key the reader lists is present.
    Json j = Json::object();
    j["type"] = std::string(event_kind_label(kind));
    std::visit(
        Overloaded {
            [&](const IssueEventKind::StartupFailure& v) {
                j["stage"] = v.stage;
                j["code"] = json_or_null(v.code);
            },
            [&](const IssueEventKind::ServiceFailure& v) {
                j["service"] = v.service;
                j["exit_code"] = json_or_null(v.exit_code);
                j["was_busy"] = v.was_busy;
            },
            [&](const IssueEventKind::UpdateFailure& v) {
                j["component"] = v.component;
                j["code"] = json_or_null(v.code);
            },
            [&](const IssueEventKind::Crash& v) {
                j["component"] = v.component;
                j["code"] = json_or_null(v.code);
            },
            [&](const IssueEventKind::ManualSupportReport& v) { j["report_id"] = v.report_id; },
        },
        kind.value);
    return j;
}

Json to_json(const RuntimeMetadata& runtime)
{
    Json j = Json::object();
    j["shell_version"] = runtime.shell_version;
    j["payload_version"] = json_or_null(runtime.payload_version);
    j["platform"] = runtime.platform;
    j["arch"] = runtime.arch;
    Json backends = Json::object();
    for (const auto& [name, available] : runtime.backend_available)
        backends[name] = available;
    j["backend_available"] = std::move(backends);
    return j;
}

Json to_json(const IssueBreadcrumb& breadcrumb)
{
    Json j = Json::object();
    j["t_unix_seconds"] = breadcrumb.t_unix_seconds;
    j["message"] = breadcrumb.message;
    return j;
}

// Every key is always written except "kpis", which is left out when the event has none. The reader
// treats a missing or null "kpis" the same way.
Json to_json(const IssueEvent& event)
{
    Json j = Json::object();
    j["t_unix_seconds"] = event.t_unix_seconds;
    j["severity"] = to_json(event.severity);
    j["kind"] = to_json(event.kind);
    j["message"] = event.message;
    j["detail"] = json_or_null(event.detail);
    Json tags = Json::object();
    for (const auto& [key, value] : event.tags)
        tags[key] = value;
    j["tags"] = std::move(tags);
    j["runtime"] = to_json(event.runtime);
    Json crumbs = Json::array();
    for (const auto& crumb : event.breadcrumbs)
        crumbs.push_back(to_json(crumb));
    j["breadcrumbs"] = std::move(crumbs);
    if (event.kpis)
        j["kpis"] = to_json(*event.kpis);
    return j;
}

Result<IssueSeverity> issue_severity_from_json(const Json& value)
{
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The matching index becomes the enum value, so "warning" at index 2 reads as
        // IssueSeverity::Warning.
        for (int i = 0; i < 5; ++i) {
            if (text == kSeverityTexts[i])
                return static_cast<IssueSeverity>(i);
        }
        return fail("unknown variant `" + text
            + "`, expected one of `debug`, `info`, `warning`, `error`, `fatal`");
    }
    return fail("invalid type: expected a severity string");
}

// Two forms are accepted, an object with a "type" key or an array. For example,
// ["crash","shell",null] gives the type "crash" and the rest ["shell",null]. record_as_object then
// receives the field names in their positional order.
Result<IssueEventKind> issue_event_kind_from_json(const Json& value)
{
    // A kind given as an array holds its type first and then the variant's fields in order.
    Json object;
    std::string type;
    if (value.is_array()) {
        if (value.empty() || !value[0].is_string())
            return fail("missing field `type`");
        type = value[0].get<std::string>();
        Json rest = Json::array();
        for (std::size_t i = 1; i < value.size(); ++i)
            rest.push_back(value[i]);
        object = std::move(rest);
    } else if (value.is_object()) {
        TRY_ASSIGN(type, json_field::string(value, "type"));
        // The object form is passed on whole, "type" key included, to the variant's reader.
        object = value;
    } else {
        // Anything other than an array or an object, such as a bare string, is rejected here.
        return fail("invalid type: expected an issue event kind");
    }

    if (type == "startup_failure") {
        TRY_ASSIGN(const Json j,
            issues_detail::record_as_object(
                object, { "stage", "code" }, "variant startup_failure"));
        IssueEventKind::StartupFailure v;
        TRY_ASSIGN(v.stage, json_field::string(j, "stage"));
        TRY_ASSIGN(v.code, json_field::optional_string(j, "code"));
        return IssueEventKind(std::move(v));
    }
    if (type == "service_failure") {
        TRY_ASSIGN(const Json j,
            issues_detail::record_as_object(
                object, { "service", "exit_code", "was_busy" }, "variant service_failure"));
        IssueEventKind::ServiceFailure v;
        TRY_ASSIGN(v.service, json_field::string(j, "service"));
        TRY_ASSIGN(v.exit_code, json_field::optional_integer<std::int32_t>(j, "exit_code"));
        TRY_ASSIGN(v.was_busy, json_field::boolean(j, "was_busy"));
        return IssueEventKind(std::move(v));
    }
    // update_failure and crash share the same fields, so both are read by one branch. The type
    // only decides which alternative is built.
    if (type == "update_failure" || type == "crash") {
        TRY_ASSIGN(const Json j,
            issues_detail::record_as_object(object, { "component", "code" }, "variant " + type));
        std::string component;
        std::optional<std::string> code;
        TRY_ASSIGN(component, json_field::string(j, "component"));
        TRY_ASSIGN(code, json_field::optional_string(j, "code"));
        if (type == "crash")
            return IssueEventKind(IssueEventKind::Crash { std::move(component), std::move(code) });
        return IssueEventKind(
            IssueEventKind::UpdateFailure { std::move(component), std::move(code) });
    }
    if (type == "manual_support_report") {
        TRY_ASSIGN(const Json j,
            issues_detail::record_as_object(
                object, { "report_id" }, "variant manual_support_report"));
        IssueEventKind::ManualSupportReport v;
        TRY_ASSIGN(v.report_id, json_field::string(j, "report_id"));
        return IssueEventKind(std::move(v));
    }
    // Any other type text fails, and the message lists the five accepted labels.
    return fail("unknown variant `" + type
        + "`, expected one of `startup_failure`, `service_failure`, `update_failure`, `crash`, "
          "`manual_support_report`");
}

Result<RuntimeMetadata> runtime_metadata_from_json(const Json& value)
{
    TRY_ASSIGN(const Json j,
        issues_detail::record_as_object(value,
            { "shell_version", "payload_version", "platform", "arch", "backend_available" },
            "struct RuntimeMetadata"));
    RuntimeMetadata r;
    TRY_ASSIGN(r.shell_version, json_field::string(j, "shell_version"));
    TRY_ASSIGN(r.payload_version, json_field::optional_string(j, "payload_version"));
    TRY_ASSIGN(r.platform, json_field::string(j, "platform"));
    TRY_ASSIGN(r.arch, json_field::string(j, "arch"));
    TRY_ASSIGN(r.backend_available, read_flag_map(j, "backend_available"));
    return r;
}

Result<IssueBreadcrumb> issue_breadcrumb_from_json(const Json& value)
{
    TRY_ASSIGN(const Json j,
        issues_detail::record_as_object(
            value, { "t_unix_seconds", "message" }, "struct IssueBreadcrumb"));
    IssueBreadcrumb b;
    TRY_ASSIGN(b.t_unix_seconds, json_field::uint64(j, "t_unix_seconds"));
    TRY_ASSIGN(b.message, json_field::string(j, "message"));
    return b;
}

Result<IssueEvent> issue_event_from_json(const Json& value)
{
    // The key list names every field a stored event may carry and labels errors as "struct
    // IssueEvent".
    TRY_ASSIGN(const Json j,
        issues_detail::record_as_object(value,
            { "t_unix_seconds", "severity", "kind", "message", "detail", "tags", "runtime",
                "breadcrumbs", "kpis" },
            "struct IssueEvent"));
    // The default constructor does no scrubbing or cutting, so a stored event comes back exactly
    // as it was written.
    IssueEvent e;
    TRY_ASSIGN(e.t_unix_seconds, json_field::uint64(j, "t_unix_seconds"));
    // Severity, kind and runtime are read by their own readers rather than by json_field. Their
    // presence is checked first, so a missing key gives a "missing field" error before any value
    // is looked up.
    if (!j.contains("severity"))
        return fail("missing field `severity`");
    TRY_ASSIGN(e.severity, issue_severity_from_json(j["severity"]));
    if (!j.contains("kind"))
        return fail("missing field `kind`");
    TRY_ASSIGN(e.kind, issue_event_kind_from_json(j["kind"]));
    TRY_ASSIGN(e.message, json_field::string(j, "message"));
    TRY_ASSIGN(e.detail, json_field::optional_string(j, "detail"));
    TRY_ASSIGN(e.tags, read_text_map(j, "tags"));
    if (!j.contains("runtime"))
        return fail("missing field `runtime`");
    TRY_ASSIGN(e.runtime, runtime_metadata_from_json(j["runtime"]));
    TRY_ASSIGN(const Json* crumbs, json_field::array(j, "breadcrumbs"));
    // The first breadcrumb that does not read fails the whole event; a partial list is never kept.
    for (const Json& crumb : *crumbs) {
        TRY_ASSIGN(IssueBreadcrumb b, issue_breadcrumb_from_json(crumb));
        e.breadcrumbs.push_back(std::move(b));
    }
    // A missing or null "kpis" leaves the field empty, which matches the writer leaving the key
    // out.
    if (j.contains("kpis") && !j["kpis"].is_null()) {
        TRY_ASSIGN(DesktopKpis k, desktop_kpis_from_json(j["kpis"]));
        e.kpis = std::move(k);
    }
    return e;
}

// This is the event store's line format: one compact JSON object, with no line feed added.
std::string issue_event_to_compact_json(const IssueEvent& event)
{
    return to_json_compact(to_json(event));
}

Result<Json> parse_issue_event_json(std::string_view text)
{
    // Strict, except that the two free-form maps may repeat a key (the last value stays).
    static constexpr std::string_view kMapKeys[] = { "tags", "backend_available" };
    // kMapKeys is static so that the list it passes outlives this call.
    return parse_json(text, kMapKeys);
}

// A failure from either step, parsing or reading, is returned unchanged to the caller.
Result<IssueEvent> parse_issue_event(std::string_view text)
{
    TRY_ASSIGN(const Json value, parse_issue_event_json(text));
    return issue_event_from_json(value);
}

} // namespace brx
