// Four figures of the audio preview:
//  1. Mixing cost per output block for 16 stereo stems at 48 kHz, as a share of the block's own
//     duration (goal: below 2%), next to a plain summation of the same 16 pre-decoded buffers
//     measured in the same run (the memory-bound floor any mixer pays).
//  2. Latency from play to the first non-silent sample written by SDL's disk audio driver.
//  3. Whole-process CPU while the engine plays 8 FLAC stems, as a share of one core (goal: below
//     10%), next to the share that decoding the same files with libsndfile needs in real time.
//  4. Latency of the status command while another thread keeps loading a large jam (goal: p99
//     below 5 ms), next to the same poll with no load running.
// Usage: audio_bench [mixing|latency|stems-cpu|status-poll]... (no argument runs all four). The
// engine writes its log lines to standard error; redirect it to keep the figures readable.
#include "audio/audio_commands.h"
#include "audio/jam_audio_engine.h"
#include "audio/mixer.h"
#include "core/clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sndfile.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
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
    for (std::size_t i = 0; i < kStems; ++i) {
        auto added
            = mixer.add_voice(std::make_unique<ToneSource>(110.0 * static_cast<double>(i + 1)));
        if (!added || !*added) {
            std::fprintf(stderr, "could not add a voice: %s\n",
                added ? "no free voice" : added.error().c_str());
            std::exit(1);
        }
        voices.push_back(*added);
    }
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

// A scratch folder for fixtures, removed when the measurement ends.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view name)
        : m_path(std::filesystem::temp_directory_path()
              / ("brx-audio-bench-" + std::string(name) + "-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(m_path);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A stereo stem that sounds like a recording rather than a test tone: a few partials with a slow
// tremolo over low-level noise, so that the lossless coder has real residue to store and the
// decoder real work to do (a pure tone would decode far faster than any song).
bool write_stem(const std::filesystem::path& path, int format, double seconds, unsigned seed)
{
    SF_INFO info {};
    info.channels = 2;
    info.samplerate = kRate;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::mt19937 noise_source(seed);
    std::normal_distribution<float> noise(0.0F, 0.01F);
    const double base = 55.0 * (1.0 + seed % 12);
    constexpr std::size_t kChunk = 4096;
    std::vector<float> frames(kChunk * 2);
    const auto total = static_cast<std::size_t>(seconds * kRate);
    bool written = true;
    for (std::size_t at = 0; at < total && written; at += kChunk) {
        const std::size_t n = std::min(kChunk, total - at);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(at + i) / kRate;
            const double tremolo = 0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t);
            const double v = tremolo
                * (0.20 * std::sin(2 * M_PI * base * t) + 0.10 * std::sin(2 * M_PI * base * 2.01 * t)
                    + 0.05 * std::sin(2 * M_PI * base * 3.02 * t));
            frames[2 * i] = static_cast<float>(v) + noise(noise_source);
            frames[2 * i + 1] = static_cast<float>(0.8 * v) + noise(noise_source);
        }
        written = sf_writef_float(file, frames.data(), static_cast<sf_count_t>(n))
            == static_cast<sf_count_t>(n);
    }
    return sf_close(file) == 0 && written;
}

double process_cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Decodes the whole file to float frames at its own rate, as the engine's sources read it.
std::size_t decode_whole_file(const std::filesystem::path& path)
{
    SF_INFO info {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return 0;
    std::vector<float> frames(4096 * static_cast<std::size_t>(info.channels));
    std::size_t total = 0;
    while (true) {
        const sf_count_t n = sf_readf_float(file, frames.data(), 4096);
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    sf_close(file);
    return total;
}

void use_disk_driver_to_nowhere()
{
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
}

void stems_cpu()
{
    constexpr std::size_t kFlacStems = 8;
    constexpr double kStemSeconds = 30.0;
    constexpr double kPlaySeconds = 10.0;
    ScratchDir dir("stems");
    std::vector<TrackRequest> jam;
    for (std::size_t i = 0; i < kFlacStems; ++i) {
        const auto path = dir.path() / ("stem-" + std::to_string(i) + ".flac");
        if (!write_stem(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kStemSeconds,
                static_cast<unsigned>(i))) {
            std::printf("stems-cpu: could not write %s\n", path.c_str());
            return;
        }
        jam.push_back({ "stem-" + std::to_string(i), { path.string() } });
    }

    // Reference first, so that both read the files from the page cache.
    const double decode_cpu_before = process_cpu_seconds();
    Stopwatch decode_watch;
    std::size_t decoded_frames = 0;
    for (const auto& track : jam)
        decoded_frames += decode_whole_file(track.second.front());
    const double decode_wall = decode_watch.elapsed_seconds();
    const double decode_cpu = process_cpu_seconds() - decode_cpu_before;
    if (decoded_frames != kFlacStems * static_cast<std::size_t>(kStemSeconds * kRate)) {
        std::printf("stems-cpu: decoded %zu frames, expected %zu\n", decoded_frames,
            kFlacStems * static_cast<std::size_t>(kStemSeconds * kRate));
        return;
    }
    // Decoding all stems once covers kStemSeconds of the song; playing them needs that work
    // spread over the same real time.
    const double reference_share = decode_cpu / kStemSeconds;

    use_disk_driver_to_nowhere();
    auto engine = JamAudioEngine::new_with_device(std::nullopt);
    if (!engine.has_manager() || !engine.load_tracks(jam) || !engine.play()) {
        std::printf("stems-cpu: the engine could not play the stems: %s\n",
            engine.error().value_or("no audio output").c_str());
        return;
    }
    const double cpu_before = process_cpu_seconds();
    Stopwatch watch;
    std::this_thread::sleep_for(std::chrono::duration<double>(kPlaySeconds));
    const double wall = watch.elapsed_seconds();
    const double cpu = process_cpu_seconds() - cpu_before;
    const double played = engine.status().current_time_seconds;
    engine.pause();
    const double share = cpu / wall;

    std::printf("stems-cpu: %zu FLAC stems (16-bit stereo, %u Hz, %.0f s each) through the engine\n",
        kFlacStems, kRate, kStemSeconds);
    std::printf("  engine playing     %6.2f%% of one core over %.1f s wall, %.1f s played (goal < "
                "10%%)\n",
        100.0 * share, wall, played);
    std::printf("  libsndfile decode  %6.2f%% of one core in real time (%.3f s CPU, %.3f s wall for "
                "%.0f s of %zu stems; reference, same run)\n",
        100.0 * reference_share, decode_cpu, decode_wall, kStemSeconds, kFlacStems);
    std::printf("  ratio engine / decode: %.2f\n", share / reference_share);
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

Percentiles percentiles(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
        return samples[index];
    };
    return { at(0.50), at(0.99), samples.back() };
}

// Polls the status command `count` times, about once a millisecond, timing each call.
std::vector<double> poll_status(AudioEngineBridgeState& state, std::size_t count,
    std::size_t* saw_loading = nullptr)
{
    std::vector<double> took_ms;
    took_ms.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Stopwatch watch;
        const Json status = audio_get_status(state);
        took_ms.push_back(watch.elapsed_seconds() * 1e3);
        if (saw_loading && status.dump().find("\"loading\"") != std::string::npos)
            ++*saw_loading;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return took_ms;
}

void status_poll()
{
    // A large jam: long FLAC stems, plus recorded takes kept as several WAV pieces each.
    constexpr std::size_t kFlacStems = 6;
    constexpr double kFlacSeconds = 240.0;
    constexpr std::size_t kPiecedTracks = 2;
    constexpr std::size_t kPieces = 4;
    constexpr double kPieceSeconds = 30.0;
    constexpr std::size_t kPolls = 5000;
    ScratchDir dir("poll");
    std::vector<TrackRequest> jam;
    for (std::size_t i = 0; i < kFlacStems; ++i) {
        const auto path = dir.path() / ("stem-" + std::to_string(i) + ".flac");
        if (!write_stem(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kFlacSeconds,
                static_cast<unsigned>(i))) {
            std::printf("status-poll: could not write %s\n", path.c_str());
            return;
        }
        jam.push_back({ "stem-" + std::to_string(i), { path.string() } });
    }
    for (std::size_t t = 0; t < kPiecedTracks; ++t) {
        TrackRequest track { "take-" + std::to_string(t), {} };
        for (std::size_t p = 0; p < kPieces; ++p) {
            const auto path
                = dir.path() / ("take-" + std::to_string(t) + "-" + std::to_string(p) + ".wav");
            if (!write_stem(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kPieceSeconds,
                    static_cast<unsigned>(100 + t))) {
                std::printf("status-poll: could not write %s\n", path.c_str());
                return;
            }
            track.second.push_back(path.string());
        }
        jam.push_back(std::move(track));
    }

    use_disk_driver_to_nowhere();
    auto state = AudioEngineBridgeState::create(std::nullopt);
    if (!audio_load_tracks(*state, jam, nullptr)) {
        std::printf("status-poll: the jam did not load\n");
        return;
    }

    // Reference: the same poll while the loaded jam sits idle.
    const auto idle = percentiles(poll_status(*state, kPolls));

    std::atomic<bool> stop { false };
    std::size_t loads = 0;
    std::size_t failed_loads = 0;
    double load_seconds = 0;
    std::thread loader([&] {
        while (!stop.load()) {
            Stopwatch watch;
            if (!audio_load_tracks(*state, jam, nullptr))
                ++failed_loads;
            load_seconds += watch.elapsed_seconds();
            ++loads;
        }
    });
    std::size_t saw_loading = 0;
    const auto busy_samples = poll_status(*state, kPolls, &saw_loading);
    stop = true;
    loader.join();
    const auto busy = percentiles(busy_samples);

    std::printf("status-poll: %zu polls, ~1 ms apart; jam of %zu FLAC stems (%.0f s) and %zu "
                "tracks of %zu WAV pieces\n",
        kPolls, kFlacStems, kFlacSeconds, kPiecedTracks, kPieces);
    std::printf("  during loads  p50 %.3f ms  p99 %.3f ms  max %.3f ms (goal p99 < 5 ms); %zu loads "
                "of %.1f ms on average, %zu failed; %zu polls answered \"loading\"\n",
        busy.p50, busy.p99, busy.max, loads, loads ? 1e3 * load_seconds / static_cast<double>(loads) : 0.0,
        failed_loads, saw_loading);
    std::printf("  no load       p50 %.3f ms  p99 %.3f ms  max %.3f ms (reference, same run)\n",
        idle.p50, idle.p99, idle.max);
    std::printf("  ratio p99 during loads / no load: %.2f\n", busy.p99 / idle.p99);
}

} // namespace

int main(int argc, char** argv)
{
    // The engine's log goes to the data folder: keep it out of the user's own.
    const ScratchDir data_home("data");
    ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);

    std::vector<std::string_view> wanted(argv + 1, argv + argc);
    if (wanted.empty())
        wanted = { "mixing", "latency", "stems-cpu", "status-poll" };
    for (const auto name : wanted) {
        if (name == "mixing") {
            mixing_cost();
        } else if (name == "latency") {
            play_latency();
        } else if (name == "stems-cpu") {
            stems_cpu();
        } else if (name == "status-poll") {
            status_poll();
        } else {
            std::fprintf(stderr, "usage: audio_bench [mixing|latency|stems-cpu|status-poll]...\n");
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
