// The mixer behind the audio output: one main track that sums every sound, scaled by its own gain
// and then by the main track's gain.
//
// Flow. Control code (under the engine's lock) queues commands and commits them; the output
// callback applies every committed command at the start of its next block, so the commands of one
// operation always land in the same block and tracks never drift apart. Each sound decodes ahead
// on its own streamer thread into a bounded single-producer ring of blocks tagged with a seek
// generation and a start frame. The callback only mixes: no lock, no allocation, no file I/O, no
// logging. When a playing sound's data has not arrived yet, every sound waits together (the block
// is silent and no position moves), so all tracks stay at the same source frame. The final output
// is clipped to full scale and non-numbers become silence.
//
// A commit is all or nothing. The command queue is bounded, and when the output has stalled it
// fills; a commit whose commands do not all fit hands none of them to the output: the sounds
// it added are freed at once (the output never saw them), its seeks never reach the streamers,
// and the caller gets an error to pass on. Only the first command that finds the queue full waits
// (briefly) for the output; while the output renders nothing more, later ones fail at once.
//
// Removal does not travel through the command queue: a removed sound is marked with the commit
// that removes it, the commit count is published on its own (also by a commit that failed), and
// the callback drops every marked sound whose commit it has seen before it mixes. A removed sound
// is freed on the control side only after a callback that dropped it has finished, so the callback
// never touches a freed sound.
//
// The sounds of a jam share one timeline. A playing sound that reaches its end keeps playing
// silence and its position keeps moving with the others, so a later seek, pause or play finds it
// where every other sound is. Only when every playing sound has reached its end does the timeline
// end: all of them pause together at the end of the longest.
//
// The mixer knows nothing of SDL: tests render it into a buffer with `render`.
#pragma once

#include "audio/sound_source.h"
#include "core/result.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brx::audio {

// The playback states of a sound. Commands take effect at once (no fades), so only playing,
// paused and stopped are ever entered; the sounds pause by themselves only when all of them have
// reached their end.
enum class PlaybackState : std::uint8_t {
    Playing,
    Pausing,
    Paused,
    WaitingToResume,
    Resuming,
    Stopping,
    Stopped
};

bool counts_as_playing(PlaybackState state);

// The error of a commit that the output could not take.
inline constexpr const char* kOutputNotResponding
    = "The audio output is not responding; the command was not applied";

// Linear gain of a level in decibels: silence at or below -60 dB (and for a level that is not a
// number); above, 10^(L/20), capped so that no sum of capped gains can overflow a float.
float level_to_factor(double level_db);
inline constexpr float kMaxGainFactor = 1.0e6F;

class Voice;

class Mixer {
public:
    static constexpr std::size_t kMaxVoices = 128;

    explicit Mixer(std::uint32_t sample_rate);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    std::uint32_t sample_rate() const { return m_sample_rate; }

    // Control side; one thread at a time. Commands become visible to the output only at `commit`.
    // A new sound starts paused at frame 0; answers null when every voice slot is taken, and an
    // error when no thread can be started to stream it (the sound is then freed). The sound
    // belongs to the mixer only once its commit succeeds; a failed commit frees it.
    Result<Voice*> add_voice(std::unique_ptr<SoundSource> source);
    void set_state(Voice* voice, PlaybackState state);
    void seek(Voice* voice, std::uint64_t frame);
    void set_voice_level(Voice* voice, double level_db);
    void set_main_level(double level_db);
    // Stops the sound at the next commit and frees it (with its decoder and files) once the output
    // has let go of it. A removal is never lost, however full the command queue is.
    void remove_voice(Voice* voice);
    // Hands the commands since the last commit to the output, all together, or none of them when
    // the queue could not take them all (`kOutputNotResponding`).
    Status commit();
    // Frees removed sounds that the output has let go of. Called by every control operation.
    void collect_garbage();
    std::size_t live_voice_count() const { return m_live.size(); }
    // Removed sounds that the output may still hold.
    std::size_t retired_voice_count() const { return m_retired.size(); }

    // Commands that fit in the queue; beyond them a command waits for the output, at most
    // `command_wait`, and its commit fails when the output does not take any.
    static constexpr std::size_t kQueueSize = 8192;
    static constexpr std::chrono::milliseconds kDefaultCommandWait { 250 };
    void set_command_wait(std::chrono::milliseconds wait) { m_command_wait = wait; }

    // Output side: mixes `frames` interleaved stereo frames into `out` and answers how many frames
    // advanced the sounds (fewer than `frames` while a playing sound waits for its data).
    std::size_t render(float* out, std::size_t frames);

private:
    enum class CommandKind : std::uint8_t { Add, State, Seek, VoiceGain, MainGain };
    struct Command {
        CommandKind kind = CommandKind::MainGain;
        Voice* voice = nullptr;
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        float gain = 0;
        PlaybackState state = PlaybackState::Paused;
    };

    // How far a playing sound can advance now: the frames of data ready for it (at most the
    // wanted count), and whether its end follows right after them.
    struct Reach {
        std::size_t frames = 0;
        bool ends = false;
    };

    void push(const Command& command);
    bool make_room();
    void roll_back();
    void apply_commands();
    void drop_removed_voices(std::uint64_t committed);
    Reach reach(Voice& voice, std::size_t wanted) const;
    void mix_voice(Voice& voice, float* out, std::size_t frames);

    std::uint32_t m_sample_rate;

    // Command queue: single producer (control), single consumer (output).
    std::array<Command, kQueueSize> m_queue;
    std::atomic<std::uint64_t> m_queue_published { 0 };
    std::atomic<std::uint64_t> m_queue_consumed { 0 };
    std::uint64_t m_queue_written = 0;

    // The open commit: whether a command of it found no room, the sounds it added and the seeks it
    // will send to the streamers once it succeeds.
    struct PendingSeek {
        Voice* voice;
        std::uint64_t generation;
        std::uint64_t frame;
    };
    bool m_commit_failed = false;
    std::vector<Voice*> m_added;
    std::vector<PendingSeek> m_seeks;

    // Blocks rendered so far, and the count at which a wait for room last gave up: as long as it
    // has not moved, the output is still stalled and a command fails without waiting again.
    std::atomic<std::uint64_t> m_renders { 0 };
    std::optional<std::uint64_t> m_stalled_at;
    std::chrono::milliseconds m_command_wait = kDefaultCommandWait;

    // Commits: counted by the control side and published after the queue, so that a callback that
    // sees commit N also sees every command of it. The callback answers the last commit it has
    // fully acted on once it has finished with the sounds.
    std::uint64_t m_commit_sequence = 0;
    std::atomic<std::uint64_t> m_committed { 0 };
    std::atomic<std::uint64_t> m_seen_commit { 0 };

    // Output-side state.
    std::array<Voice*, kMaxVoices> m_voices {};
    std::size_t m_voice_count = 0;
    float m_main_gain = 1.0F;

    // Control-side ownership.
    std::vector<std::unique_ptr<Voice>> m_live;
    struct Retired {
        std::unique_ptr<Voice> voice;
        // The commit that removes the sound.
        std::uint64_t commit;
    };
    std::vector<Retired> m_retired;
    std::uint64_t m_next_generation = 1;
};

// One streaming sound. Its public face is what status reads: state and position, published by the
// output after every block and read without blocking.
class Voice {
public:
    ~Voice();
    PlaybackState state() const { return m_published_state.load(std::memory_order_acquire); }
    std::uint64_t position_frames() const
    {
        return m_published_position.load(std::memory_order_acquire);
    }

private:
    friend class Mixer;
    static constexpr std::size_t kBlockCount = 16;
    static constexpr std::size_t kBlockFrames = 2048;

    struct Block {
        std::uint64_t generation = 0;
        std::uint64_t start_frame = 0;
        std::size_t frames = 0;
        bool end = false;
        std::vector<float> samples;
    };

    explicit Voice(std::unique_ptr<SoundSource> source);
    // Starts the streamer; fails with the reason when the system cannot start a thread.
    Status start_streamer();
    void request_seek(std::uint64_t generation, std::uint64_t frame);
    void request_quit();
    void stream();

    // Ring of decoded blocks: the streamer writes, the output reads.
    std::array<Block, kBlockCount> m_blocks;
    std::atomic<std::uint64_t> m_write_index { 0 };
    std::atomic<std::uint64_t> m_read_index { 0 };

    // Output-side playback state.
    PlaybackState m_state = PlaybackState::Paused;
    std::uint64_t m_position = 0;
    std::uint64_t m_generation = 0;
    float m_gain = 1.0F;

    std::atomic<PlaybackState> m_published_state { PlaybackState::Paused };
    std::atomic<std::uint64_t> m_published_position { 0 };

    // The commit that removes the sound; 0 while it stays. Written by the control side before that
    // commit is published.
    std::atomic<std::uint64_t> m_removed_at { 0 };

    // Control <-> streamer requests.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::uint64_t m_requested_generation = 0;
    std::uint64_t m_requested_frame = 0;
    bool m_seek_pending = false;
    bool m_quit = false;

    std::unique_ptr<SoundSource> m_source;
    std::thread m_streamer;
};

} // namespace brx::audio
