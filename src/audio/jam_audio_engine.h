// `JamAudioEngine` plays the stems of one jam in sync: one output connection, one streaming sound
// per track on the mixer's main track, a gain per track and one for the main track.
//
// Every operation sends its commands to all tracks back to back and commits them together, so
// they take effect in the same output block. The engine has no lock of its own: it lives under the
// engine mutex of the bridge state and each operation runs to its end there. Failures of load,
// play and re-initialisation are kept in `error` for the status and returned as texts; everything
// that matters for support is written to the audio log.
#pragma once

#include "audio/audio_devices.h"
#include "audio/audio_output.h"
#include "core/json.h"
#include "core/result.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brx::audio {

// A track of a load request: its id and its files (one file, or several WAV pieces of one stream).
using TrackRequest = std::pair<std::string, std::vector<std::string>>;

struct TrackState {
    // The track's sound in the mixer of the engine's current output. Dropping the state sends
    // nothing to the sound.
    Voice* sound = nullptr;
};

struct AudioEngineStatus {
    bool ready = false;
    bool playing = false;
    std::string phase = "idle";
    double current_time_seconds = 0.0;
    std::vector<std::string> requested_track_ids;
    std::vector<std::string> loading_track_ids;
    std::vector<std::string> loaded_track_ids;
    bool using_mp3_fallback = false;
    std::string message = "idle";
    std::optional<std::string> error_message;

    Json to_json() const;
    bool operator==(const AudioEngineStatus&) const = default;
};

// The gain law: a linear volume as a level in decibels (-60 for v <= 0, exactly 0 within one
// machine epsilon of 1, else 20 log10 v rounded to a 32-bit float). A volume that is not a number
// is silence.
double volume_to_level_db(double volume);

// Text forms of the audio log.
std::string audio_log_quoted(std::string_view text);
std::string audio_log_list(const std::vector<std::string>& items);
std::string audio_log_optional_name(const std::optional<std::string>& name);
std::string audio_log_position(double seconds);
std::string audio_log_track_description(const TrackRequest& track);

class JamAudioEngine {
public:
    static JamAudioEngine new_with_device(const std::optional<std::string>& preferred,
        std::shared_ptr<AudioBackend> backend = system_audio_backend());

    JamAudioEngine(JamAudioEngine&&) noexcept = default;
    JamAudioEngine& operator=(JamAudioEngine&&) noexcept = default;
    ~JamAudioEngine();

    // Opens the given device, else (or when it fails) the system default; may set the device
    // fields to describe the fallback. Never fails: no output is an absent result.
    std::unique_ptr<AudioOutput> create_manager(const std::optional<DeviceHandle>& device);

    Status load_tracks(const std::vector<TrackRequest>& tracks);
    // Play, pause, seek and the volumes fail only when the output cannot take their commands
    // (`kOutputNotResponding`); nothing of them is applied then.
    Status play();
    Status pause();
    Status seek(double seconds);
    Status set_track_volume(const std::string& track_id, double volume);
    Status set_output_volume(double volume);
    Status reinit_with_device(const std::optional<std::string>& name);

    AudioEngineStatus status() const;
    AudioOutputDeviceSelection output_device_selection() const;
    std::vector<std::string> loaded_track_ids() const;

    bool has_manager() const { return m_manager != nullptr; }
    double output_volume() const { return m_output_volume; }
    const std::optional<std::string>& error() const { return m_error; }
    // The output's mixer, for tests that render it by hand; null without an output.
    Mixer* mixer() const { return m_manager ? &m_manager->mixer() : nullptr; }

private:
    explicit JamAudioEngine(std::shared_ptr<AudioBackend> backend);
    void reapply_output_volume();
    void stop_and_drop_tracks();

    std::shared_ptr<AudioBackend> m_backend;
    std::unique_ptr<AudioOutput> m_manager;
    std::map<std::string, TrackState> m_tracks;
    std::vector<std::string> m_requested_track_ids;
    std::vector<std::string> m_loading_track_ids;
    std::optional<std::string> m_error;
    std::optional<std::string> m_preferred_device_name;
    std::optional<std::string> m_active_device_name;
    std::optional<std::string> m_fallback_message;
    double m_output_volume = 1.0;
};

} // namespace brx::audio
