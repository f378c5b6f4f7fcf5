// Decoded audio for one sound, delivered as interleaved stereo float frames at the output's rate.
// libsndfile decodes WAV, FLAC, MP3 and Ogg Vorbis from a path or from a chained WAV stream;
// libsoxr converts the rate when the file's rate differs from the output's. A source is used by
// one streamer thread at a time and never by the audio output itself.
#pragma once

#include "audio/chained_wav_reader.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace brx::audio {

inline constexpr std::size_t kOutputChannels = 2;

class SoundSource {
public:
    virtual ~SoundSource() = default;
    // Fills up to `frames` stereo frames; fewer only at the end of the sound (0 = ended). A
    // decoding error ends the sound early.
    virtual std::size_t read(float* out, std::size_t frames) = 0;
    // Positions the source so that the next read starts at this frame of the output rate.
    virtual void seek(std::uint64_t output_frame) = 0;
    virtual std::uint32_t source_sample_rate() const = 0;
};

// The error text is the decoder's own message.
Result<std::unique_ptr<SoundSource>> open_sound_file(
    const std::string& path, std::uint32_t output_rate);
Result<std::unique_ptr<SoundSource>> open_sound_stream(
    ChainedWavReader reader, std::uint32_t output_rate);

} // namespace brx::audio
