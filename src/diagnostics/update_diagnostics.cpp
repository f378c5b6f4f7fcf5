/*
 * Builds the update part of the diagnostics report: the runtime payload's update state, the
 * shell's pending update, and a combined app status that decides which downloaded version, if any,
 * a restart would apply. collect_app_update_diagnostics works only from what the other two
 * collectors return, so they run first. version_sort_key and the ordering of VersionSortKey rank
 * version texts: semver-parsed keys above unparsed ones, then by version, then by the remaining
 * text.
 */
#include "diagnostics/update_diagnostics.h"

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "payload/update_config.h"
#include "payload/update_state.h"

#include <utility>

namespace brx::diagnostics {

namespace {

    // An active payload version with this prefix came with the app; its display version is read
    // from the payload's metadata instead.
    constexpr std::string_view kBundledPrefix = "bundled-";
    constexpr std::string_view kBundledSuffix = " (bundled)";

    // payload_version of "brivanta-payload-metadata.json" in `dir`, when the file is valid and the
    // version is not blank; taken as stored (untrimmed).
    std::optional<std::string> bundled_metadata_version(const fs::path& dir)
    {
        auto text = read_text_file(
            dir / payload::kPayloadMetadataFileName, payload::kPayloadMetadataMaxBytes);
        if (!text)
            return std::nullopt;
        auto object = parse_json_object(*text);
        if (!object)
            return std::nullopt;
        auto version = json_field::optional_string(*object, "payload_version");
        // A whitespace-only version counts as missing, so the caller falls back to the app's own
        // version.
        if (!version || !*version || trim_whitespace(**version).empty())
            return std::nullopt;
        return std::move(**version);
    }

    std::string trimmed(const std::string& text) { return std::string(trim_whitespace(text)); }

} // namespace

RuntimeUpdateDiagnostic collect_runtime_update_diagnostics(const AppConfig& config)
{
    payload::RuntimePayloadUpdateState state = payload::load_update_state(config);
    std::optional<payload::RuntimeUpdateOrigin> origin = payload::resolve_runtime_update_origin();

    RuntimeUpdateDiagnostic out;
    const std::optional<std::string>& active = state.active_payload_version;
    if (active) {
        if (active->starts_with(kBundledPrefix)) {
            // A bundled payload is shown by its metadata version, or by the app version when there
            // is none, plus the suffix: metadata "1.4.0" shows as "1.4.0 (bundled)".
            std::string version = bundled_metadata_version(active_runtime_dir(config))
                                      .value_or(std::string(kDiagnosticsAppVersion));
            out.active_payload_display_version = version + std::string(kBundledSuffix);
        } else {
            out.active_payload_display_version = *active;
        }
    }
    out.configured = state.configured;
    out.status = state.status;
    out.active_payload_version = state.active_payload_version;
    out.latest_payload_version = state.latest_payload_version;
    out.detail = state.detail;
    out.last_checked_unix_seconds = state.last_checked_unix_seconds;
    if (origin) {
        out.manifest_url = origin->manifest_url;
        out.manifest_base_url = origin->base_url;
        out.manifest_source = origin->source;
    }
    return out;
}

ShellUpdateDiagnostic collect_shell_update_diagnostics(const AppConfig& config)
{
    const auto& pending = config.startup_recovery.pending_shell_update_version;
    const auto& attempted = config.startup_recovery.last_auto_attempted_shell_update_version;
    ShellUpdateDiagnostic out;
    out.current_version = std::string(kDiagnosticsAppVersion);
    if (!pending) {
        out.status = "idle";
        return out;
    }
    out.pending_version = *pending;
    // The pending version was already tried automatically on startup, so it is reported as
    // blocked, not ready, and the combined status below asks for attention instead of a restart.
    if (attempted && *attempted == *pending) {
        out.status = "blocked";
        out.detail = "Downloaded shell update " + *pending
            + " was already auto-attempted on startup. Retry startup recovery from Diagnostics to "
              "try it again, or install a fresh shell from the download page.";
    } else {
        out.status = "ready";
        out.detail
            = "Shell update " + *pending + " is downloaded and ready for the next restart.";
    }
    return out;
}

std::strong_ordering VersionSortKey::operator<=>(const VersionSortKey& other) const
{
    // With false below true, any parseable version ranks above any unparsed text, whatever the
    // texts say.
    if (parsed != other.parsed)
        return parsed <=> other.parsed;
    if (auto by_version = compare_total(version, other.version); by_version != 0)
        return by_version;
    // Last resort on the base text, so two keys are equal only when their trimmed, suffix-free
    // texts are equal.
    return base.compare(other.base) <=> 0;
}

VersionSortKey version_sort_key(std::string_view text)
{
    std::string_view base = trim_whitespace(text);
    // Removes every trailing " (bundled)" with the spaces around it, so "1.4.0 (bundled)" and
    // "1.4.0" get the same key and compare equal.
    while (base.ends_with(kBundledSuffix))
        base.remove_suffix(kBundledSuffix.size());
    base = trim_whitespace(base);
    VersionSortKey key;
    key.base = std::string(base);
    if (auto parsed = parse_semver(base)) {
        key.parsed = true;
        key.version = std::move(*parsed);
    }
    return key;
}

AppUpdateDiagnostic collect_app_update_diagnostics(bool shell_attempted, bool payload_attempted,
    const RuntimeUpdateDiagnostic& runtime, const ShellUpdateDiagnostic& shell)
{
    const std::string current = shell.current_version;
    std::optional<std::string> shell_candidate;
    // A blocked shell update is not a candidate; only a ready one, or a runtime download whose
    // status is "updated", can become the restart target.
    if (shell.status == "ready")
        shell_candidate = shell.pending_version;
    std::optional<std::string> runtime_candidate;
    if (runtime.status == "updated")
        runtime_candidate = runtime.latest_payload_version;

    // The newer of the two downloads, when it is newer than the running shell; the shell wins a tie
    // because it is considered first and only a strictly greater key replaces it.
    const VersionSortKey current_key = version_sort_key(current);
    std::optional<std::string> target;
    std::optional<VersionSortKey> target_key;
    for (const auto* candidate : { &shell_candidate, &runtime_candidate }) {
        if (!*candidate)
            continue;
        std::string text = trimmed(**candidate);
        if (text.empty())
            continue;
        VersionSortKey key = version_sort_key(text);
        // A download no newer than the running shell is dropped: with current "1.4.0", a runtime
        // "1.4.0 (bundled)" gives an equal key and is skipped.
        if (!(key > current_key))
            continue;
        if (!target_key || key > *target_key) {
            target = std::move(text);
            target_key = std::move(key);
        }
    }

    AppUpdateDiagnostic out;
    out.current_version = current;
    // The order of these branches sets precedence: a ready target hides a download in progress,
    // which hides a blocked shell update, which hides a disabled or failing updater.
    if (target) {
        out.status = "ready";
        out.detail = "Version " + *target + " is ready. Restart to apply.";
    } else if (runtime.status == "in_progress") {
        out.status = "downloading";
        out.detail = "Version " + runtime.latest_payload_version.value_or("the latest version")
            + " is downloading in the background.";
    } else if (shell.status == "blocked") {
        out.status = "attention_needed";
        out.detail = "A repair update was already tried once. Retry startup recovery to try again.";
    } else if (runtime.status == "disabled") {
        out.status = "attention_needed";
        out.detail = "Automatic updates are unavailable on this build.";
    } else if (runtime.status == "error") {
        out.status = "attention_needed";
        out.detail = "We could not complete the update. The app will keep using " + current + ".";
    } else {
        out.status = "up_to_date";
        out.detail = "Version " + current + " is up to date.";
    }
    out.target_version = target;
    out.restart_required = target.has_value();
    out.last_checked_unix_seconds = runtime.last_checked_unix_seconds;
    // Offered when either startup recovery path was already attempted, independently of the status
    // chosen above.
    out.retry_startup_recovery_available = shell_attempted || payload_attempted;
    out.technical_details.running_shell_version = current;
    out.technical_details.downloaded_shell_version = shell_candidate;
    // The display form, which for a bundled payload carries the metadata version and the bundled
    // suffix.
    out.technical_details.running_runtime_version = runtime.active_payload_display_version;
    out.technical_details.downloaded_runtime_version = runtime_candidate;
    out.technical_details.runtime_manifest_source = runtime.manifest_source;
    return out;
}

} // namespace brx::diagnostics
