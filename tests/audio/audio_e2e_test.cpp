// A jam of several stems played through SDL's disk audio driver: the samples that reach the
// "device" file are compared with the mix computed here from the same files.
#include "audio/audio_bridge.h"
#include "audio/audio_commands.h"
#include "audio_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>

using namespace brx::audio;
using namespace brx::audio::test;

namespace {

constexpr int kRate = 48000;

// SDL reads its driver choice when the audio subsystem starts, before any test runs here.
struct DiskDriver {
    DiskDriver() { ::setenv("SDL_AUDIODRIVER", "disk", 1); }
} g_disk_driver;

std::vector<float> resample_to_output(const std::vector<float>& frames, int rate)
{
    if (rate == kRate)
        return frames;
    const std::size_t in_frames = frames.size() / 2;
    const std::size_t out_frames
        = static_cast<std::size_t>(std::ceil(in_frames * static_cast<double>(kRate) / rate)) + 16;
    std::vector<float> out(out_frames * 2);
    std::size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = soxr_oneshot(rate, kRate, 2, frames.data(), in_frames, nullptr, out.data(),
        out_frames, &done, &io, &quality, nullptr);
    if (error)
        throw std::runtime_error(error);
    out.resize(done * 2);
    return out;
}

// The samples written to the disk device, with the silence before play and any stretch where the
// output waited for a streamer (whole all-zero runs of at least 64 frames) taken out.
std::vector<float> written_samples(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> raw(bytes.size() / sizeof(float));
    std::memcpy(raw.data(), bytes.data(), raw.size() * sizeof(float));
    std::vector<float> out;
    std::size_t i = 0;
    const std::size_t frames = raw.size() / 2;
    while (i < frames) {
        std::size_t j = i;
        while (j < frames && raw[2 * j] == 0.0F && raw[2 * j + 1] == 0.0F)
            ++j;
        if (j - i < 64)
            out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(2 * i),
                raw.begin() + static_cast<std::ptrdiff_t>(2 * j));
        if (j == i) {
            out.push_back(raw[2 * i]);
            out.push_back(raw[2 * i + 1]);
            ++j;
        }
        i = j;
    }
    return out;
}

struct Stem {
    std::string id;
    std::vector<std::string> paths;
    std::vector<float> reference; // what the engine should produce for it at 48 kHz
};

// Plays the stems from the start to their end on a fresh engine whose output is `device_file`.
std::vector<float> play_through_disk(const std::filesystem::path& device_file,
    const std::vector<Stem>& stems, const std::map<std::string, double>& volumes)
{
    ::setenv("SDL_DISKAUDIOFILE", device_file.c_str(), 1);
    auto state = AudioEngineBridgeState::create(std::nullopt);
    std::vector<TrackRequest> tracks;
    for (const auto& stem : stems)
        tracks.push_back({ stem.id, stem.paths });
    auto report = [](std::string_view, std::string_view action, std::string_view error,
                      const auto&) { ADD_FAILURE() << action << ": " << error; };
    EXPECT_TRUE(audio_load_tracks(*state, tracks, report));
    for (const auto& [id, volume] : volumes)
        EXPECT_TRUE(audio_set_track_volume(*state, id, volume, report));
    EXPECT_TRUE(audio_play(*state, report));
    // Commands reach the output at its next block; every stem then pauses itself at its end, and
    // the status leaves "playing".
    EXPECT_TRUE(
        brx::test::wait_until([&] { return audio_get_status(*state)["phase"] == "playing"; }));
    EXPECT_TRUE(
        brx::test::wait_until([&] { return audio_get_status(*state)["phase"] == "ready"; }));
    state.reset(); // closes the device, which closes its file
    return written_samples(device_file);
}

double correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t n)
{
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

} // namespace

TEST(AudioEndToEnd, StemsInEveryFormatMixOnTheDiskDevice)
{
    brx::test::TempDir dir("brx-audio-e2e");
    const double seconds = 1.2;
    auto make = [&](const std::string& name, int format, int rate, int seed) {
        const auto path = dir / name;
        write_sound(path, format, 2, rate, test_signal(2, rate, seconds, seed));
        int file_rate = 0;
        auto decoded = read_sound(path, nullptr, &file_rate);
        return std::make_pair(path.string(), resample_to_output(decoded, file_rate));
    };

    // Lossless at the device's rate: the output is the exact float sum.
    auto [drums_path, drums] = make("drums.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1);
    auto [bass_path, bass] = make("bass.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, kRate, 2);
    {
        const auto out = play_through_disk(dir / "lossless.raw",
            { { "drums", { drums_path }, drums }, { "bass", { bass_path }, bass } }, {});
        const std::size_t n = std::min(drums.size(), bass.size());
        ASSERT_GE(out.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], drums[i] + bass[i]) << "sample " << i;
    }

    // Every format and both rates, with per-track volumes: compared by correlation and error
    // energy.
    auto [keys_path, keys] = make("keys.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 3);
    auto [vox_path, vox] = make("vox.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 4);
    auto [pad_path, pad] = make("pad.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, kRate, 5);
    // The keys stem also arrives as two WAV pieces of one recording.
    const auto keys_frames = read_sound(keys_path);
    const std::size_t split = 2 * 20000;
    write_sound(dir / "keys-1.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100,
        std::vector<float>(keys_frames.begin(), keys_frames.begin() + split));
    write_sound(dir / "keys-2.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100,
        std::vector<float>(keys_frames.begin() + split, keys_frames.end()));

    const std::vector<Stem> stems = {
        { "bass", { bass_path }, bass },
        { "drums", { drums_path }, drums },
        { "keys", { (dir / "keys-1.wav").string(), (dir / "keys-2.wav").string() }, keys },
        { "pad", { pad_path }, pad },
        { "vox", { vox_path }, vox },
    };
    const std::map<std::string, double> volumes
        = { { "drums", 0.5 }, { "pad", 0.25 }, { "vox", 0.8 } };
    const auto out = play_through_disk(dir / "all.raw", stems, volumes);

    std::size_t n = out.size();
    for (const auto& stem : stems)
        n = std::min(n, stem.reference.size());
    ASSERT_GT(n, static_cast<std::size_t>(2 * kRate));
    std::vector<float> expected(n, 0.0F);
    for (const auto& stem : stems) {
        const double volume = volumes.contains(stem.id) ? volumes.at(stem.id) : 1.0;
        for (std::size_t i = 0; i < n; ++i)
            expected[i] += static_cast<float>(stem.reference[i] * volume);
    }
    for (auto& x : expected)
        x = std::clamp(x, -1.0F, 1.0F);
    EXPECT_GT(correlation(out, expected, n), 0.999);
    double error = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        error += (out[i] - expected[i]) * (out[i] - expected[i]);
        energy += expected[i] * expected[i];
    }
    EXPECT_LT(error / energy, 1e-3);
}
