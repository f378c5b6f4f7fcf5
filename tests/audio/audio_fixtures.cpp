/*
 * Provides the audio tests' fixtures: RIFF/WAVE bytes built by hand with little-endian fields,
 * including sparse files with large JUNK chunks and extra chunks spliced in before the data chunk,
 * plus sound files written and read through libsndfile. test_signal makes deterministic
 * multi-channel signals whose content depends on a seed. ScriptedEnumerator answers device queries
 * from a scripted list, using each entry's index as its key, and ManualBackend opens outputs that
 * own a Mixer, logs every open request and fails on demand. The render helpers pull frames from a
 * mixer, and a global object points XDG_DATA_HOME at a temporary folder before the tests run.
 */
#include "audio_fixtures.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <sndfile.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brx::audio::test {

// Writes the low byte first, so 0x1234 becomes 0x34 then 0x12.
void put_u16(std::string& out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The declared size is written as given and can disagree with the body, which lets tests build
// malformed chunks; with pad set, an odd-sized body gets one zero byte after it.
std::string chunk(std::string_view id, std::uint32_t declared, std::string_view body, bool pad)
{
    std::string out(id);
    put_u32(out, declared);
    out += body;
    if (pad && body.size() % 2 == 1)
        out.push_back('\0');
    return out;
}

// Writes PCM format code 1; the byte rate is rate*channels*bits/8 and the block align is
// channels*bits/8, so 48000 Hz stereo 16-bit gives 192000 and 4.
std::string fmt_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
{
    std::string out;
    put_u16(out, 1);
    put_u16(out, channels);
    put_u32(out, rate);
    put_u32(out, rate * channels * bits / 8);
    put_u16(out, static_cast<std::uint16_t>(channels * bits / 8));
    put_u16(out, bits);
    return out;
}

std::string riff(std::string_view chunks, std::optional<std::uint32_t> riff_size)
{
    std::string out = "RIFF";
    // Without an explicit size, the RIFF size is the 4-byte "WAVE" tag plus all chunks; passing a
    // value lets a test write a wrong size.
    put_u32(out, riff_size.value_or(static_cast<std::uint32_t>(4 + chunks.size())));
    out += "WAVE";
    out += chunks;
    return out;
}

std::string pcm16_wav(
    std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples)
{
    std::string data;
    for (auto s : samples)
        put_u16(data, static_cast<std::uint16_t>(s));
    return riff(chunk("fmt ", 16, fmt_body(channels, rate))
        + chunk("data", static_cast<std::uint32_t>(data.size()), data));
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream's state covers both a failed open and a failed write.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void write_wav_with_sparse_junk(
    const std::filesystem::path& path, std::uint32_t junk_bytes, std::size_t frames)
{
    // The 44 bytes are the 12-byte RIFF header, the 24-byte fmt chunk and the 8-byte JUNK header;
    // an odd junk size adds a pad byte, so 3 junk bytes put the data header at 48.
    const std::uint64_t data_header_at = 44 + std::uint64_t { junk_bytes } + junk_bytes % 2;
    // Four zero bytes per frame, which is silent stereo 16-bit audio.
    const std::string samples(frames * 4, '\0');
    const std::string data = chunk("data", static_cast<std::uint32_t>(samples.size()), samples);
    const std::uint64_t total = data_header_at + data.size();
    std::string head = "RIFF";
    // For a file past 4 GiB the RIFF size saturates at 0xffffffff instead of wrapping.
    put_u32(head, static_cast<std::uint32_t>(std::min<std::uint64_t>(total - 8, 0xffffffffU)));
    head += "WAVE" + chunk("fmt ", 16, fmt_body(2, 48000));
    head += "JUNK";
    put_u32(head, junk_bytes);

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path.string());
    // The junk body is never written: ftruncate extends the file to the data header's offset, so
    // that stretch reads back as zeros and can stay sparse.
    const bool written
        = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size())
        && ::ftruncate(fd, static_cast<off_t>(data_header_at)) == 0
        && ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(data_header_at))
            == static_cast<ssize_t>(data.size());
    ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write " + path.string());
}

void insert_chunk_before_data(
    const std::filesystem::path& path, std::string_view id, std::uint32_t size, ChunkBody body)
{
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto u32_at = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        return v;
    };
    std::size_t data_at = 12;
    // Walks the chunks from offset 12, and each step skips an 8-byte header, the declared size and
    // a pad byte when the size is odd; a file without a data chunk throws.
    while (data_at + 8 <= bytes.size() && bytes.compare(data_at, 4, "data") != 0)
        data_at += 8 + u32_at(data_at + 4) + u32_at(data_at + 4) % 2;
    if (data_at + 8 > bytes.size())
        throw std::runtime_error("no data chunk in " + path.string());

    // This is the space the new chunk takes: header, body and pad, so a size of 5 adds 14 bytes.
    const std::uint64_t added = 8 + std::uint64_t { size } + size % 2;
    std::string head = bytes.substr(0, data_at);
    // The RIFF size grows by the same amount, saturating at 0xffffffff.
    head.replace(4, 4, [&] {
        std::string riff_size;
        put_u32(riff_size,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(u32_at(4) + added, 0xffffffffU)));
        return riff_size;
    }());
    head += id;
    put_u32(head, size);
    const std::string tail = bytes.substr(data_at);

    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path.string());
    bool written = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
    // The body is filled with repeated 16-byte copies of a "data" header declaring 8 bytes
    // followed by "coverart", cut to size, so the body contains byte strings that look like a data
    // chunk; with any other body option it stays unwritten.
    if (written && body == ChunkBody::Written) {
        std::string fake;
        while (fake.size() < size) {
            fake += "data";
            put_u32(fake, 8);
            fake += "coverart";
        }
        fake.resize(size);
        written = ::pwrite(fd, fake.data(), fake.size(), static_cast<off_t>(head.size()))
            == static_cast<ssize_t>(fake.size());
    }
    // The head already includes the new 8-byte chunk header, so this is data_at plus added; with
    // data_at 36 and size 5, the head is 44 bytes and the tail starts at 50.
    const auto tail_at = static_cast<off_t>(head.size() - 8 + added);
    // The file was truncated on open, so ftruncate extends it to the tail's offset, and an
    // unwritten body reads as zeros.
    written = written && ::ftruncate(fd, tail_at) == 0
        && ::pwrite(fd, tail.data(), tail.size(), tail_at) == static_cast<ssize_t>(tail.size());
    ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write " + path.string());
}

// frames holds interleaved samples, so the frame count is its size divided by channels; a short
// write closes the file and then throws.
void write_sound(const std::filesystem::path& path, int format, int channels, int rate,
    const std::vector<float>& frames)
{
    SF_INFO info {};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error(std::string("cannot write sound: ") + sf_strerror(nullptr));
    const auto count = static_cast<sf_count_t>(frames.size() / static_cast<std::size_t>(channels));
    if (sf_writef_float(file, frames.data(), count) != count) {
        sf_close(file);
        throw std::runtime_error("short sound write");
    }
    sf_close(file);
}

// Reads in blocks of 4096 frames until sf_readf_float returns zero or less; channels and rate are
// filled in only when their pointers are non-null.
std::vector<float> read_sound(const std::filesystem::path& path, int* channels, int* rate)
{
    SF_INFO info {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        throw std::runtime_error(std::string("cannot read sound: ") + sf_strerror(nullptr));
    std::vector<float> out;
    std::vector<float> buffer(4096 * static_cast<std::size_t>(info.channels));
    for (;;) {
        const sf_count_t n = sf_readf_float(file, buffer.data(), 4096);
        if (n <= 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n * info.channels);
    }
    sf_close(file);
    if (channels)
        *channels = info.channels;
    if (rate)
        *rate = info.samplerate;
    return out;
}

std::vector<float> test_signal(int channels, int rate, double seconds, int seed)
{
    // The frame count is truncated, so 2.0 seconds at 44100 Hz gives 88200 frames.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    // Seed 1 gives 275 Hz and 770 Hz; the first sine is shifted by c radians per channel, so the
    // channels differ.
    const double f1 = 220.0 + 55.0 * seed;
    const double f2 = 660.0 + 110.0 * seed;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (int c = 0; c < channels; ++c) {
            // The peak stays below 0.3+0.15+0.025 = 0.475, and a ramp of period 101 samples adds a
            // small seed-dependent texture.
            const double v = 0.3 * std::sin(2 * M_PI * f1 * t + c)
                + 0.15 * std::sin(2 * M_PI * f2 * t)
                + 0.05
                    * (static_cast<double>((i * 7 + static_cast<std::size_t>(seed)) % 101) / 101.0
                        - 0.5);
            out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)]
                = static_cast<float>(v);
        }
    }
    return out;
}

std::optional<DeviceHandle> ScriptedEnumerator::default_output_device()
{
    if (!default_index)
        return std::nullopt;
    // Uses the same decimal-index key as devices(), so the default handle equals its entry in the
    // listing.
    return DeviceHandle { std::to_string(*default_index) };
}

Result<std::vector<DeviceHandle>> ScriptedEnumerator::devices()
{
    if (enumeration_error)
        return fail(*enumeration_error);
    std::vector<DeviceHandle> out;
    for (std::size_t i = 0; i < devices_list.size(); ++i)
        out.push_back(DeviceHandle { std::to_string(i) });
    return out;
}

bool ScriptedEnumerator::supports_output(const DeviceHandle& device)
{
    // .at throws on an index outside the list, and stoul throws on a key that is not a number.
    return devices_list.at(std::stoul(device.key)).output;
}

Result<std::string> ScriptedEnumerator::description_name(const DeviceHandle& device)
{
    const auto& d = devices_list.at(std::stoul(device.key));
    if (d.name_error)
        return fail(*d.name_error);
    return d.name;
}

namespace {

    // Holds a Mixer that nothing renders on its own, and it counts itself in the shared counter
    // for as long as it is alive.
    class ManualOutput final : public AudioOutput {
    public:
        ManualOutput(std::uint32_t rate, std::optional<DeviceHandle> device,
            std::shared_ptr<std::size_t> open_count)
            : m_mixer(rate)
            , m_device(std::move(device))
            , m_open_count(std::move(open_count))
        {
            ++*m_open_count;
        }
        ~ManualOutput() override { --*m_open_count; }
        Mixer& mixer() override { return m_mixer; }
        const std::optional<DeviceHandle>& device() const override { return m_device; }

    private:
        Mixer m_mixer;
        std::optional<DeviceHandle> m_device;
        std::shared_ptr<std::size_t> m_open_count;
    };

} // namespace

// Each request is recorded in opened, with the key or nullopt for the default, before any failure
// check. A named device fails when its scripted name is in failing_devices; an unreadable name
// does not fail it. The default fails when default_fails is set, and one_output_at_a_time refuses
// while any earlier output from this backend is still alive.
Result<std::unique_ptr<AudioOutput>> ManualBackend::open_output(
    const std::optional<DeviceHandle>& device)
{
    if (device) {
        opened.push_back(device->key);
        auto name = scripted.description_name(*device);
        if (name && failing_devices.contains(*name))
            return fail("device busy");
    } else {
        opened.push_back(std::nullopt);
        if (default_fails)
            return fail("no audio output available");
    }
    if (one_output_at_a_time && *m_open_count > 0)
        return fail("Audio device already open");
    return std::unique_ptr<AudioOutput>(
        std::make_unique<ManualOutput>(m_rate, device, m_open_count));
}

// Only the frames the mixer says it advanced are kept; on a short render it sleeps 1 ms and asks
// again, and it throws after 30 seconds. For example, 1000 frames in blocks of 256 requests 256,
// 256, 256, then 232.
std::vector<float> render_advancing(Mixer& mixer, std::size_t frames, std::size_t block)
{
    std::vector<float> out;
    std::vector<float> buffer(block * kOutputChannels);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < frames * kOutputChannels) {
        const std::size_t want = std::min(block, frames - out.size() / kOutputChannels);
        const std::size_t advanced = mixer.render(buffer.data(), want);
        out.insert(out.end(), buffer.begin(),
            buffer.begin() + static_cast<std::ptrdiff_t>(advanced * kOutputChannels));
        if (advanced < want) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("streamers never caught up");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return out;
}

// Makes one render call and returns the whole buffer, whatever count the mixer reports.
std::vector<float> render_block(Mixer& mixer, std::size_t frames)
{
    std::vector<float> buffer(frames * kOutputChannels);
    mixer.render(buffer.data(), frames);
    return buffer;
}

} // namespace brx::audio::test

#include "audio/audio_logging.h"
#include "config/app_config.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace brx::audio::test {

namespace {

    // Points the data directory at a private folder before any test (or thread) starts, so the
    // audio log and settings never touch the user's real data directory.
    struct PrivateDataHome {
        // The member is initialized before the constructor body runs, so the folder exists when
        // setenv points XDG_DATA_HOME at it.
        brx::test::TempDir root { "brx-audio-home" };
        PrivateDataHome() { ::setenv("XDG_DATA_HOME", root.path().c_str(), 1); }
    };

    PrivateDataHome g_private_home;

} // namespace

std::filesystem::path test_data_home()
{
    return default_vexmold_home();
}

// A missing log gives an empty vector, so a line count can be taken before anything has been
// logged.
std::vector<std::string> audio_log_lines()
{
    std::ifstream in(test_data_home() / "logs" / std::string(kAudioLogFileName));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace brx::audio::test
