/*
 * Every command body here follows one path: take the engine lock, run the engine call, copy the
 * engine's status into the cache while still holding the engine, then answer. `with_engine`
 * carries that path for the simple commands; loading, output recovery and device selection spell
 * it out because each adds a step. A load stores its provisional status before it waits for the
 * engine, and a device change saves the settings before it touches the engine. Device listing
 * never locks the engine, and a status request goes through `resolve_audio_bridge_status` rather
 * than the engine lock.
 */
#include "audio/audio_commands.h"

#include "audio/audio_logging.h"
#include "config/app_config.h"

namespace brx::audio {

namespace {

    // An empty tag map that lives for the whole program, so a tagless report can bind the default
    // argument by reference.
    const std::map<std::string, std::string> kNoTags;

    void report_failure(const AudioFailureReport& report, std::string_view action,
        std::string_view error, const std::map<std::string, std::string>& tags = kNoTags)
    {
        // `report` may be an empty `std::function`; calling an empty one would throw
        // `std::bad_function_call`, so an unbound reporter just skips the report.
        if (report)
            report(kAudioComponent, action, error, tags);
    }

    // Reports a poisoned engine lock while holding it, as every other engine failure is reported:
    // reports of one engine stay in the order of the commands that made them.
    void report_poisoned(AudioEngineBridgeState& state, const AudioFailureReport& report,
        std::string_view action, const std::string& error)
    {
        // `held` is never read: it only keeps the engine locked until the report has returned.
        auto held = state.engine.lock_ignoring_poison();
        report_failure(report, action, error);
    }

    // Runs one engine operation under the engine lock and refreshes the cache before unlocking. A
    // poisoned lock is reported under `lock_action` and rejected; nothing is refreshed then.
    template <class Operation>
    Result<Json> with_engine(AudioEngineBridgeState& state, std::string_view lock_action,
        const AudioFailureReport& report, Operation operation)
    {
        // The lock fails only when the engine mutex is poisoned; the error text is then both the
        // report and the rejection.
        auto engine = state.engine.lock();
        if (!engine) {
            report_poisoned(state, report, lock_action, engine.error());
            return fail(engine.error());
        }
        Status outcome = operation(**engine);
        // The cache is refreshed even when the operation failed, so a status request shows the
        // engine as the failure left it. Storing it here, under the engine, keeps the
        // engine-then-cache lock order.
        state.set_status((*engine)->status());
        if (!outcome)
            return fail(outcome.error());
        // Success answers JSON null; the page reads the outcome from the status, not from the
        // reply.
        return Json(nullptr);
    }

} // namespace

// Any malformed element rejects the whole argument, so there is no partial result. `[["drums",
// ["a.wav", "b.wav"]]]` gives one request with id "drums" and those two paths in order. An empty
// array gives no tracks, an empty path list gives a track with no paths, and repeated ids are kept
// as given.
Result<std::vector<TrackRequest>> decode_track_requests(const Json& tracks)
{
    if (!tracks.is_array())
        return fail("expected an array of [trackId, [path, ...]] pairs");
    std::vector<TrackRequest> out;
    for (const auto& element : tracks) {
        if (!element.is_array() || element.size() != 2 || !element[0].is_string()
            || !element[1].is_array())
            return fail("expected an array of [trackId, [path, ...]] pairs");
        TrackRequest track;
        track.first = element[0].get<std::string>();
        for (const auto& path : element[1]) {
            if (!path.is_string())
                return fail("expected an array of [trackId, [path, ...]] pairs");
            track.second.push_back(path.get<std::string>());
        }
        out.push_back(std::move(track));
    }
    return out;
}

Result<Json> audio_load_tracks(AudioEngineBridgeState& state,
    const std::vector<TrackRequest>& tracks, const AudioFailureReport& report)
{
    std::vector<std::string> descriptions;
    for (const auto& track : tracks)
        descriptions.push_back(audio_log_track_description(track));
    log_audio_event("[audio_bridge] audio_load_tracks tracks=" + audio_log_list(descriptions));
    // Stored before the engine lock is taken, so a status request made while this load waits
    // behind another command answers "loading" at once.
    state.set_status(provisional_loading_status(tracks));

    auto engine = state.engine.lock();
    if (!engine) {
        report_poisoned(state, report, "bridge_lock", engine.error());
        return fail(engine.error());
    }
    auto loaded = (*engine)->load_tracks(tracks);
    // Reported before the cache refresh, while the engine is still held, so reports stay in
    // command order.
    if (!loaded)
        report_failure(report, "load_tracks", loaded.error());
    state.set_status((*engine)->status());
    if (!loaded)
        return fail(loaded.error());
    return Json(nullptr);
}

Result<Json> audio_play(AudioEngineBridgeState& state, const AudioFailureReport& report)
{
    return with_engine(state, "play_lock", report, [&](JamAudioEngine& engine) {
        auto played = engine.play();
        if (!played)
            report_failure(report, "play", played.error());
        return played;
    });
}

// Only a poisoned lock is reported here; a failed pause is rejected without a report. Seek and
// both volume commands behave the same way.
Result<Json> audio_pause(AudioEngineBridgeState& state, const AudioFailureReport& report)
{
    return with_engine(
        state, "pause_lock", report, [](JamAudioEngine& engine) { return engine.pause(); });
}

Result<Json> audio_seek(
    AudioEngineBridgeState& state, double position_seconds, const AudioFailureReport& report)
{
    return with_engine(state, "seek_lock", report,
        [&](JamAudioEngine& engine) { return engine.seek(position_seconds); });
}

Result<Json> audio_set_track_volume(AudioEngineBridgeState& state, const std::string& track_id,
    double volume, const AudioFailureReport& report)
{
    return with_engine(state, "volume_lock", report,
        [&](JamAudioEngine& engine) { return engine.set_track_volume(track_id, volume); });
}

Result<Json> audio_set_output_volume(
    AudioEngineBridgeState& state, double volume, const AudioFailureReport& report)
{
    return with_engine(state, "output_volume_lock", report,
        [&](JamAudioEngine& engine) { return engine.set_output_volume(volume); });
}

// Never fails: the resolver always yields a status.
Json audio_get_status(AudioEngineBridgeState& state)
{
    return resolve_audio_bridge_status(state).to_json();
}

Result<Json> audio_recover_output(AudioEngineBridgeState& state, const AudioFailureReport& report)
{
    auto engine = state.engine.lock();
    if (!engine) {
        report_poisoned(state, report, "recover_output_lock", engine.error());
        return fail(engine.error());
    }
    // The preference is taken from the engine's current selection, so recovery reopens the
    // remembered device rather than switching to another.
    const auto preferred = (*engine)->output_device_selection().preferred_device_name;
    auto reopened = (*engine)->reinit_with_device(preferred);
    // On failure the cache keeps its previous status, because no refresh runs on this path.
    if (!reopened) {
        std::map<std::string, std::string> tags;
        // The tag is added only when a device was preferred; with the system default the report
        // carries no tags.
        if (preferred)
            tags["preferred_device_name"] = *preferred;
        report_failure(report, "recover_output", reopened.error(), tags);
        return fail(reopened.error());
    }
    auto status = (*engine)->status();
    state.set_status(status);
    // Unlike the other commands, this answers the fresh status itself.
    return status.to_json();
}

// Never locks the engine; a single unreadable device name fails the whole list.
Result<Json> audio_list_output_devices(OutputDeviceEnumerator& enumerator)
{
    TRY_ASSIGN(auto devices, list_output_devices(enumerator));
    Json out = Json::array();
    for (const auto& device : devices)
        out.push_back(device.to_json());
    return out;
}

Result<Json> audio_get_output_device(AudioEngineBridgeState& state)
{
    auto engine = state.engine.lock();
    // A poisoned lock is rejected here without a report.
    if (!engine)
        return fail(engine.error());
    return (*engine)->output_device_selection().to_json();
}

Result<Json> audio_set_output_device(AudioEngineBridgeState& state,
    const std::optional<std::string>& device_name, const std::filesystem::path& data_home)
{
    // Blank or whitespace-only names become "none", which means the system default.
    const auto name = normalize_device_name(device_name);
    // The save runs even when the name did not change; the settings lock keeps a concurrent
    // settings change of another command from being lost.
    TRY(update_config(data_home, [&](AppConfig& config) -> Result<bool> {
        config.audio_output_device_name = name;
        return true;
    }));

    auto engine = state.engine.lock();
    if (!engine)
        return fail(engine.error());
    // If the reopen fails, the settings already hold the new name, and the cache is not refreshed.
    TRY((*engine)->reinit_with_device(name));
    auto selection = (*engine)->output_device_selection();
    state.set_status((*engine)->status());
    return selection.to_json();
}

} // namespace brx::audio
