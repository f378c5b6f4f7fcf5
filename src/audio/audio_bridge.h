// The shared state through which commands reach the one audio engine, and through which the page
// gets a status at once even while a long load holds the engine.
//
// Two mutexes, always taken in this order: the engine, then the status cache. Commands store a
// fresh status while they hold the engine; a load first stores a provisional "loading" status
// without holding the engine. A status request only tries the engine (never waits for it): when
// the engine is busy it answers the cache; when it got the engine, it reads and replaces the cache
// before letting the engine go, so a load that announces itself meanwhile finds its "loading"
// status kept rather than overwritten by what the engine showed before the load. A poisoned cache
// is never fatal: it answers the constant idle status (creating a throw-away engine would open an
// audio device on every poll).
#pragma once

#include "audio/jam_audio_engine.h"
#include "core/poisonable_mutex.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brx::audio {

struct AudioEngineBridgeState {
    AudioEngineBridgeState(JamAudioEngine engine_value, AudioEngineStatus first_status)
        : status(std::move(first_status))
        , engine(std::move(engine_value))
    {
    }

    // Creates the engine on the preferred device and seeds the cache with its first status.
    static std::shared_ptr<AudioEngineBridgeState> create(
        const std::optional<std::string>& preferred_device,
        std::shared_ptr<AudioBackend> backend = system_audio_backend());

    // Replaces the cached status; a poisoned cache drops the new one silently.
    void set_status(AudioEngineStatus new_status);

    PoisonableMutex<AudioEngineStatus> status;
    PoisonableMutex<JamAudioEngine> engine;

    // Runs in a status request that got the engine, after it took the engine's status and before
    // it looks at the cache. Empty in the application; tests use it to announce a load at exactly
    // that moment.
    std::function<void()> after_live_status;
};

AudioEngineStatus resolve_audio_bridge_status(AudioEngineBridgeState& state);

// The status that a load announces before it waits for the engine.
AudioEngineStatus provisional_loading_status(const std::vector<TrackRequest>& tracks);

} // namespace brx::audio
