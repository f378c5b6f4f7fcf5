/*
 * Runs the online side of runtime payload upkeep: a background update check, a start-up repair
 * probe and the repair itself. Each one resolves the updater configuration from the environment
 * and fetches the manifest through fetch_manifest, bounded in time and size. It then verifies the
 * signature and enforces the shell minimum and the channel target before deciding anything. The
 * check and the repair first try the process-wide lock through RuntimeUpdateOperationGuard without
 * waiting, while the probe takes no lock and saves no state. The check and the repair persist
 * their outcome with save_update_state, and the check also records its start and finish in the KPI
 * stats.
 */
#include "payload/update_check.h"

#include "core/semver.h"
#include "core/text.h"
#include "issues/emission.h"
#include "issues/event_store.h"
#include "issues/issue_event.h"
#include "issues/kpi_stats.h"
#include "issues/sentry.h"
#include "payload/bootability.h"
#include "payload/downloads.h"
#include "payload/manifest.h"
#include "payload/staging.h"
#include "payload/update_config.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace brx::payload {

namespace {

// The check answers with this as the detail of an "in_progress" state, while the repair returns it
// as a failure.
constexpr const char* kBusyText = "Another runtime payload update is already running. Wait for it to finish.";
// Only the probe and the repair use this; the check reports an unconfigured updater as status
// "disabled" instead.
constexpr const char* kRecoveryUnconfigured
    = "Online runtime recovery is unavailable because no manifest URL/public key is configured.";

// A function-local static, so one mutex serves the whole process and is built on first use.
std::mutex& update_lock()
{
    static std::mutex lock;
    return lock;
}

// Holds the update lock for one check or repair; released on every way out.
class RuntimeUpdateOperationGuard {
public:
    // try_to_lock never blocks: when another thread holds the mutex, this returns nullopt and the
    // caller answers "busy" at once.
    static std::optional<RuntimeUpdateOperationGuard> try_acquire()
    {
        std::unique_lock lock(update_lock(), std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        // The unique_lock moves into the guard, so the caller holds the mutex for as long as the
        // returned optional lives, normally until it returns.
        return RuntimeUpdateOperationGuard(std::move(lock));
    }

private:
    explicit RuntimeUpdateOperationGuard(std::unique_lock<std::mutex> lock)
        : m_lock(std::move(lock))
    {
    }
    // The only member; it makes the guard move-only, and its destructor releases the mutex.
    std::unique_lock<std::mutex> m_lock;
};

// How each operation words the failures of its manifest request.
struct ManifestFetchTexts {
    std::string fetch_prefix; // a transport failure, a failing status or a time-out
    std::string read_prefix; // the body could not be read (over the size limit)
    // Only the probe sets this. The check and the repair pass nullopt, so their time-outs keep the
    // fetch prefix followed by the client's text.
    std::optional<std::string> timeout_text; // replaces the fetch text for a time-out
};

// The GET of the manifest, bounded as a whole by the operation's time limit and by the size
// limit, through the HTTP client's one bounded fetch.
Result<std::string> fetch_manifest(const HttpClient& client, const std::string& url,
    const ManifestFetchLimits& limits, const ManifestFetchTexts& texts)
{
    HttpRequest request;
    request.url = url;
    auto response = client.fetch_bounded(request, FetchBounds { limits.time_limit, limits.max_bytes });
    if (response)
        return std::move(response->body);
    // TooLarge gets read_prefix plus the client text. TimedOut with a timeout_text returns that
    // text alone. TimedOut without one, and Transport, fall through to fetch_prefix plus the
    // client text.
    switch (response.error().kind) {
    case FetchFailure::TooLarge:
        return fail(texts.read_prefix + response.error().text);
    case FetchFailure::TimedOut:
        if (texts.timeout_text)
            return fail(*texts.timeout_text);
        break;
    case FetchFailure::Transport:
        break;
    }
    return fail(texts.fetch_prefix + response.error().text);
}

// The client's own time-outs (connection, stall) in whole seconds, never longer than the limit.
std::uint64_t client_seconds(const ManifestFetchLimits& limits)
{
    // ceil rounds a fractional second up: 1500 ms gives 2 and 5 s gives 5. A limit of zero or
    // below gives a count of 0 or less, which the max lifts to 1.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limits.time_limit).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, seconds));
}

// Every save in the check goes through here. Where a save fails, its error replaces the result the
// check would otherwise return.
Status save_or_answer(const AppConfig& config, const RuntimePayloadUpdateState& state)
{
    return save_update_state(config.vexmold_home, state);
}

// True when a previous automatic attempt covers this version. Both values are trimmed, and either
// one being blank or absent gives false. If both parse as semver, a version at or below the last
// one in precedence counts as attempted: "1.2.0" after a last of "1.3.0" gives true, "1.4.0" gives
// false. Otherwise the trimmed strings must match exactly.
bool already_attempted(const std::string& version, const std::optional<std::string>& last)
{
    if (!last)
        return false;
    const std::string_view v = trim_whitespace(version);
    const std::string_view l = trim_whitespace(*last);
    if (v.empty() || l.empty())
        return false;
    auto pv = parse_semver(v);
    auto pl = parse_semver(l);
    if (pv && pl)
        return compare_precedence(*pv, *pl) <= 0;
    return v == l;
}

// Stores the failure locally as an UpdateFailure event. It then either sends the event to the
// remote reporter or writes a degraded-mode line to stderr, never both.
void report_apply_failure(const AppConfig& config, const std::string& error, bool payload_available,
    const std::optional<std::string>& previous_error)
{
    IssueEvent event(now_unix_seconds(), IssueSeverity::Error,
        IssueEventKind::UpdateFailure { "runtime_payload", std::string("apply_failed") }, "Runtime payload update failed",
        error, {}, default_runtime_metadata(config), {}, kpi_stats::snapshot_best_effort(config));
    append_event_best_effort(config, event, allocate_event_id_hex(event));
    const auto status = sentry_config_health_now(config);
    // With the reporter active the function returns here, even when no reporter can be built from
    // the environment, so nothing is logged in that case.
    if (status.reporter_active) {
        if (auto reporter = build_issue_reporter_from_env())
            reporter->report(std::move(event));
        return;
    }
    // While a payload remains, an error identical to the previous saved one is logged only once.
    // Without a payload, every failure is logged.
    if (payload_available && previous_error && *previous_error == error)
        return;
    log_runtime_update_degraded_mode(status.status, error, payload_available);
}

} // namespace

// Absent optionals become JSON null rather than missing keys.
Json PayloadRepairProbeResult::to_json() const
{
    Json out = Json::object();
    out["available"] = available;
    out["payload_version"] = json_or_null(payload_version);
    out["detail"] = json_or_null(detail);
    return out;
}

// Writes one line to stderr, worded by whether an existing payload still lets the app run.
void log_runtime_update_degraded_mode(std::string_view status, std::string_view error, bool payload_available)
{
    // The views are copied into std::string because %s needs NUL-terminated text.
    const std::string s(status), e(error);
    if (payload_available)
        std::fprintf(stderr,
            "[runtime-update] Runtime payload update failed; continuing with the existing payload. Remote issue "
            "reporting is %s. Diagnostics retains the latest failure. Detail: %s\n",
            s.c_str(), e.c_str());
    else
        std::fprintf(stderr,
            "[runtime-update] Runtime payload update failed with no fallback payload available. Remote issue "
            "reporting is %s. Detail: %s\n",
            s.c_str(), e.c_str());
}

// Being busy, disabled with a payload, up to date, updated, or an apply failure with a payload
// still present all return a state. Fetch, verification, shell-minimum and target errors are saved
// as status "error" and returned as failures.
Result<RuntimePayloadUpdateState> check_for_runtime_payload_updates(
    const AppConfig& config, const EventEmitter* emitter, const ManifestFetchLimits& limits)
{
    // Every call counts as a check, one turned away because another run is busy included.
    kpi_stats::record_runtime_update_check_started(config);
    const auto started_at = std::chrono::steady_clock::now();
    // Every return in this function passes through finish, so each started check records exactly
    // one finish with its duration and outcome.
    auto finish = [&](Result<RuntimePayloadUpdateState> result) {
        kpi_stats::record_runtime_update_check_finished(
            config, started_at, result ? Status() : Status(fail(result.error())));
        return result;
    };

    // The guard lives until the function returns, covering the load, the apply and every save.
    auto guard = RuntimeUpdateOperationGuard::try_acquire();
    if (!guard) {
        // Another run owns the state file right now: answer at once and leave the file to it.
        auto busy = load_update_state(config);
        busy.status = "in_progress";
        busy.detail = kBusyText;
        busy.last_checked_unix_seconds = now_unix_seconds();
        return finish(std::move(busy));
    }

    auto state = load_update_state(config);
    // Captured before anything changes, so report_apply_failure can tell a repeated error from a
    // new one.
    const auto previous_error = state.last_error;
    const auto pointer_version = active_payload_version(config);
    // The raw pointer version is kept for the check below. The state holds it only if that payload
    // directory is a valid name and bootable, otherwise none.
    state.active_payload_version = normalized_ready_payload_version(config.vexmold_home, pointer_version);
    state.last_checked_unix_seconds = now_unix_seconds();

    const auto runtime_config = resolve_runtime_update_config();
    // The disabled path clears last_error and saves. It succeeds only if a local payload can still
    // run.
    if (!runtime_config) {
        state.configured = false;
        state.status = "disabled";
        state.detail = "Runtime payload updates are disabled because no manifest URL/public key is configured.";
        state.last_error.reset();
        if (auto saved = save_or_answer(config, state); !saved)
            return finish(fail(saved.error()));
        if (has_runtime_payload(config))
            return finish(state);
        return finish(fail("No runtime payload available and the runtime updater is not configured."));
    }

    state.configured = true;
    emit_step(emitter, "runtime-update-check", "active", "Checking runtime updates", "Fetching signed runtime manifest");
    auto client = build_runtime_update_client_with_timeout(client_seconds(limits));
    // A client that cannot be built fails without saving, so the state file keeps its previous
    // contents.
    if (!client)
        return finish(fail(client.error()));

    // Marks the state as an error, saves it and returns the error. If the save fails, the save's
    // error is returned instead.
    auto record_error = [&](const std::string& error) -> Result<RuntimePayloadUpdateState> {
        state.status = "error";
        state.detail = error;
        state.last_error = error;
        if (auto saved = save_or_answer(config, state); !saved)
            return fail(saved.error());
        return fail(error);
    };

    auto body = fetch_manifest(*client, runtime_config->manifest_url, limits,
        { "Failed to fetch runtime update manifest from " + runtime_config->manifest_url + ": ",
            "Failed to read runtime update manifest: ", std::nullopt });
    if (!body)
        return finish(record_error(body.error()));
    auto manifest = verify_signed_manifest(*body, runtime_config->public_key);
    if (!manifest)
        return finish(record_error(manifest.error()));
    const std::string version = manifest->payload_version;
    // Set before the shell and target checks, so a saved error for a refused manifest still names
    // the version it refused.
    state.latest_payload_version = version;
    if (auto minimum = enforce_shell_minimum(*manifest); !minimum)
        return finish(record_error(minimum.error()));
    if (auto target
        = enforce_manifest_target(*manifest, channel_named_by(runtime_config->manifest_url));
        !target)
        return finish(record_error(target.error()));

    // Uses the normalized active version, so a pointer to an unbootable directory compares as
    // nothing installed.
    const auto comparison = compare_manifest_to_installed_payload(config.vexmold_home, state.active_payload_version, version);
    using Kind = InstalledPayloadComparison::Kind;
    auto up_to_date = [&](std::string detail, const char* step_detail) -> Result<RuntimePayloadUpdateState> {
        state.status = "up_to_date";
        state.detail = std::move(detail);
        state.last_error.reset();
        emit_step(emitter, "runtime-update-check", "done", "Checking runtime updates", step_detail);
        if (auto saved = save_or_answer(config, state); !saved)
            return fail(saved.error());
        return state;
    };
    // Both up-to-date outcomes clear last_error and save before answering.
    if (comparison.kind == Kind::AlreadyInstalled)
        return finish(up_to_date("Runtime payload " + comparison.installed_version + " is already installed.",
            "Runtime payload is already current"));
    if (comparison.kind == Kind::OlderThanInstalled)
        return finish(up_to_date("Ignoring older runtime payload " + version + " because "
                + comparison.installed_version + " is already installed.",
            "Ignoring older runtime payload manifest"));
    // Handles a pointer that already names this version but was not treated as installed above. A
    // complete directory means nothing to do, an incomplete one falls through to a fresh apply,
    // and a failing completeness check fails without saving.
    if (pointer_version && *pointer_version == version) {
        auto complete = payload_dir_is_complete(runtime_payloads_dir(config) / version, manifest->files);
        if (!complete)
            return finish(fail(complete.error()));
        if (*complete)
            return finish(up_to_date("Runtime payload " + version + " is already active.", "Runtime payload is already current"));
    }

    emit_step(emitter, "runtime-update-stage", "active", "Updating runtime payload", "Staging payload " + version);
    // keep_versions is passed on for pruning. The emitter is passed too, so the apply can report
    // its own progress.
    auto applied = apply_payload_manifest(config, *manifest, runtime_config->keep_versions, *client, emitter);
    if (applied) {
        const std::string& activated = applied->payload_version;
        // The version shown and saved comes from the apply result, not from the manifest.
        state.active_payload_version = activated;
        state.status = "updated";
        state.detail = "Runtime payload " + activated
            + " finished downloading in the background. Restart to update; the app stays usable until then.";
        state.last_error.reset();
        emit_step(emitter, "runtime-update-stage", "done", "Updating runtime payload", "Activated payload " + activated);
        if (auto saved = save_or_answer(config, state); !saved)
            return finish(fail(saved.error()));
        return finish(state);
    }

    const std::string error = applied.error();
    // Checked after the failed apply, so it reflects whatever the apply left on disk.
    const bool payload_available = has_runtime_payload(config);
    state.status = "error";
    state.detail = error;
    state.last_error = error;
    emit_step(emitter, "runtime-update-stage", "failed", "Updating runtime payload", error);
    report_apply_failure(config, error, payload_available, previous_error);
    if (auto saved = save_or_answer(config, state); !saved)
        return finish(fail(saved.error()));
    // With a payload still runnable, the failure is answered as a state with status "error", so
    // the caller keeps going.
    if (payload_available)
        return finish(state);
    return finish(fail(error));
}

// Takes no lock and saves nothing. With a bootable local runtime it answers "not available"
// without contacting the network.
Result<PayloadRepairProbeResult> probe_online_payload_repair(
    const AppConfig& config, const EventEmitter* emitter, const ManifestFetchLimits& limits)
{
    if (has_runtime_payload(config))
        return PayloadRepairProbeResult { false, std::nullopt, "A bootable local runtime already exists." };
    const auto runtime_config = resolve_runtime_update_config();
    if (!runtime_config)
        return fail(kRecoveryUnconfigured);
    emit_step(emitter, "startup-online-recovery", "active", "Checking online recovery", "Looking for a runtime repair");
    TRY_ASSIGN(const auto client, build_runtime_update_client_with_timeout(client_seconds(limits)));
    TRY_ASSIGN(const auto body,
        fetch_manifest(client, runtime_config->manifest_url, limits,
            { "Failed to fetch runtime recovery manifest from " + runtime_config->manifest_url + ": ",
                "Failed to read runtime recovery manifest: ",
                "Online recovery manifest probe timed out after " + std::to_string(client_seconds(limits))
                    + " seconds." }));
    TRY_ASSIGN(const auto manifest, verify_signed_manifest(body, runtime_config->public_key));
    TRY(enforce_shell_minimum(manifest));
    TRY(enforce_manifest_target(manifest, channel_named_by(runtime_config->manifest_url)));
    const std::string& version = manifest.payload_version;
    // A version covered by the last automatic attempt is reported as unavailable, not as an error,
    // so start-up does not retry it on its own.
    if (already_attempted(version, config.startup_recovery.last_auto_attempted_payload_version)) {
        const std::string detail
            = "Runtime payload " + version + " was already auto-attempted. Use Retry startup recovery from Diagnostics.";
        emit_step(emitter, "startup-online-recovery", "failed", "Checking online recovery", detail);
        return PayloadRepairProbeResult { false, version, detail };
    }
    emit_step(emitter, "startup-online-recovery", "done", "Checking online recovery",
        "Runtime repair " + version + " is available");
    return PayloadRepairProbeResult { true, version, "A runtime repair is available online. Download it to recover." };
}

// Unlike the check, every failure before the apply returns without saving the state.
Result<RuntimePayloadUpdateState> execute_online_payload_repair(
    AppConfig& config, const EventEmitter* emitter, const ManifestFetchLimits& limits)
{
    auto guard = RuntimeUpdateOperationGuard::try_acquire();
    if (!guard)
        return fail(kBusyText);
    auto state = load_update_state(config);
    const auto runtime_config = resolve_runtime_update_config();
    if (!runtime_config)
        return fail(kRecoveryUnconfigured);
    emit_step(emitter, "startup-online-recovery", "active", "Downloading recovery", "Fetching runtime repair manifest");
    TRY_ASSIGN(const auto client, build_runtime_update_client_with_timeout(client_seconds(limits)));
    TRY_ASSIGN(const auto body,
        fetch_manifest(client, runtime_config->manifest_url, limits,
            { "Failed to fetch runtime recovery manifest: ", "Failed to read runtime recovery manifest: ",
                std::nullopt }));
    TRY_ASSIGN(const auto manifest, verify_signed_manifest(body, runtime_config->public_key));
    const std::string version = manifest.payload_version;
    state.latest_payload_version = version;
    TRY(enforce_shell_minimum(manifest));
    TRY(enforce_manifest_target(manifest, channel_named_by(runtime_config->manifest_url)));

    // The in-memory config is changed first. Only when that returns true is the same change
    // written to the stored config inside update_config's callback.
    if (update_recovery_version(config.startup_recovery.last_auto_attempted_payload_version, version)) {
        // Recorded before the download so the automatic recovery never tries this version twice,
        // even when the download below fails.
        auto saved = brx::update_config(config.vexmold_home, [&](AppConfig& stored) -> Result<bool> {
            return update_recovery_version(stored.startup_recovery.last_auto_attempted_payload_version, version);
        });
        if (!saved)
            return fail(saved.error());
    }
    emit_step(emitter, "startup-online-recovery", "active", "Downloading recovery", "Downloading runtime repair " + version);
    // The download uses its own client with 30-second time-outs, whatever the manifest limits are.
    // A null emitter keeps the apply silent.
    TRY_ASSIGN(const auto download_client, build_runtime_update_client_with_timeout(30));
    auto applied = apply_payload_manifest(config, manifest, runtime_config->keep_versions, download_client, nullptr);
    if (applied) {
        state.active_payload_version = applied->payload_version;
        state.status = "updated";
        state.detail = "Recovered runtime payload " + applied->payload_version + ".";
        state.last_error.reset();
        emit_step(emitter, "startup-online-recovery", "done", "Downloading recovery",
            "Recovered runtime payload " + applied->payload_version);
        // A failing save turns the recovered payload into a failure answer.
        TRY(save_update_state(config.vexmold_home, state));
        return state;
    }
    // Recovery failures are saved and returned as failures even when some payload is present.
    state.status = "error";
    state.detail = applied.error();
    state.last_error = applied.error();
    emit_step(emitter, "startup-online-recovery", "failed", "Downloading recovery", applied.error());
    TRY(save_update_state(config.vexmold_home, state));
    return fail(applied.error());
}

} // namespace brx::payload
