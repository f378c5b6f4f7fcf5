// Two figures of the audio preview:
//  1. Mixing cost per output block for 16 stereo stems at 48 kHz, as a share of the block's own
//     duration (goal: below 2%), next to a plain summation of the same 16 pre-decoded buffers
//     measured in the same run (the memory-bound floor any mixer pays).
//  2. Latency from play to the first non-silent sample written by SDL's disk audio driver.
#include "audio/jam_audio_engine.h"
#include "audio/mixer.h"
#include "core/clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sndfile.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace brx;
using namespace brx::audio;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kStems = 16;

// A stem decoded in advance: the streamer only copies, so the figure is the mixer's own cost.
class ToneSource final : public SoundSource {
public:
    explicit ToneSource(double hz)
    {
        m_frames.resize(kRate * 2 * 4);
        for (std::size_t i = 0; i < m_frames.size() / 2; ++i) {
            const auto v = static_cast<float>(
                0.05 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
            m_frames[2 * i] = v;
            m_frames[2 * i + 1] = -v;
        }
    }
    std::size_t read(float* out, std::size_t frames) override
    {
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = m_frames[2 * m_at];
            out[2 * i + 1] = m_frames[2 * m_at + 1];
            m_at = (m_at + 1) % (m_frames.size() / 2);
        }
        return frames;
    }
    void seek(std::uint64_t frame) override { m_at = frame % (m_frames.size() / 2); }
    std::uint32_t source_sample_rate() const override { return kRate; }

private:
    std::vector<float> m_frames;
    std::size_t m_at = 0;
};

void mixing_cost()
{
    Mixer mixer(kRate);
    std::vector<Voice*> voices;
    for (std::size_t i = 0; i < kStems; ++i)
        voices.push_back(
            mixer.add_voice(std::make_unique<ToneSource>(110.0 * static_cast<double>(i + 1))));
    for (auto* v : voices) {
        mixer.set_voice_level(v, -6.0);
        mixer.set_state(v, PlaybackState::Playing);
    }
    mixer.commit();

    std::vector<float> out(kBlock * 2);
    double mix_seconds = 0;
    std::size_t blocks = 0;
    while (blocks < 4000) {
        Stopwatch watch;
        const std::size_t advanced = mixer.render(out.data(), kBlock);
        const double took = watch.elapsed_seconds();
        if (advanced == kBlock) {
            mix_seconds += took;
            ++blocks;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Reference: the plain sum of 16 buffers into one, with gain and clip, nothing else.
    std::vector<std::vector<float>> buffers(kStems, std::vector<float>(kBlock * 2, 0.01F));
    double plain_seconds = 0;
    volatile float sink = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        Stopwatch watch;
        std::fill(out.begin(), out.end(), 0.0F);
        for (const auto& buffer : buffers)
            for (std::size_t i = 0; i < buffer.size(); ++i)
                out[i] += buffer[i] * 0.5F;
        for (auto& x : out)
            x = std::clamp(x, -1.0F, 1.0F);
        plain_seconds += watch.elapsed_seconds();
        sink = sink + out[b % out.size()];
    }

    const double block_seconds = static_cast<double>(kBlock) / kRate;
    const double per_block = mix_seconds / static_cast<double>(blocks);
    const double plain_per_block = plain_seconds / static_cast<double>(blocks);
    std::printf("mixing: %zu stereo stems, %zu-frame blocks at %u Hz\n", kStems, kBlock, kRate);
    std::printf("  mixer          %8.2f us/block = %.3f%% of the block's %.2f ms (goal < 2%%)\n",
        per_block * 1e6, 100.0 * per_block / block_seconds, block_seconds * 1e3);
    std::printf("  plain sum      %8.2f us/block = %.3f%%  (reference, same run)\n",
        plain_per_block * 1e6, 100.0 * plain_per_block / block_seconds);
    std::printf("  ratio mixer / plain sum: %.2f\n", per_block / plain_per_block);
}

void play_latency()
{
    const auto dir = std::filesystem::temp_directory_path()
        / ("brx-audio-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto device_file = dir / "device.raw";
    const auto wav = dir / "stem.wav";
    {
        SF_INFO info {};
        info.channels = 2;
        info.samplerate = kRate;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
        std::vector<float> frames(kRate * 2, 0.25F);
        sf_writef_float(file, frames.data(), kRate);
        sf_close(file);
    }
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", device_file.c_str(), 1);
    auto engine = JamAudioEngine::new_with_device(std::nullopt);
    if (!engine.load_tracks({ { "stem", { wav.string() } } })) {
        std::printf("latency: could not load the stem\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the streamer fill its ring
    const auto silent_bytes = std::filesystem::file_size(device_file);
    Stopwatch watch;
    (void)engine.play();
    double latency_ms = -1;
    while (watch.elapsed_seconds() < 5.0) {
        std::ifstream in(device_file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(silent_bytes));
        std::vector<char> bytes(
            (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto* samples = reinterpret_cast<const float*>(bytes.data());
        if (std::any_of(samples, samples + bytes.size() / sizeof(float),
                [](float x) { return x != 0.0F; })) {
            latency_ms = watch.elapsed_seconds() * 1e3;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::printf("latency: play to first non-silent sample on the disk driver: %.1f ms (one SDL "
                "buffer is %.1f ms)\n",
        latency_ms, 1024.0 / kRate * 1e3);
    engine = JamAudioEngine::new_with_device(std::nullopt); // closes the first device
    std::filesystem::remove_all(dir);
}

} // namespace

int main()
{
    mixing_cost();
    play_latency();
    return 0;
}
