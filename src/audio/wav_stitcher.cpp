#include "audio/wav_stitcher.h"

#include "core/fs.h"
#include "core/os_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brx::audio {

std::string wav_io_error_text(int errnum, const std::string& path)
{
    return os_error_text(errnum) + " in " + path;
}

namespace {

    // Reads exactly `size` bytes at `offset`; a short read counts as an unexpected end of file.
    bool read_exact_at(int fd, void* buffer, std::size_t size, std::uint64_t offset, int& errnum)
    {
        auto* out = static_cast<unsigned char*>(buffer);
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                errnum = errno;
                return false;
            }
            if (n == 0) {
                errnum = EIO;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::uint32_t read_u32_le(const unsigned char* bytes)
    {
        return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
            | (static_cast<std::uint32_t>(bytes[2]) << 16)
            | (static_cast<std::uint32_t>(bytes[3]) << 24);
    }

} // namespace

WavResult<UniqueFd> open_track_file(const std::string& path)
{
    auto opened = open_regular_file_for_reading(path);
    if (!opened) {
        if (opened.error().kind == OpenRegularFailure::NotRegular)
            return wav_fail(path + " is not a regular file");
        return wav_fail(wav_io_error_text(opened.error().errnum, path));
    }
    return std::move(opened->fd);
}

WavResult<WavDataLayout> parse_wav_data_layout(const std::string& path)
{
    auto file = open_track_file(path);
    if (!file)
        return tl::unexpected(file.error());
    return parse_wav_data_layout(file->get(), path);
}

WavResult<WavDataLayout> parse_wav_data_layout(int fd, const std::string& path)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return wav_fail(wav_io_error_text(errno, path));
    const auto file_len = static_cast<std::uint64_t>(st.st_size);
    if (file_len < 12)
        return wav_fail("Invalid WAV header in " + path + ": file too small");

    unsigned char preamble[12];
    int errnum = 0;
    if (!read_exact_at(fd, preamble, sizeof preamble, 0, errnum))
        return wav_fail(wav_io_error_text(errnum, path));
    if (std::memcmp(preamble, "RIFF", 4) != 0 || std::memcmp(preamble + 8, "WAVE", 4) != 0)
        return wav_fail("Invalid WAV header in " + path);

    // Chunk headers are read through a window of the file rather than one read each, as a file
    // may hold a header every 8 bytes; a header past the window starts a new one there. Full
    // windows are read only until the walk has read `kReadBudget` bytes in all, and then each read
    // takes just the header, so a file whose chunks each step over a window costs at most the
    // budget and some thousand 8-byte reads, not thousands of windows.
    constexpr std::uint64_t kWindowBytes = 64 * 1024;
    constexpr std::uint64_t kReadBudget = 16 * kWindowBytes;
    std::vector<unsigned char> window;
    std::uint64_t window_start = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t chunks_before_data = 0;
    std::uint64_t header_pos = 12;
    for (;;) {
        if (file_len - header_pos < 8)
            return wav_fail("No data chunk found in WAV header: " + path);
        if (header_pos + 8 > window_start + window.size()) {
            const std::uint64_t budget_left = kReadBudget - std::min(bytes_read, kReadBudget);
            window_start = header_pos;
            window.resize(static_cast<std::size_t>(std::min(file_len - header_pos,
                std::max<std::uint64_t>(8, std::min(kWindowBytes, budget_left)))));
            if (!read_exact_at(fd, window.data(), window.size(), window_start, errnum))
                return wav_fail(wav_io_error_text(errnum, path));
            bytes_read += window.size();
        }
        const unsigned char* chunk = window.data() + (header_pos - window_start);
        const std::uint64_t size = read_u32_le(chunk + 4);
        const std::uint64_t body_pos = header_pos + 8;
        if (std::memcmp(chunk, "data", 4) == 0) {
            WavDataLayout layout;
            layout.data_offset = body_pos;
            layout.data_len = std::min(file_len - body_pos, size);
            layout.data_size_field_offset = header_pos + 4;
            layout.header_len = body_pos;
            return layout;
        }
        // A chunk before "data" is skipped by its size however large it is (cover art, a sparse
        // file declaring gigabytes); only their number is bounded.
        if (++chunks_before_data > kMaxWavChunksBeforeData)
            return wav_fail("Invalid WAV header in " + path + ": more than "
                + std::to_string(kMaxWavChunksBeforeData) + " chunks before the data chunk");
        // Odd-sized chunks are followed by one pad byte. No sum nears 2^64: positions lie within
        // the file and a size field holds 32 bits.
        const std::uint64_t advance = size + (size % 2);
        if (advance > file_len - body_pos)
            return wav_fail("No data chunk found in WAV header: " + path);
        header_pos = body_pos + advance;
    }
}

} // namespace brx::audio
