#include "audio/audio_bridge.h"

namespace brx::audio {

std::shared_ptr<AudioEngineBridgeState> AudioEngineBridgeState::create(
    const std::optional<std::string>& preferred_device, std::shared_ptr<AudioBackend> backend)
{
    auto engine = JamAudioEngine::new_with_device(preferred_device, std::move(backend));
    auto first = engine.status();
    return std::make_shared<AudioEngineBridgeState>(std::move(engine), std::move(first));
}

void AudioEngineBridgeState::set_status(AudioEngineStatus new_status)
{
    auto guard = status.lock();
    if (!guard)
        return;
    **guard = std::move(new_status);
}

AudioEngineStatus provisional_loading_status(const std::vector<TrackRequest>& tracks)
{
    AudioEngineStatus status;
    status.phase = "loading";
    for (const auto& track : tracks)
        status.requested_track_ids.push_back(track.first);
    status.loading_track_ids = status.requested_track_ids;
    status.message = "loading 0 of " + std::to_string(tracks.size()) + " track(s)";
    return status;
}

AudioEngineStatus resolve_audio_bridge_status(AudioEngineBridgeState& state)
{
    auto engine = state.engine.try_lock();
    if (!engine) {
        // Busy or poisoned: the cache answers; a poisoned cache is the idle status.
        auto cache = state.status.lock();
        return cache ? **cache : AudioEngineStatus {};
    }
    AudioEngineStatus live = (*engine)->status();
    if (state.after_live_status)
        state.after_live_status();
    // Still holding the engine (lock order engine, then cache): the cache read here is the one
    // replaced, and a load's provisional status stored before this point is seen and kept.
    auto cache = state.status.lock();
    if (cache) {
        const AudioEngineStatus& cached = **cache;
        const bool announced_load = cached.phase == "loading"
            && (!cached.requested_track_ids.empty() || !cached.loading_track_ids.empty());
        if (announced_load && !live.ready && !live.playing && live.loaded_track_ids.empty()
            && !live.error_message)
            return cached;
        **cache = live;
    }
    return live;
}

} // namespace brx::audio
