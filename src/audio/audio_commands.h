// The audio commands' bodies: each locks the engine, runs one engine operation, stores the
// engine's fresh status in the cache and unlocks. Failures that the user could act on are handed
// to `report` (component "audio_engine", the action, the error text, extra tags) while the engine
// is still locked, and the call is rejected with the same text. The command layer decodes the
// arguments and binds `report` to the issue reporter with the settings loaded at that moment.
#pragma once

#include "audio/audio_bridge.h"
#include "core/json.h"
#include "core/result.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brx::audio {

inline constexpr std::string_view kAudioComponent = "audio_engine";

using AudioFailureReport = std::function<void(std::string_view component, std::string_view action,
    std::string_view error, const std::map<std::string, std::string>& tags)>;

Result<Json> audio_load_tracks(AudioEngineBridgeState& state,
    const std::vector<TrackRequest>& tracks, const AudioFailureReport& report);
Result<Json> audio_play(AudioEngineBridgeState& state, const AudioFailureReport& report);
Result<Json> audio_pause(AudioEngineBridgeState& state, const AudioFailureReport& report);
Result<Json> audio_seek(
    AudioEngineBridgeState& state, double position_seconds, const AudioFailureReport& report);
Result<Json> audio_set_track_volume(AudioEngineBridgeState& state, const std::string& track_id,
    double volume, const AudioFailureReport& report);
Result<Json> audio_set_output_volume(
    AudioEngineBridgeState& state, double volume, const AudioFailureReport& report);
Json audio_get_status(AudioEngineBridgeState& state);
Result<Json> audio_recover_output(AudioEngineBridgeState& state, const AudioFailureReport& report);
Result<Json> audio_list_output_devices(OutputDeviceEnumerator& enumerator);
Result<Json> audio_get_output_device(AudioEngineBridgeState& state);
// Saves the normalised name as the settings' preferred device in `data_home`, then re-opens the
// output on it. Nothing here is reported.
Result<Json> audio_set_output_device(AudioEngineBridgeState& state,
    const std::optional<std::string>& device_name, const std::filesystem::path& data_home);

// Decodes the `tracks` argument: an array of [id, [path, ...]] pairs. The error names what is
// wrong; the command layer wraps it in its own rejection text.
Result<std::vector<TrackRequest>> decode_track_requests(const Json& tracks);

} // namespace brx::audio
