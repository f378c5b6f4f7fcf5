// Fixtures of the audio tests: WAV bytes built by hand (for the chunk walker's edge cases), real
// audio files written with libsndfile, and a backend whose outputs the test renders itself.
#pragma once

#include "audio/audio_output.h"
#include "audio/jam_audio_engine.h"
#include "support/non_regular_files.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brx::audio::test {

using brx::test::returns_without_waiting;
using brx::test::SpecialFile;
using brx::test::SpecialFiles;

void put_u16(std::string& out, std::uint16_t v);
void put_u32(std::string& out, std::uint32_t v);
// A chunk: id, size field (declared), body bytes (as many as given), and a pad byte for odd bodies.
std::string chunk(
    std::string_view id, std::uint32_t declared, std::string_view body, bool pad = true);
// A PCM16 "fmt " chunk body.
std::string fmt_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits = 16);
// "RIFF" <size> "WAVE" followed by the chunks.
std::string riff(std::string_view chunks, std::optional<std::uint32_t> riff_size = std::nullopt);
// A complete PCM16 WAV of the given interleaved samples.
std::string pcm16_wav(
    std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples);

void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// A PCM16 stereo 48 kHz WAV whose "fmt " chunk is followed by a "JUNK" chunk that declares
// `junk_bytes` bytes, then a "data" chunk of `frames` silent frames. The junk is never written, so
// the file is sparse: a few kilobytes on disk whatever it declares. Its header (everything before
// the samples) is 52 + `junk_bytes` bytes, rounded up to even.
void write_wav_with_sparse_junk(
    const std::filesystem::path& path, std::uint32_t junk_bytes, std::size_t frames = 480);

// How the body of a chunk added by `insert_chunk_before_data` is stored.
enum class ChunkBody { Written, Sparse };

// Rewrites the WAV at `path` with a chunk `id` that declares `size` bytes just before its "data"
// chunk, where tagging tools put cover art ("id3 ") and metadata ("LIST"), and an odd size gets its
// pad byte. A written body is fake "data" chunk headers over and over, so a walk that looked inside
// a chunk instead of skipping it by its size would stop there; a sparse body is never written and
// costs nothing on disk.
void insert_chunk_before_data(
    const std::filesystem::path& path, std::string_view id, std::uint32_t size, ChunkBody body);

// Writes float frames (interleaved) with libsndfile in the given SF_FORMAT_* major|subtype.
void write_sound(const std::filesystem::path& path, int format, int channels, int rate,
    const std::vector<float>& frames);
// Reads a whole file back as float frames at its own rate (for expected values of lossy formats).
std::vector<float> read_sound(
    const std::filesystem::path& path, int* channels = nullptr, int* rate = nullptr);

// A deterministic test signal: a sum of two sines plus a small ramp, distinct per seed.
std::vector<float> test_signal(int channels, int rate, double seconds, int seed);

class ScriptedEnumerator final : public OutputDeviceEnumerator {
public:
    struct Device {
        std::string name;
        bool output = true;
        std::optional<std::string> name_error;
    };
    std::vector<Device> devices_list;
    std::optional<std::size_t> default_index;
    std::optional<std::string> enumeration_error;

    std::optional<DeviceHandle> default_output_device() override;
    Result<std::vector<DeviceHandle>> devices() override;
    bool supports_output(const DeviceHandle& device) override;
    Result<std::string> description_name(const DeviceHandle& device) override;
};

// Outputs are mixers that nothing renders but the test. Opening fails for the device names in
// `failing_devices` and, when `default_fails`, for the system default; with
// `one_output_at_a_time` it fails while another of its outputs is open, as SDL's dummy and disk
// drivers do.
class ManualBackend final : public AudioBackend {
public:
    explicit ManualBackend(std::uint32_t rate = 48000)
        : m_rate(rate)
    {
    }
    ScriptedEnumerator scripted;
    std::set<std::string> failing_devices;
    bool default_fails = false;
    bool one_output_at_a_time = false;
    std::vector<std::optional<std::string>> opened; // device keys in open order (nullopt = default)

    OutputDeviceEnumerator& enumerator() override { return scripted; }
    Result<std::unique_ptr<AudioOutput>> open_output(
        const std::optional<DeviceHandle>& device) override;

    std::size_t open_outputs() const { return *m_open_count; }

private:
    std::uint32_t m_rate;
    std::shared_ptr<std::size_t> m_open_count = std::make_shared<std::size_t>(0);
};

// Renders blocks until `frames` frames advanced (the streamers catch up in between); answers the
// interleaved stereo output of exactly those frames.
std::vector<float> render_advancing(Mixer& mixer, std::size_t frames, std::size_t block = 512);
// Renders one block and answers it whatever advanced.
std::vector<float> render_block(Mixer& mixer, std::size_t frames);

} // namespace brx::audio::test

namespace brx::audio::test {

// The data directory of this test process (under a private XDG_DATA_HOME set before any test
// runs), and the audio log lines written so far.
std::filesystem::path test_data_home();
std::vector<std::string> audio_log_lines();

} // namespace brx::audio::test
