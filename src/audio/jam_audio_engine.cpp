/*
 * Implements the jam engine: it opens one output (the preferred device, else the system default),
 * loads each requested track as a paused voice in that output's mixer, and drives play, pause,
 * seek and both volume kinds by queuing mixer commands and publishing them with one commit.
 * `m_tracks` maps track ids to voice pointers owned by the current output's mixer, so every
 * operation on a voice needs `m_manager` to still be the output that made it. `m_error` keeps the
 * last load, play or re-initialisation failure for `status`, and the three device-name fields
 * describe the selection that `output_device_selection` reports. The free functions build the
 * quoted and listed texts written to the audio log.
 */
#include "audio/jam_audio_engine.h"

#include "audio/audio_logging.h"
#include "audio/chained_wav_reader.h"
#include "audio/sound_source.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sys/stat.h>

namespace brx::audio {

namespace {

    // Each text is stored in `m_error` and also returned, so the status and the caller see the
    // same words.
    constexpr const char* kNoManager = "Audio manager not initialized";
    constexpr const char* kNothingLoaded = "No native audio tracks are loaded";

    // Puts the separator only between items, so an empty vector gives an empty string and {"a",
    // "b"} with " | " gives "a | b".
    std::string join(const std::vector<std::string>& items, std::string_view separator)
    {
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i)
                out += separator;
            out += items[i];
        }
        return out;
    }

    Json text_array(const std::vector<std::string>& items)
    {
        Json out = Json::array();
        for (const auto& item : items)
            out.push_back(item);
        return out;
    }

} // namespace

// Field names become camelCase keys, and the three id lists become JSON arrays of strings.
Json AudioEngineStatus::to_json() const
{
    Json out = Json::object();
    out["ready"] = ready;
    out["playing"] = playing;
    out["phase"] = phase;
    out["currentTimeSeconds"] = current_time_seconds;
    out["requestedTrackIds"] = text_array(requested_track_ids);
    out["loadingTrackIds"] = text_array(loading_track_ids);
    out["loadedTrackIds"] = text_array(loaded_track_ids);
    out["usingMp3Fallback"] = using_mp3_fallback;
    out["message"] = message;
    out["errorMessage"] = json_or_null(error_message);
    return out;
}

// Worked values: 0.5 gives 20·log10(0.5) ≈ -6.02 dB, 2.0 gives about +6.02 dB, and 0, negatives or
// NaN give -60, which `level_to_factor` in the mixer turns into a factor of exactly 0.
double volume_to_level_db(double volume)
{
    if (std::isnan(volume) || volume <= 0.0)
        return -60.0;
    if (std::fabs(volume - 1.0) < std::numeric_limits<double>::epsilon())
        return 0.0;
    return static_cast<double>(static_cast<float>(20.0 * std::log10(volume)));
}

std::string audio_log_quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escape[12];
                std::snprintf(escape, sizeof escape, "\\u{%x}", c);
                out += escape;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string audio_log_list(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        out += audio_log_quoted(items[i]);
    }
    return out + "]";
}

// Prints a present name as Some("X") and an absent one as None.
std::string audio_log_optional_name(const std::optional<std::string>& name)
{
    return name ? "Some(" + audio_log_quoted(*name) + ")" : "None";
}

std::string audio_log_position(double seconds)
{
    // Fixed notation without a precision is the shortest text that reads back as the same value.
    char text[400];
    // The buffer is large because the biggest finite double has 309 integer digits in fixed form.
    // Callers pass only clamped, non-NaN positions, so 1.5 prints as "1.5".
    auto result = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
    return std::string(text, result.ptr);
}

std::string audio_log_track_description(const TrackRequest& track)
{
    // For example, {"bass", {"a.wav", "b.wav"}} becomes bass:2:["a.wav", "b.wav"].
    return track.first + ":" + std::to_string(track.second.size()) + ":"
        + audio_log_list(track.second);
}

// Private, so engines come only from `new_with_device`, which fills in the output and the device
// fields.
JamAudioEngine::JamAudioEngine(std::shared_ptr<AudioBackend> backend)
    : m_backend(std::move(backend))
{
}

JamAudioEngine::~JamAudioEngine() = default;

// The resolution's names are stored before `create_manager` runs, because that call overwrites
// them when the preferred device will not open. A null manager still yields an engine, and
// `load_tracks` then reports `kNoManager`.
JamAudioEngine JamAudioEngine::new_with_device(
    const std::optional<std::string>& preferred, std::shared_ptr<AudioBackend> backend)
{
    JamAudioEngine engine(std::move(backend));
    engine.m_preferred_device_name = normalize_device_name(preferred);
    auto resolution
        = resolve_output_device(engine.m_backend->enumerator(), engine.m_preferred_device_name);
    engine.m_active_device_name = resolution.active_device_name;
    engine.m_fallback_message = resolution.fallback_message;
    engine.m_manager = engine.create_manager(resolution.device);
    return engine;
}

std::unique_ptr<AudioOutput> JamAudioEngine::create_manager(
    const std::optional<DeviceHandle>& device)
{
    if (device) {
        if (auto output = m_backend->open_output(device))
            return std::move(*output);
        // The preferred device was found but would not open. The fallback message and active name
        // then describe the default device, naming it only when the enumerator knows its display
        // name.
        log_audio_event("[audio_engine] preferred_device_init_failed falling_back_to_default");
        auto& enumerator = m_backend->enumerator();
        std::optional<std::string> default_name;
        if (auto handle = enumerator.default_output_device()) {
            if (auto name = device_display_name(enumerator, *handle))
                default_name = *name;
        }
        const std::string suffix = default_name ? " (" + *default_name + ")" : "";
        m_fallback_message
            = "Could not open preferred output device. Using system default" + suffix + ".";
        m_active_device_name = default_name;
    }
    // Without a device (or after the failure above), the system default is opened; on failure the
    // result is null and only the log records why.
    auto output = m_backend->open_output(std::nullopt);
    if (!output) {
        log_audio_event("[audio_engine] manager_init_failed error=" + output.error());
        return nullptr;
    }
    return std::move(*output);
}

// Only queues the main-level command; each caller commits it together with its own commands.
void JamAudioEngine::reapply_output_volume()
{
    if (m_manager)
        m_manager->mixer().set_main_level(volume_to_level_db(m_output_volume));
}

void JamAudioEngine::stop_and_drop_tracks()
{
    // `remove_voice` marks each voice for the next commit and tells its streamer to quit. This
    // commit lets the output drop them at its next block. Without an output, the ids are just
    // forgotten.
    if (m_manager && !m_tracks.empty()) {
        Mixer& mixer = m_manager->mixer();
        for (auto& [id, track] : m_tracks)
            mixer.remove_voice(track.sound);
        // Removals never wait for room in the queue, so this commit holds nothing that can fail.
        (void)mixer.commit();
    }
    m_tracks.clear();
}

Status JamAudioEngine::load_tracks(const std::vector<TrackRequest>& tracks)
{
    if (!m_manager) {
        m_error = kNoManager;
        return fail(kNoManager);
    }
    std::vector<std::string> descriptions;
    std::vector<std::string> ids;
    for (const auto& track : tracks) {
        descriptions.push_back(audio_log_track_description(track));
        ids.push_back(track.first);
    }
    log_audio_event(
        "[audio_engine] load_tracks_start requested_tracks=" + audio_log_list(descriptions));
    // Both lists are set before any work; the loading list is cleared only after every track has
    // been tried.
    m_requested_track_ids = ids;
    m_loading_track_ids = ids;
    stop_and_drop_tracks();

    Mixer& mixer = m_manager->mixer();
    // Frees retired voices the output has finished with, so their slots count again toward the
    // mixer's voice limit.
    mixer.collect_garbage();
    std::vector<std::string> failures;
    std::map<std::string, TrackState> loaded;
    for (const auto& [id, paths] : tracks) {
        // A track without files is skipped without counting as a failure, so it is missing from
        // the loaded ids while the load can still succeed.
        if (paths.empty()) {
            log_audio_event("[audio_engine] load_tracks_skip_empty track_id=" + id);
            continue;
        }
        for (const auto& path : paths) {
            struct stat st { };
            // The existence check only feeds the log; opening is tried whatever it says.
            const bool exists = ::stat(path.c_str(), &st) == 0;
            log_audio_event("[audio_engine] load_tracks_path track_id=" + id + " path=" + path
                + " exists=" + (exists ? "true" : "false"));
        }
        const std::string joined = join(paths, " | ");
        // A placeholder failure that both branches below replace.
        Result<std::unique_ptr<SoundSource>> source = fail("");
        if (paths.size() == 1) {
            source = open_sound_file(paths.front(), mixer.sample_rate());
        } else {
            auto reader = ChainedWavReader::create(paths);
            if (!reader) {
                const auto& error = reader.error().display();
                log_audio_event("[audio_engine] Failed to stitch native track " + id + " paths=["
                    + joined + "]: " + error);
                failures.push_back("failed to stitch track " + id + ": " + error);
                continue;
            }
            source = open_sound_stream(std::move(*reader), mixer.sample_rate());
        }
        if (!source) {
            log_audio_event("[audio_engine] Failed to load native track " + id + " paths=[" + joined
                + "]: " + source.error());
            failures.push_back("failed to load track " + id + ": " + source.error());
            continue;
        }
        // Each track is committed on its own, so a track counts as loaded only once the output has
        // taken it; one the output could not take is a failure to start, and its sound is gone.
        auto added = mixer.add_voice(std::move(*source));
        // `add_voice` succeeds with null when every voice slot is taken, and fails when no
        // streamer thread could start. Both cases end up in `started` as a failure.
        Voice* voice = added ? *added : nullptr;
        Status started
            = fail(added ? std::string("the main track has no free voice") : added.error());
        if (voice) {
            mixer.set_state(voice, PlaybackState::Paused);
            // If this commit fails, the mixer's roll-back frees the voice it just added, so the
            // `continue` below leaves nothing behind.
            started = mixer.commit();
        }
        if (!started) {
            log_audio_event("[audio_engine] Failed to start native track " + id + " paths=["
                + joined + "]: " + started.error());
            failures.push_back("failed to start track " + id + ": " + started.error());
            continue;
        }
        // A recurring id keeps the later track; the earlier sound is stopped and freed rather than
        // left paused in the mixer for the rest of the process.
        if (auto previous = loaded.find(id); previous != loaded.end())
            mixer.remove_voice(previous->second.sound);
        loaded[id] = TrackState { voice };
    }
    // The old tracks were already removed by `stop_and_drop_tracks`. Tracks that did load are kept
    // even when others failed, but `m_error` then keeps the engine out of the ready state.
    m_tracks = std::move(loaded);
    m_loading_track_ids.clear();

    if (failures.empty()) {
        reapply_output_volume();
        // The output volume is reapplied only after a clean load. A failure of that commit joins
        // the list of failures.
        if (auto applied = mixer.commit(); !applied)
            failures.push_back(applied.error());
    } else {
        // Publishes the removals of recurring ids.
        (void)mixer.commit();
    }
    if (!failures.empty()) {
        // For example, two bad tracks give "failed to load track a: …, failed to start track b:
        // …".
        const std::string joined = join(failures, ", ");
        log_audio_event("[audio_engine] load_tracks_failed error=" + joined);
        m_error = joined;
        return fail(joined);
    }
    m_error.reset();
    log_audio_event(
        "[audio_engine] load_tracks_ready loaded_track_ids=" + audio_log_list(loaded_track_ids()));
    return ok();
}

Status JamAudioEngine::play()
{
    if (m_tracks.empty()) {
        m_error = kNothingLoaded;
        return fail(kNothingLoaded);
    }
    // Tracks exist only after `load_tracks` found an output, and `reinit_with_device` clears them
    // before it can drop the output. So a non-empty map implies `m_manager` is set.
    Mixer& mixer = m_manager->mixer();
    for (auto& [id, track] : m_tracks)
        mixer.set_state(track.sound, PlaybackState::Playing);
    // Queued in the same commit as the state changes, so the level and the start take effect in
    // the same block.
    reapply_output_volume();
    if (auto committed = mixer.commit(); !committed) {
        m_error = committed.error();
        // A failed commit rolls back every queued command, so no track starts and the error stays
        // in the status.
        return committed;
    }
    m_error.reset();
    log_audio_event("[audio_engine] play loaded_track_ids=" + audio_log_list(loaded_track_ids()));
    return ok();
}

Status JamAudioEngine::pause()
{
    // Without tracks, pausing succeeds and sends nothing. A failed commit is returned but not
    // stored in `m_error`.
    if (m_manager && !m_tracks.empty()) {
        Mixer& mixer = m_manager->mixer();
        for (auto& [id, track] : m_tracks)
            mixer.set_state(track.sound, PlaybackState::Paused);
        TRY(mixer.commit());
    }
    log_audio_event("[audio_engine] pause");
    return ok();
}

Status JamAudioEngine::seek(double seconds)
{
    // NaN and negative times become 0. For example, 2.5 s at 48000 Hz rounds to frame 120000.
    const double position = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
    if (m_manager && !m_tracks.empty()) {
        Mixer& mixer = m_manager->mixer();
        const double frames = std::round(position * mixer.sample_rate());
        // Far beyond any sound's end; the cap only keeps the conversion defined.
        const auto frame = frames >= 9.0e18 ? std::uint64_t { 9'000'000'000'000'000'000ULL }
                                            : static_cast<std::uint64_t>(frames);
        // Every track gets the same frame in one commit, and each seek takes a new generation in
        // the mixer, so the tracks restart aligned.
        for (auto& [id, track] : m_tracks)
            mixer.seek(track.sound, frame);
        TRY(mixer.commit());
    }
    log_audio_event("[audio_engine] seek position_seconds=" + audio_log_position(position));
    return ok();
}

Status JamAudioEngine::set_track_volume(const std::string& track_id, double volume)
{
    // An unknown id or a missing output counts as success with nothing changed.
    auto it = m_tracks.find(track_id);
    if (it == m_tracks.end() || !m_manager)
        return ok();
    Mixer& mixer = m_manager->mixer();
    mixer.set_voice_level(it->second.sound, volume_to_level_db(volume));
    return mixer.commit();
}

Status JamAudioEngine::set_output_volume(double volume)
{
    const double previous = m_output_volume;
    // The clamped volume is kept even without an output, so a later load, play or
    // re-initialisation applies it.
    m_output_volume = std::isnan(volume) ? 0.0 : std::max(volume, 0.0);
    if (m_manager) {
        reapply_output_volume();
        if (auto committed = m_manager->mixer().commit(); !committed) {
            // The main track still plays at the level of the volume kept.
            m_output_volume = previous;
            return committed;
        }
    }
    return ok();
}

Status JamAudioEngine::reinit_with_device(const std::optional<std::string>& name)
{
    // Re-initialisation discards every track, so the caller has to load again afterwards.
    stop_and_drop_tracks();
    m_requested_track_ids.clear();
    m_loading_track_ids.clear();
    m_error.reset();

    // Saved so the selection can be restored if the old output ends up still in use.
    auto previous_preferred = m_preferred_device_name;
    auto previous_active = m_active_device_name;
    auto previous_fallback = m_fallback_message;

    m_preferred_device_name = normalize_device_name(name);
    auto resolution = resolve_output_device(m_backend->enumerator(), m_preferred_device_name);
    m_active_device_name = resolution.active_device_name;
    m_fallback_message = resolution.fallback_message;
    auto output = create_manager(resolution.device);
    if (!output && m_manager) {
        // Some drivers hold one output at a time and refuse a second open while the previous
        // output runs (SDL's dummy and disk drivers do). The previous output is closed then and the
        // new one opened in its place; should that fail too, the previous device is opened again,
        // so that the engine is never left without the output it had.
        const std::optional<DeviceHandle> previous_device = m_manager->device();
        m_manager.reset();
        // The first `create_manager` call may have rewritten these with fallback text, so they are
        // reset before the retry recomputes them.
        m_active_device_name = resolution.active_device_name;
        m_fallback_message = resolution.fallback_message;
        output = create_manager(resolution.device);
        if (!output) {
            if (auto reopened = m_backend->open_output(previous_device))
                m_manager = std::move(*reopened);
        }
    }
    if (!output) {
        // The previous output stays in use, so the selection keeps describing it.
        if (m_manager) {
            m_preferred_device_name = std::move(previous_preferred);
            m_active_device_name = std::move(previous_active);
            m_fallback_message = std::move(previous_fallback);
        }
        // The error is set even when the previous output was kept.
        m_error = kNoManager;
        return fail(kNoManager);
    }
    // Replaces the old output, if one is still held, which destroys it here.
    m_manager = std::move(output);
    reapply_output_volume();
    // A new output's queue is empty, so this commit always goes through.
    (void)m_manager->mixer().commit();
    log_audio_event("[audio_engine] reinit_output_device preferred="
        + audio_log_optional_name(m_preferred_device_name)
        + " active=" + audio_log_optional_name(m_active_device_name));
    return ok();
}

AudioEngineStatus JamAudioEngine::status() const
{
    AudioEngineStatus status;
    status.loaded_track_ids = loaded_track_ids();
    status.requested_track_ids = m_requested_track_ids;
    status.loading_track_ids = m_loading_track_ids;
    status.error_message = m_error;
    // Without an output the rate is 0, and the check below skips the position so nothing is
    // divided by zero.
    const double rate = m_manager ? static_cast<double>(m_manager->mixer().sample_rate()) : 0.0;
    for (const auto& [id, track] : m_tracks) {
        // The engine counts as playing if any track is playing, and the current time is the
        // furthest position among the tracks.
        if (counts_as_playing(track.sound->state()))
            status.playing = true;
        if (rate > 0) {
            const double seconds = static_cast<double>(track.sound->position_frames()) / rate;
            if (!std::isnan(seconds))
                status.current_time_seconds = std::max(status.current_time_seconds, seconds);
        }
    }
    status.ready = !m_tracks.empty() && !m_error;
    const std::size_t loaded = m_tracks.size();
    // Phases are chosen in order: error, loading, idle, playing, ready. For example, three loaded
    // and paused tracks with no error give "ready with 3 track(s)".
    if (m_error) {
        status.phase = "error";
        status.message = "error: " + *m_error;
    } else if (!m_loading_track_ids.empty()) {
        status.phase = "loading";
        status.message = "loading " + std::to_string(loaded) + " of "
            + std::to_string(m_requested_track_ids.size()) + " track(s)";
    } else if (m_tracks.empty()) {
        status.phase = "idle";
        status.message = "idle";
    } else if (status.playing) {
        status.phase = "playing";
        status.message = "playing " + std::to_string(loaded) + " track(s)";
    } else {
        status.phase = "ready";
        status.message = "ready with " + std::to_string(loaded) + " track(s)";
    }
    return status;
}

AudioOutputDeviceSelection JamAudioEngine::output_device_selection() const
{
    return build_output_device_selection(
        m_preferred_device_name, m_active_device_name, m_fallback_message);
}

std::vector<std::string> JamAudioEngine::loaded_track_ids() const
{
    std::vector<std::string> ids;
    // Ids come out in the map's sorted order, not in request order: a request for b then a lists
    // ["a", "b"].
    for (const auto& [id, track] : m_tracks)
        ids.push_back(id);
    return ids;
}

} // namespace brx::audio
