// The shared state through which commands reach the one audio engine, and through which the page
// gets a status at once even while a long load holds the engine.
//
// Two mutexes, always taken in this order: the engine, then the status cache. Commands store a
// fresh status while they hold the engine; a load first stores a provisional "loading" status
// without holding the engine; a status request copies the cache, only tries the engine (never
// waits for it) and stores what it found after releasing it. A poisoned cache is never fatal: it
// answers the constant idle status (creating a throw-away engine would open an audio device on
// every poll).
#pragma once

#include "audio/jam_audio_engine.h"
#include "core/poisonable_mutex.h"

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
};

AudioEngineStatus resolve_audio_bridge_status(AudioEngineBridgeState& state);

// The status that a load announces before it waits for the engine.
AudioEngineStatus provisional_loading_status(const std::vector<TrackRequest>& tracks);

} // namespace brx::audio
