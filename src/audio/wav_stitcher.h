// Where the sample bytes of a WAV file lie. The walk reads only the 12-byte RIFF preamble and the
// chunk headers, skipping every chunk body by its declared size, so a file is mapped at once
// whatever its chunks hold: gigabytes of samples, or megabytes of cover art before them. Its cost
// is bounded by the number of chunks, not by their size: after `kMaxWavChunksBeforeData` chunks
// without samples the file is refused, and the walk reads little more than a mebibyte in all, so a
// file of millions of empty chunks is given up after a few thousand headers. Every failure is a
// `WavStitchError` whose message names the file.
#pragma once

#include "core/process.h"

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

namespace brx::audio {

struct WavStitchError {
    std::string message;

    const std::string& display() const { return message; }
};

template <class T> using WavResult = tl::expected<T, WavStitchError>;

inline tl::unexpected<WavStitchError> wav_fail(std::string message)
{
    return tl::unexpected<WavStitchError>(WavStitchError { std::move(message) });
}

struct WavDataLayout {
    // First sample byte, just after the 8-byte header of the "data" chunk.
    std::uint64_t data_offset = 0;
    // Declared size of the data chunk, cut to what the file really holds.
    std::uint64_t data_len = 0;
    // Position of the data chunk's 4-byte size field.
    std::uint64_t data_size_field_offset = 0;
    // Bytes before the sample data; always equal to `data_offset`.
    std::uint64_t header_len = 0;
};

// The most chunks a file may hold before its "data" chunk, "fmt " included. Real files have a
// handful ("fmt ", "fact", "LIST", "id3 ", "bext", "JUNK" padding), so no real file comes near.
inline constexpr std::uint64_t kMaxWavChunksBeforeData = 4096;

// A file with more chunks before its samples fails with "Invalid WAV header in {path}: more than
// 4096 chunks before the data chunk".
WavResult<WavDataLayout> parse_wav_data_layout(const std::string& path);
// The same walk over a file the caller has opened (with `open_track_file`), so what it maps is the
// file that is then read.
WavResult<WavDataLayout> parse_wav_data_layout(int fd, const std::string& path);

// The "{error} in {path}" text of a failed file operation.
std::string wav_io_error_text(int errnum, const std::string& path);

// Opens a track file for reading. Tracks are opened while the engine lock is held, and a FIFO or a
// terminal would hold the open (or the first read) for ever, so the open never waits and anything
// but a regular file is refused with "{path} is not a regular file". Other failures are
// "{error} in {path}". The descriptor that comes back blocks as usual.
WavResult<UniqueFd> open_track_file(const std::string& path);

} // namespace brx::audio
