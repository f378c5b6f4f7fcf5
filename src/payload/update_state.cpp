/*
 * Keeps the runtime update state file at home/runtime/runtime-update-state.json: its JSON form,
 * parsing, loading and atomic saving. It also holds helpers the online updater shares: the clock,
 * step events, the ready-version check and the comparison of a manifest version with the installed
 * one. Loading never fails: an unreadable or malformed file gives a default state whose active
 * version comes from the config. Either way, the active version is then kept only if it names a
 * bootable payload directory.
 */
#include "payload/update_state.h"

#include "core/clock.h"
#include "core/fs.h"
#include "core/semver.h"
#include "core/text.h"
#include "payload/bootability.h"
#include "payload/path_rules.h"

namespace brx::payload {

namespace {

} // namespace

Json RuntimePayloadUpdateState::to_json() const
{
    Json out = Json::object();
    out["configured"] = configured;
    out["status"] = status;
    out["detail"] = json_or_null(detail);
    out["active_payload_version"] = json_or_null(active_payload_version);
    out["latest_payload_version"] = json_or_null(latest_payload_version);
    out["last_checked_unix_seconds"] = json_or_null(last_checked_unix_seconds);
    out["last_error"] = json_or_null(last_error);
    return out;
}

// configured and status are required. Any missing or mistyped required field, or a mistyped
// optional one, fails the whole parse.
Result<RuntimePayloadUpdateState> parse_update_state(std::string_view text)
{
    TRY_ASSIGN(const Json obj, parse_json_object(text));
    RuntimePayloadUpdateState s;
    TRY_ASSIGN(s.configured, json_field::boolean(obj, "configured"));
    TRY_ASSIGN(s.status, json_field::string(obj, "status"));
    TRY_ASSIGN(s.detail, json_field::optional_string(obj, "detail"));
    TRY_ASSIGN(s.active_payload_version, json_field::optional_string(obj, "active_payload_version"));
    TRY_ASSIGN(s.latest_payload_version, json_field::optional_string(obj, "latest_payload_version"));
    TRY_ASSIGN(s.last_checked_unix_seconds, json_field::optional_integer<std::uint64_t>(obj, "last_checked_unix_seconds"));
    TRY_ASSIGN(s.last_error, json_field::optional_string(obj, "last_error"));
    return s;
}

std::filesystem::path update_state_path(const std::filesystem::path& home)
{
    return home / "runtime" / "runtime-update-state.json";
}

RuntimePayloadUpdateState load_update_state(const AppConfig& config)
{
    RuntimePayloadUpdateState state;
    // Reads at most kUpdateStateMaxBytes, so a missing, oversized or unreadable file takes the
    // fallback below.
    auto text = read_text_file(update_state_path(config.vexmold_home), kUpdateStateMaxBytes);
    auto parsed = text ? parse_update_state(*text) : Result<RuntimePayloadUpdateState>(fail(text.error()));
    if (parsed) {
        state = std::move(*parsed);
    } else {
        state.active_payload_version = active_payload_version(config);
    }
    // Applied to a parsed file as well, so a stale version recorded in it is dropped once its
    // directory is gone or unbootable.
    state.active_payload_version = normalized_ready_payload_version(config.vexmold_home, state.active_payload_version);
    return state;
}

Status save_update_state(const std::filesystem::path& home, const RuntimePayloadUpdateState& state)
{
    const auto path = update_state_path(home);
    // The runtime directory is created first, so the first save on a new home does not fail.
    TRY(create_dir_all(path.parent_path()));
    return write_file_atomic_unique(path, to_json_pretty(state.to_json()));
}

std::uint64_t now_unix_seconds() { return unix_seconds_now(); }

void emit_step(const EventEmitter* emitter, std::string_view step, std::string_view status, std::string_view label,
    std::optional<std::string_view> detail)
{
    // A null pointer or an empty emitter makes every step event a no-op.
    if (!emitter || !*emitter)
        return;
    Json payload = Json::object();
    payload["detail"] = detail ? Json(std::string(*detail)) : Json(nullptr);
    payload["label"] = std::string(label);
    payload["status"] = std::string(status);
    payload["step"] = std::string(step);
    (*emitter)("brivanta://startup-step", payload);
}

// Returns the version unchanged only if it is a valid payload name and its directory under
// runtime/payloads is bootable.
std::optional<std::string> normalized_ready_payload_version(const std::filesystem::path& home,
    const std::optional<std::string>& version)
{
    // A version that is not a plain directory name cannot name an installed payload.
    if (!version || !is_payload_name(*version))
        return std::nullopt;
    if (!runtime_dir_is_bootable(home / "runtime" / "payloads" / *version))
        return std::nullopt;
    return version;
}

InstalledPayloadComparison compare_manifest_to_installed_payload(const std::filesystem::path& home,
    const std::optional<std::string>& installed, std::string_view manifest_version)
{
    using Kind = InstalledPayloadComparison::Kind;
    // Returns the default comparison, which the check treats as neither installed nor older,
    // whenever the installed version cannot be established.
    if (!installed || trim_whitespace(*installed).empty())
        return {};
    std::string v(trim_whitespace(*installed));
    // A prefix test. A bundled payload's real version is read from its metadata file: "bundled-x"
    // declaring "2.1.0" is compared as "2.1.0".
    if (v.rfind("bundled-", 0) == 0) {
        if (!is_payload_name(v))
            return {};
        auto text = read_text_file(
            home / "runtime" / "payloads" / v / kPayloadMetadataFileName, kPayloadMetadataMaxBytes);
        if (!text)
            return {};
        auto metadata = parse_json(*text);
        if (!metadata || !metadata->is_object())
            return {};
        auto it = metadata->find("payload_version");
        if (it == metadata->end() || !it->is_string())
            return {};
        const std::string_view declared = trim_whitespace(it->get_ref<const std::string&>());
        if (declared.empty())
            return {};
        v = std::string(declared);
    }
    // Exact equality wins before any parsing. Otherwise both must parse as semver: installed
    // "2.1.0" against manifest "2.0.0" gives OlderThanInstalled, while a newer or non-semver
    // manifest gives the default.
    if (v == manifest_version)
        return {Kind::AlreadyInstalled, v};
    auto a = parse_semver(v);
    auto b = parse_semver(manifest_version);
    if (!a || !b)
        return {};
    if (compare_total(*a, *b) > 0)
        return {Kind::OlderThanInstalled, v};
    return {};
}

} // namespace brx::payload
