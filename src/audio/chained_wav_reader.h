// Several WAV files of one recording presented as one seekable WAV byte stream: the first file's
// header, with its RIFF and data sizes patched to the combined length, then the sample bytes of
// every file in order. Nothing is decoded or held in memory but the header copy; each read maps
// onto one positioned read of one file. Creation fails with a `WavStitchError` and leaves no file
// open; read and seek failures are I/O errors that leave the reader usable.
#pragma once

#include "audio/wav_stitcher.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brx::audio {

struct ChunkFile {
    WavDataLayout layout;
    // Half-open range of stream positions that this file's sample bytes occupy.
    std::uint64_t virtual_start = 0;
    std::uint64_t virtual_end = 0;
    UniqueFd file;
};

enum class SeekOrigin { Start, End, Current };

class ChainedWavReader {
public:
    // The most bytes the first file may hold before its sample data. Only this header is copied
    // into memory; real headers are a few kilobytes even with metadata chunks. The later files'
    // headers are skipped, so they may hold cover art of any size.
    static constexpr std::uint64_t kMaxHeaderBytes = 1U << 20;

    static WavResult<ChainedWavReader> create(const std::vector<std::string>& paths);

    // Bytes placed at the start of `buffer`; 0 at the end of the stream. A read never crosses from
    // the header into the samples nor from one file into the next.
    Result<std::size_t> read(std::span<unsigned char> buffer);
    // From the start the offset is taken as unsigned; a position before 0 or beyond 2^64 fails with
    // "Seek before start", and a position beyond the end stops at the end.
    Result<std::uint64_t> seek(SeekOrigin origin, std::int64_t offset);
    Result<std::uint64_t> seek_from_start(std::uint64_t offset);

    std::uint64_t total_len() const { return m_total_len; }
    std::uint64_t position() const { return m_position; }
    const std::vector<unsigned char>& header() const { return m_header; }
    const std::vector<ChunkFile>& chunks() const { return m_chunks; }

private:
    std::vector<unsigned char> m_header;
    std::vector<ChunkFile> m_chunks;
    std::uint64_t m_total_len = 0;
    std::uint64_t m_position = 0;
};

} // namespace brx::audio
