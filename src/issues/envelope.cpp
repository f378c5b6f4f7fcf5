// The Sentry envelope of one issue event: compact JSON lines with their keys sorted at every
// level, an optional attachment item carried as raw bytes.
#include "core/sha256.h"
#include "issues/event_store.h"
#include "issues/scrubber.h"
#include "issues/sentry.h"

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <variant>

namespace brx {

namespace {

    // nlohmann::json keeps object keys in a std::map, so writing through it sorts them by byte.
    using SortedJson = nlohmann::json;

    SortedJson sorted(const Json& value)
    {
        switch (value.type()) {
        case Json::value_t::object: {
            SortedJson out = SortedJson::object();
            for (const auto& [key, item] : value.items())
                out[key] = sorted(item);
            return out;
        }
        case Json::value_t::array: {
            SortedJson out = SortedJson::array();
            for (const auto& item : value)
                out.push_back(sorted(item));
            return out;
        }
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_float:
            return value.get<double>();
        default:
            return nullptr;
        }
    }

    std::string event_id_text(const IssueEvent& event)
    {
        return std::to_string(event.t_unix_seconds) + ":"
            + std::string(event_kind_label(event.kind)) + ":" + event.runtime.shell_version;
    }

} // namespace

std::string compute_event_id_hex(const IssueEvent& event)
{
    return sha256_hex(event_id_text(event)).substr(0, 32);
}

std::string allocate_event_id_hex(const IssueEvent& event)
{
    // An event keeps the id it got first: the store's newest event names the id its envelope
    // carried, and a support report keeps its id on every attempt. A report is the same report
    // whatever its counters say at the attempt, so it is known by its report id; any other event
    // by its whole record, as stored. The memory keeps the last 4096 events; the store and the
    // support-report queue hold far fewer.
    static constexpr std::size_t kRemembered = 4096;
    static std::mutex lock;
    static std::map<std::string, std::string> ids;
    static std::deque<std::string> order;
    static std::map<std::string, bool> issued;
    static std::uint64_t counter = 0;

    const auto* report = std::get_if<IssueEventKind::ManualSupportReport>(&event.kind.value);
    const std::string key
        = report ? "report:" + report->report_id : "event:" + issue_event_to_compact_json(event);
    const std::string text = event_id_text(event);
    std::lock_guard guard(lock);
    if (auto known = ids.find(key); known != ids.end())
        return known->second;
    // Ids only collide within one second, so the memory of handed-out texts is dropped whenever it
    // grows large; the counter never repeats.
    if (issued.size() >= kRemembered)
        issued.clear();
    std::string id = issued.emplace(text, true).second
        ? sha256_hex(text).substr(0, 32)
        : sha256_hex(text + ":" + std::to_string(::getpid()) + ":" + std::to_string(++counter))
              .substr(0, 32);
    if (order.size() >= kRemembered) {
        ids.erase(order.front());
        order.pop_front();
    }
    order.push_back(key);
    ids.emplace(key, id);
    return id;
}

std::optional<std::string> last_event_id_hex(const AppConfig& config)
{
    auto events = load_recent_stored_events(config, 1);
    if (events.empty())
        return std::nullopt;
    // The id kept with the event is the one its envelope carried, in this process or an earlier
    // one; an event stored without one (an older store) gets the id it would be sent with now.
    if (events.back().event_id)
        return events.back().event_id;
    return allocate_event_id_hex(events.back().event);
}

void push_json_line(std::string& envelope, const Json& value)
{
    try {
        envelope.append(sorted(value).dump(-1, ' ', false, SortedJson::error_handler_t::replace));
    } catch (const std::exception&) {
        envelope.append("{}");
    }
    envelope.push_back('\n');
}

Result<std::pair<std::string, std::string>>
SentryIssueReporter::build_event_envelope_with_optional_attachment(
    const IssueEvent& event, const EnvelopeAttachment* attachment) const
{
    if (attachment && attachment->bytes.size() > kMaxEnvelopeAttachmentBytes)
        return fail("support_bundle_too_large");

    const std::string event_id = allocate_event_id_hex(event);
    const std::string_view kind_label = event_kind_label(event.kind);

    std::map<std::string, std::string> tags = m_default_tags;
    for (const auto& [key, value] : event.tags)
        tags[key] = value;
    tags["shell_version"] = event.runtime.shell_version;
    if (event.runtime.payload_version)
        tags["payload_version"] = *event.runtime.payload_version;
    tags["event_kind"] = std::string(kind_label);

    Json crumbs = Json::array();
    const std::size_t skip = event.breadcrumbs.size() > kMaxBreadcrumbs
        ? event.breadcrumbs.size() - kMaxBreadcrumbs
        : 0;
    for (std::size_t i = skip; i < event.breadcrumbs.size(); ++i) {
        const auto& crumb = event.breadcrumbs[i];
        Json item = Json::object();
        item["category"] = "desktop";
        item["message"] = scrub_and_truncate_text(crumb.message, kMaxBreadcrumbChars);
        item["timestamp"] = crumb.t_unix_seconds;
        crumbs.push_back(std::move(item));
    }

    Json extra = Json::object();
    if (event.detail)
        extra["detail"] = scrub_and_truncate_text(*event.detail, kMaxDetailChars);
    extra["t_unix_seconds"] = event.t_unix_seconds;
    if (event.kpis)
        extra["kpis"] = to_json(*event.kpis);

    Json tag_object = Json::object();
    for (const auto& [key, value] : tags)
        tag_object[key] = value;

    Json payload = Json::object();
    payload["breadcrumbs"] = Json { { "values", std::move(crumbs) } };
    payload["environment"] = json_or_null(m_environment);
    payload["event_id"] = event_id;
    payload["extra"] = std::move(extra);
    payload["level"] = std::string(severity_json_text(event.severity));
    payload["logger"] = "brivanta.desktop";
    payload["message"]
        = Json { { "formatted", scrub_and_truncate_text(event.message, kMaxMessageChars) } };
    // Sentry's platform name for events from C and C++ programs.
    payload["platform"] = "native";
    payload["release"] = "brivanta-desktop@" + event.runtime.shell_version;
    payload["tags"] = std::move(tag_object);
    payload["timestamp"] = event.t_unix_seconds;

    std::string envelope;
    const auto header_id = payload.find("event_id");
    push_json_line(envelope,
        Json { { "event_id",
            header_id != payload.end() && header_id->is_string() ? header_id->get<std::string>()
                                                                 : "" } });
    push_json_line(envelope, Json { { "type", "event" } });
    push_json_line(envelope, payload);

    if (attachment) {
        Json header = Json::object();
        header["content_type"] = attachment->content_type;
        header["filename"] = attachment->filename;
        header["length"] = attachment->bytes.size();
        header["type"] = "attachment";
        push_json_line(envelope, header);
        envelope.append(attachment->bytes);
        envelope.push_back('\n');
    }
    return std::make_pair(event_id, std::move(envelope));
}

} // namespace brx
