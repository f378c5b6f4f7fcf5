/*
 * Opens sound files or chained WAV streams with libsndfile and serves them as interleaved stereo
 * float frames at the output's sample rate. open_sound_file decodes through a descriptor and
 * open_sound_stream through virtual I/O callbacks over a ChainedWavReader; both end in
 * finish_open, which rejects formats without a positive rate and channel count, and rates for
 * which no resampler could be built. SndfileSource decodes in chunks of kDecodeFrames and maps
 * each chunk to stereo. When the file's rate differs from the output's, each chunk passes through
 * a soxr resampler, and the input soxr has not yet consumed is kept between reads. A seek clears
 * that resampler state and rebuilds the decoder when libsndfile refuses to seek.
 */
#include "audio/sound_source.h"

#include <algorithm>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>
#include <vector>

namespace brx::audio {

namespace {

    constexpr std::size_t kDecodeFrames = 1024;

    // libsndfile's virtual I/O over a chained WAV stream; the reader is owned by the source.
    struct VirtualStream {
        ChainedWavReader reader;

        // The reader's total length serves libsndfile as the size of the whole stream.
        static sf_count_t get_filelen(void* user)
        {
            return static_cast<sf_count_t>(self(user).reader.total_len());
        }
        static sf_count_t seek(sf_count_t offset, int whence, void* user)
        {
            auto& reader = self(user).reader;
            // SEEK_SET maps to Start, SEEK_END to End and any other origin to Current; a failed
            // seek answers -1, which libsndfile treats as an error.
            Result<std::uint64_t> result = whence == SEEK_SET
                ? reader.seek(SeekOrigin::Start, offset)
                : reader.seek(whence == SEEK_END ? SeekOrigin::End : SeekOrigin::Current, offset);
            return result ? static_cast<sf_count_t>(*result) : -1;
        }
        static sf_count_t read(void* ptr, sf_count_t count, void* user)
        {
            auto& reader = self(user).reader;
            auto* out = static_cast<unsigned char*>(ptr);
            sf_count_t done = 0;
            // The reader stops at every header or file boundary; the decoder wants the whole count.
            while (done < count) {
                auto n = reader.read(
                    std::span<unsigned char>(out + done, static_cast<std::size_t>(count - done)));
                // A read error or an empty read ends the loop, but the bytes gathered so far are
                // still returned, so a short count marks the end of the data.
                if (!n || *n == 0)
                    break;
                done += static_cast<sf_count_t>(*n);
            }
            return done;
        }
        // Sources are only opened for reading, so a write reports zero bytes written.
        static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
        static sf_count_t tell(void* user)
        {
            return static_cast<sf_count_t>(self(user).reader.position());
        }

        static VirtualStream& self(void* user) { return *static_cast<VirtualStream*>(user); }
    };

    // The initialiser follows SF_VIRTUAL_IO's field order: length, seek, read, write, tell.
    SF_VIRTUAL_IO virtual_io {
        &VirtualStream::get_filelen,
        &VirtualStream::seek,
        &VirtualStream::read,
        &VirtualStream::write,
        &VirtualStream::tell,
    };

    class SndfileSource final : public SoundSource {
    public:
        SndfileSource(SNDFILE* file, const SF_INFO& info, UniqueFd descriptor,
            std::unique_ptr<VirtualStream> stream, std::uint32_t output_rate)
            : m_descriptor(std::move(descriptor))
            , m_file(file)
            , m_info(info)
            , m_stream(std::move(stream))
            , m_output_rate(output_rate)
            , m_decoded(kDecodeFrames * static_cast<std::size_t>(std::max(info.channels, 1)))
            , m_stereo(kDecodeFrames * kOutputChannels)
        {
            // A resampler is built only when the rates differ. It works on stereo because
            // decode_stereo has already mapped the input to two channels. If creation fails it
            // stays null, and usable() then rejects the source.
            if (static_cast<std::uint32_t>(m_info.samplerate) != m_output_rate) {
                soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
                soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
                soxr_error_t error = nullptr;
                m_resampler = soxr_create(m_info.samplerate, m_output_rate, kOutputChannels, &error,
                    &io, &quality, nullptr);
                if (error)
                    m_resampler = nullptr;
            }
        }

        ~SndfileSource() override
        {
            if (m_resampler)
                soxr_delete(m_resampler);
            sf_close(m_file);
        }

        bool usable() const
        {
            return static_cast<std::uint32_t>(m_info.samplerate) == m_output_rate || m_resampler;
        }

        std::uint32_t source_sample_rate() const override
        {
            return static_cast<std::uint32_t>(m_info.samplerate);
        }

        std::size_t read(float* out, std::size_t frames) override
        {
            if (!m_resampler)
                return read_direct(out, frames);
            // Each pass decodes a new chunk into m_stereo once the previous one is used up, then
            // feeds soxr the rest of it from m_pending_offset. The pass advances by the input
            // frames soxr consumed (used) and the output frames it produced (done).
            std::size_t produced = 0;
            while (produced < frames) {
                if (m_pending_in == 0 && !m_input_ended) {
                    m_pending_in = decode_stereo(m_stereo.data(), kDecodeFrames);
                    m_pending_offset = 0;
                    if (m_pending_in == 0)
                        m_input_ended = true;
                }
                std::size_t used = 0;
                std::size_t done = 0;
                // After the input ends, a null input of length zero makes soxr flush its buffered
                // tail; the loop stops on the first flush pass that yields no frames.
                const float* in = m_input_ended
                    ? nullptr
                    : m_stereo.data() + m_pending_offset * kOutputChannels;
                soxr_error_t error = soxr_process(m_resampler, in, m_input_ended ? 0 : m_pending_in,
                    &used, out + produced * kOutputChannels, frames - produced, &done);
                // On a soxr error the frames produced so far are returned.
                if (error)
                    break;
                m_pending_in -= used;
                m_pending_offset += used;
                produced += done;
                if (m_input_ended && done == 0)
                    break;
            }
            return produced;
        }

        void seek(std::uint64_t output_frame) override
        {
            std::uint64_t input_frame = output_frame;
            if (m_resampler) {
                // Rounds down to the input frame at or before the output frame's instant.
                const auto in_rate = static_cast<std::uint64_t>(m_info.samplerate);
                // Whole seconds and the remainder are scaled separately to keep the product small.
                // At 48000 Hz output and 44100 Hz input, frame 96000 gives 2*44100 + 0 = 88200,
                // and frame 24000 gives 0 + 24000*44100/48000 = 22050.
                input_frame = output_frame / m_output_rate * in_rate
                    + output_frame % m_output_rate * in_rate / m_output_rate;
                // The resampler's history and the pending chunk are discarded so that no audio
                // from before the seek comes out after it.
                soxr_clear(m_resampler);
                m_pending_in = 0;
                m_pending_offset = 0;
                m_input_ended = false;
            }
            // A target at or past the file's frame count marks the source ended without touching
            // the decoder, so reads then yield nothing.
            if (input_frame >= static_cast<std::uint64_t>(m_info.frames)) {
                m_at_end = true;
                m_input_ended = true;
                return;
            }
            const auto target = static_cast<sf_count_t>(input_frame);
            // A decoder that met damaged data refuses every later seek, even to the start; a fresh
            // decoder on the same bytes still finds everything before the damage.
            m_at_end = sf_seek(m_file, target, SEEK_SET) < 0
                && (!reopen_decoder() || sf_seek(m_file, target, SEEK_SET) < 0);
            if (m_at_end)
                m_input_ended = true;
        }

    private:
        // Replaces the decoder with a new one on the same file or stream, read from its start.
        bool reopen_decoder()
        {
            SF_INFO info {};
            SNDFILE* file = nullptr;
            // The stream is rewound and reopened through the same virtual callbacks; otherwise the
            // descriptor is rewound and reopened.
            if (m_stream) {
                if (!m_stream->reader.seek_from_start(0))
                    return false;
                file = sf_open_virtual(&virtual_io, SFM_READ, &info, m_stream.get());
            } else {
                // libsndfile takes the descriptor's position as the start of the sound.
                if (::lseek(m_descriptor.get(), 0, SEEK_SET) != 0)
                    return false;
                // SF_FALSE leaves the descriptor to the source, so closing a decoder never closes
                // the file underneath it.
                file = sf_open_fd(m_descriptor.get(), SFM_READ, &info, SF_FALSE);
            }
            if (!file)
                return false;
            // The buffers are sized for the first decoder's shape; a file rewritten in between
            // with another shape is not played.
            if (info.channels != m_info.channels || info.samplerate != m_info.samplerate) {
                sf_close(file);
                return false;
            }
            // The old decoder is closed only once the new one has opened and matched its shape, so
            // a failed reopen leaves m_file untouched.
            sf_close(m_file);
            m_file = file;
            return true;
        }

        std::size_t read_direct(float* out, std::size_t frames)
        {
            std::size_t produced = 0;
            while (produced < frames) {
                // Each request is capped at one chunk, because decode_stereo decodes into
                // m_decoded, which holds one chunk; a zero return (end or error) stops the loop
                // early.
                const std::size_t want = std::min(kDecodeFrames, frames - produced);
                const std::size_t n = decode_stereo(out + produced * kOutputChannels, want);
                if (n == 0)
                    break;
                produced += n;
            }
            return produced;
        }

        // Decodes up to `frames` frames and maps them to stereo: mono is doubled, extra channels
        // are dropped.
        std::size_t decode_stereo(float* out, std::size_t frames)
        {
            if (m_at_end)
                return 0;
            const auto channels = static_cast<std::size_t>(std::max(m_info.channels, 1));
            // Clamping keeps the decode inside m_decoded, which holds exactly kDecodeFrames frames
            // in the file's channel layout.
            frames = std::min(frames, kDecodeFrames);
            const sf_count_t n
                = sf_readf_float(m_file, m_decoded.data(), static_cast<sf_count_t>(frames));
            // A zero or negative count (end or decoder error) latches m_at_end, so later calls
            // return 0 without decoding until a successful seek clears it.
            if (n <= 0) {
                m_at_end = true;
                return 0;
            }
            for (sf_count_t i = 0; i < n; ++i) {
                const float* frame = m_decoded.data() + static_cast<std::size_t>(i) * channels;
                // The first channel goes left and the second right; a mono source copies its only
                // channel to both sides.
                out[i * 2] = frame[0];
                out[i * 2 + 1] = channels > 1 ? frame[1] : frame[0];
            }
            return static_cast<std::size_t>(n);
        }

        // The file that `m_file` decodes when opened from a path; it closes after the destructor's
        // sf_close.
        UniqueFd m_descriptor;
        SNDFILE* m_file;
        SF_INFO m_info;
        std::unique_ptr<VirtualStream> m_stream;
        std::uint32_t m_output_rate;
        soxr_t m_resampler = nullptr;
        std::vector<float> m_decoded;
        std::vector<float> m_stereo;
        std::size_t m_pending_in = 0;
        std::size_t m_pending_offset = 0;
        bool m_input_ended = false;
        bool m_at_end = false;
    };

    Result<std::unique_ptr<SoundSource>> finish_open(SNDFILE* file, const SF_INFO& info,
        UniqueFd descriptor, std::unique_ptr<VirtualStream> stream, std::uint32_t output_rate)
    {
        // The decoder is closed here because no SndfileSource exists yet to close it; a
        // non-positive rate or channel count would break resampler setup and buffer sizing.
        if (info.samplerate <= 0 || info.channels <= 0) {
            sf_close(file);
            return fail("unsupported audio format");
        }
        auto source = std::make_unique<SndfileSource>(
            file, info, std::move(descriptor), std::move(stream), output_rate);
        // Returning here destroys the source, which closes both the decoder and the descriptor.
        if (!source->usable())
            return fail("cannot convert sample rate " + std::to_string(info.samplerate) + " Hz to "
                + std::to_string(output_rate) + " Hz");
        return std::unique_ptr<SoundSource>(std::move(source));
    }

} // namespace

Result<std::unique_ptr<SoundSource>> open_sound_file(
    const std::string& path, std::uint32_t output_rate)
{
    auto descriptor = open_track_file(path);
    if (!descriptor)
        return fail(descriptor.error().message);
    SF_INFO info {};
    // The descriptor stays ours (closed after the decoder), so it is closed exactly once whether
    // or not the decoder opens.
    SNDFILE* file = sf_open_fd(descriptor->get(), SFM_READ, &info, SF_FALSE);
    // With a null handle, sf_strerror reports why the last open failed; the descriptor closes as
    // it leaves scope.
    if (!file)
        return fail(sf_strerror(nullptr));
    return finish_open(file, info, std::move(*descriptor), nullptr, output_rate);
}

Result<std::unique_ptr<SoundSource>> open_sound_stream(
    ChainedWavReader reader, std::uint32_t output_rate)
{
    // The stream lives on the heap so that the address given to libsndfile as user data stays
    // valid after the pointer moves into the source.
    auto stream = std::make_unique<VirtualStream>(VirtualStream { std::move(reader) });
    SF_INFO info {};
    SNDFILE* file = sf_open_virtual(&virtual_io, SFM_READ, &info, stream.get());
    if (!file)
        return fail(sf_strerror(nullptr));
    // An empty descriptor tells reopen_decoder to rebuild from the stream instead.
    return finish_open(file, info, UniqueFd(), std::move(stream), output_rate);
}

} // namespace brx::audio
