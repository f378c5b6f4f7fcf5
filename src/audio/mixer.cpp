#include "audio/mixer.h"

#include "core/os_error.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

namespace brx::audio {

bool counts_as_playing(PlaybackState state)
{
    return state != PlaybackState::Paused && state != PlaybackState::WaitingToResume
        && state != PlaybackState::Stopped;
}

float level_to_factor(double level_db)
{
    if (std::isnan(level_db) || level_db <= -60.0)
        return 0.0F;
    const double factor = std::pow(10.0, level_db / 20.0);
    if (!(factor < static_cast<double>(kMaxGainFactor)))
        return kMaxGainFactor;
    return static_cast<float>(factor);
}

// ---- Voice ---------------------------------------------------------------------------------

Voice::Voice(std::unique_ptr<SoundSource> source)
    : m_source(std::move(source))
{
    for (auto& block : m_blocks)
        block.samples.assign(kBlockFrames * kOutputChannels, 0.0F);
}

Status Voice::start_streamer()
{
    try {
        m_streamer = std::thread([this] { stream(); });
    } catch (const std::system_error& error) {
        return fail("no thread could be started to stream the sound ("
            + error_code_text(error.code()) + ")");
    }
    return ok();
}

Voice::~Voice()
{
    request_quit();
    if (m_streamer.joinable())
        m_streamer.join();
}

void Voice::request_seek(std::uint64_t generation, std::uint64_t frame)
{
    {
        std::lock_guard lock(m_mutex);
        m_requested_generation = generation;
        m_requested_frame = frame;
        m_seek_pending = true;
    }
    m_wake.notify_one();
}

void Voice::request_quit()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_one();
}

void Voice::stream()
{
    using namespace std::chrono_literals;
    std::uint64_t generation = 0;
    std::uint64_t frame = 0;
    bool ended = false;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            if (m_quit)
                break;
            if (m_seek_pending) {
                generation = m_requested_generation;
                frame = m_requested_frame;
                m_seek_pending = false;
                lock.unlock();
                m_source->seek(frame);
                ended = false;
                continue;
            }
            const bool full = m_write_index.load(std::memory_order_relaxed)
                    - m_read_index.load(std::memory_order_acquire)
                >= kBlockCount;
            // The output frees blocks without waking anyone (it must not touch a lock), so a full
            // ring is polled; ten milliseconds is far below the ring's depth (about 0.7 s at 48
            // kHz).
            if (ended || full) {
                m_wake.wait_for(lock, ended ? 50ms : 10ms);
                continue;
            }
        }
        const std::uint64_t write = m_write_index.load(std::memory_order_relaxed);
        Block& block = m_blocks[write % kBlockCount];
        const std::size_t n = m_source->read(block.samples.data(), kBlockFrames);
        block.generation = generation;
        block.start_frame = frame;
        block.frames = n;
        block.end = n == 0;
        m_write_index.store(write + 1, std::memory_order_release);
        frame += n;
        ended = n == 0;
    }
    // Closes the decoder and its files as soon as the sound is gone, not when it is freed.
    m_source.reset();
}

// ---- Mixer: control side -------------------------------------------------------------------

Mixer::Mixer(std::uint32_t sample_rate)
    : m_sample_rate(sample_rate)
{
}

Mixer::~Mixer()
{
    // The output has stopped calling `render` by now; freeing a voice joins its streamer.
    m_retired.clear();
    m_live.clear();
}

bool Mixer::make_room()
{
    using namespace std::chrono_literals;
    const auto has_room = [this] {
        return m_queue_written - m_queue_consumed.load(std::memory_order_acquire) < kQueueSize;
    };
    if (has_room())
        return true;
    // The queue is far larger than one operation's commands, and every block the output renders
    // empties it; it is full only when the output has stalled. The caller holds the engine lock,
    // so the wait is short, and it is not repeated while the output still renders nothing.
    const std::uint64_t renders = m_renders.load(std::memory_order_acquire);
    if (m_stalled_at == renders)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + m_command_wait;
    while (!has_room()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            m_stalled_at = m_renders.load(std::memory_order_acquire);
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void Mixer::push(const Command& command)
{
    if (m_commit_failed)
        return;
    if (!make_room()) {
        m_commit_failed = true;
        return;
    }
    m_queue[m_queue_written % kQueueSize] = command;
    ++m_queue_written;
}

Result<Voice*> Mixer::add_voice(std::unique_ptr<SoundSource> source)
{
    collect_garbage();
    std::size_t slots_in_use = m_live.size() + m_retired.size();
    if (slots_in_use >= kMaxVoices)
        return nullptr;
    std::unique_ptr<Voice> voice(new Voice(std::move(source)));
    TRY(voice->start_streamer());
    Voice* raw = voice.get();
    m_live.push_back(std::move(voice));
    m_added.push_back(raw);
    push(Command { CommandKind::Add, raw });
    return raw;
}

void Mixer::set_state(Voice* voice, PlaybackState state)
{
    Command command { CommandKind::State, voice };
    command.state = state;
    push(command);
}

void Mixer::seek(Voice* voice, std::uint64_t frame)
{
    const std::uint64_t generation = m_next_generation++;
    push(Command { CommandKind::Seek, voice, generation, frame });
    // The streamer hears of the seek only with the commit, so that a seek the output never gets
    // cannot move the streamer alone. The output may apply it before the streamer has caught up;
    // it then simply waits a block for the new generation.
    m_seeks.push_back(PendingSeek { voice, generation, frame });
}

void Mixer::set_voice_level(Voice* voice, double level_db)
{
    Command command { CommandKind::VoiceGain, voice };
    command.gain = level_to_factor(level_db);
    push(command);
}

void Mixer::set_main_level(double level_db)
{
    Command command { CommandKind::MainGain };
    command.gain = level_to_factor(level_db);
    push(command);
}

void Mixer::remove_voice(Voice* voice)
{
    auto it = std::find_if(
        m_live.begin(), m_live.end(), [voice](const auto& v) { return v.get() == voice; });
    if (it == m_live.end())
        return;
    const std::uint64_t commit = m_commit_sequence + 1;
    voice->m_removed_at.store(commit, std::memory_order_relaxed);
    voice->request_quit();
    m_retired.push_back(Retired { std::move(*it), commit });
    m_live.erase(it);
}

Status Mixer::commit()
{
    const bool failed = m_commit_failed;
    if (failed)
        roll_back();
    ++m_commit_sequence;
    m_queue_published.store(m_queue_written, std::memory_order_release);
    // Published even for a failed commit: the removals marked with it still take effect.
    m_committed.store(m_commit_sequence, std::memory_order_release);
    for (const auto& seek : m_seeks)
        seek.voice->request_seek(seek.generation, seek.frame);
    m_seeks.clear();
    m_added.clear();
    m_commit_failed = false;
    if (failed)
        return fail(kOutputNotResponding);
    return ok();
}

void Mixer::roll_back()
{
    // Unpublished commands were never visible to the output.
    m_queue_written = m_queue_published.load(std::memory_order_relaxed);
    m_seeks.clear();
    // Nor were the sounds this commit added, so they are freed at once, whether or not they were
    // also removed within it.
    const auto added = [this](const Voice* voice) {
        return std::find(m_added.begin(), m_added.end(), voice) != m_added.end();
    };
    std::erase_if(m_live, [&](const auto& voice) { return added(voice.get()); });
    std::erase_if(m_retired, [&](const Retired& r) { return added(r.voice.get()); });
}

void Mixer::collect_garbage()
{
    const std::uint64_t seen = m_seen_commit.load(std::memory_order_acquire);
    std::erase_if(m_retired, [seen](const Retired& r) { return r.commit <= seen; });
}

// ---- Mixer: output side --------------------------------------------------------------------

void Mixer::apply_commands()
{
    const std::uint64_t published = m_queue_published.load(std::memory_order_acquire);
    std::uint64_t consumed = m_queue_consumed.load(std::memory_order_relaxed);
    for (; consumed < published; ++consumed) {
        const Command& command = m_queue[consumed % kQueueSize];
        Voice* voice = command.voice;
        switch (command.kind) {
        case CommandKind::Add:
            if (m_voice_count < kMaxVoices)
                m_voices[m_voice_count++] = voice;
            break;
        case CommandKind::State:
            voice->m_state = command.state;
            break;
        case CommandKind::Seek:
            voice->m_generation = command.a;
            voice->m_position = command.b;
            break;
        case CommandKind::VoiceGain:
            voice->m_gain = command.gain;
            break;
        case CommandKind::MainGain:
            m_main_gain = command.gain;
            break;
        }
    }
    m_queue_consumed.store(consumed, std::memory_order_release);
}

void Mixer::drop_removed_voices(std::uint64_t committed)
{
    for (std::size_t i = 0; i < m_voice_count;) {
        Voice* voice = m_voices[i];
        const std::uint64_t removed_at = voice->m_removed_at.load(std::memory_order_relaxed);
        if (removed_at == 0 || removed_at > committed) {
            ++i;
            continue;
        }
        m_voices[i] = m_voices[--m_voice_count];
        voice->m_state = PlaybackState::Stopped;
        voice->m_published_state.store(PlaybackState::Stopped, std::memory_order_release);
    }
}

Mixer::Reach Mixer::reach(Voice& voice, std::size_t wanted) const
{
    const std::uint64_t write = voice.m_write_index.load(std::memory_order_acquire);
    std::uint64_t ready_to = voice.m_position;
    for (std::uint64_t i = voice.m_read_index.load(std::memory_order_relaxed); i < write; ++i) {
        const auto& block = voice.m_blocks[i % Voice::kBlockCount];
        if (block.generation < voice.m_generation)
            continue;
        if (block.generation > voice.m_generation)
            break;
        if (block.end) {
            // A position beyond the end (reached by playing silence, or by a seek past it) is at
            // the end too.
            if (block.start_frame <= ready_to)
                return Reach { static_cast<std::size_t>(ready_to - voice.m_position), true };
            break;
        }
        const std::uint64_t block_end = block.start_frame + block.frames;
        if (block_end <= ready_to)
            continue;
        if (block.start_frame > ready_to)
            break;
        ready_to = block_end;
        if (ready_to - voice.m_position >= wanted)
            return Reach { wanted, false };
    }
    return Reach { static_cast<std::size_t>(ready_to - voice.m_position), false };
}

void Mixer::mix_voice(Voice& voice, float* out, std::size_t frames)
{
    std::size_t done = 0;
    const std::uint64_t write = voice.m_write_index.load(std::memory_order_acquire);
    std::uint64_t read = voice.m_read_index.load(std::memory_order_relaxed);
    while (done < frames && read < write) {
        const auto& block = voice.m_blocks[read % Voice::kBlockCount];
        if (block.generation < voice.m_generation) {
            ++read;
            continue;
        }
        if (block.generation > voice.m_generation)
            break;
        if (block.end) {
            // Past its end the sound plays silence and its position follows the timeline. The
            // end block stays until a seek, so the sound knows its end on every later block.
            if (block.start_frame <= voice.m_position) {
                voice.m_position += frames - done;
                done = frames;
            }
            break;
        }
        const std::uint64_t block_end = block.start_frame + block.frames;
        if (block_end <= voice.m_position) {
            ++read;
            continue;
        }
        if (block.start_frame > voice.m_position)
            break;
        const std::size_t offset = static_cast<std::size_t>(voice.m_position - block.start_frame);
        const std::size_t n = std::min(block.frames - offset, frames - done);
        const float gain = voice.m_gain;
        const float* src = block.samples.data() + offset * kOutputChannels;
        float* dst = out + done * kOutputChannels;
        for (std::size_t i = 0; i < n * kOutputChannels; ++i)
            dst[i] += src[i] * gain;
        voice.m_position += n;
        done += n;
        if (offset + n == block.frames)
            ++read;
    }
    voice.m_read_index.store(read, std::memory_order_release);
}

std::size_t Mixer::render(float* out, std::size_t frames)
{
    // The commit count first: the queue read after it holds every command of that commit.
    const std::uint64_t committed = m_committed.load(std::memory_order_acquire);
    apply_commands();
    drop_removed_voices(committed);
    std::fill(out, out + frames * kOutputChannels, 0.0F);

    // Every playing sound advances by the same count, so the tracks stay sample-aligned even when
    // one streamer falls behind. A sound at its end can advance any count (it plays silence); when
    // every playing sound ends within this block, the timeline stops at the end of the longest.
    std::size_t advance = frames;
    bool any_playing = false;
    bool all_end = true;
    std::size_t longest_to_end = 0;
    for (std::size_t i = 0; i < m_voice_count; ++i) {
        Voice& voice = *m_voices[i];
        if (!counts_as_playing(voice.m_state))
            continue;
        any_playing = true;
        const Reach r = reach(voice, frames);
        if (r.ends) {
            longest_to_end = std::max(longest_to_end, r.frames);
        } else {
            all_end = false;
            advance = std::min(advance, r.frames);
        }
    }
    if (any_playing && all_end) {
        advance = longest_to_end;
        if (advance == 0) {
            for (std::size_t i = 0; i < m_voice_count; ++i)
                if (counts_as_playing(m_voices[i]->m_state))
                    m_voices[i]->m_state = PlaybackState::Paused;
        }
    }
    for (std::size_t i = 0; i < m_voice_count; ++i) {
        Voice& voice = *m_voices[i];
        if (counts_as_playing(voice.m_state) && advance > 0) {
            mix_voice(voice, out, advance);
        } else {
            // Drops blocks of an earlier seek so that the streamer can refill the ring.
            std::uint64_t read = voice.m_read_index.load(std::memory_order_relaxed);
            const std::uint64_t write = voice.m_write_index.load(std::memory_order_acquire);
            while (read < write
                && voice.m_blocks[read % Voice::kBlockCount].generation < voice.m_generation)
                ++read;
            voice.m_read_index.store(read, std::memory_order_release);
        }
    }
    const float main_gain = m_main_gain;
    for (std::size_t i = 0; i < frames * kOutputChannels; ++i) {
        const float sample = out[i] * main_gain;
        // NaN fails both comparisons and becomes silence.
        out[i]
            = sample >= -1.0F ? (sample <= 1.0F ? sample : 1.0F) : (sample < -1.0F ? -1.0F : 0.0F);
    }
    for (std::size_t i = 0; i < m_voice_count; ++i) {
        Voice& voice = *m_voices[i];
        voice.m_published_position.store(voice.m_position, std::memory_order_release);
        voice.m_published_state.store(voice.m_state, std::memory_order_release);
    }
    // Last: from here on this callback touches no sound, so those removed up to this commit may go.
    m_seen_commit.store(committed, std::memory_order_release);
    m_renders.fetch_add(1, std::memory_order_release);
    return advance;
}

} // namespace brx::audio
