/*
 * Builds the stitched stream in one pass over the paths. The first file's header is copied and
 * patched, and every file keeps its descriptor and data layout as a chunk with its place in the
 * combined stream. Reads then take bytes from the header copy or from exactly one chunk by
 * position, and seeks only move the position, clamped to the total length.
 */
#include "audio/chained_wav_reader.h"

#include "core/os_error.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace brx::audio {

namespace {

    // Largest value a 32-bit WAV size field holds.
    constexpr std::uint64_t kU32Max = 4'294'967'295ULL;

    void write_u32_le(unsigned char* out, std::uint64_t value)
    {
        // Sizes beyond 32 bits saturate instead of wrapping, so a stream over 4 GiB shows
        // 4294967295 rather than a small wrapped size.
        const auto v = static_cast<std::uint32_t>(std::min(value, kU32Max));
        out[0] = static_cast<unsigned char>(v);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v >> 16);
        out[3] = static_cast<unsigned char>(v >> 24);
    }

} // namespace

WavResult<ChainedWavReader> ChainedWavReader::create(const std::vector<std::string>& paths)
{
    // With no paths there is no header to copy.
    if (paths.empty())
        return wav_fail("No paths provided to ChainedWavReader");

    // Each file is opened and walked once, and its samples are read through that same descriptor,
    // so the layout always describes the file that is read.
    ChainedWavReader reader;
    std::uint64_t header_len = 0;
    std::uint64_t size_field = 0;
    std::uint64_t pcm_total = 0;
    reader.m_chunks.reserve(paths.size());
    for (const auto& path : paths) {
        auto file = open_track_file(path);
        if (!file)
            return tl::unexpected(file.error());
        auto layout = parse_wav_data_layout(file->get(), path);
        if (!layout)
            return tl::unexpected(layout.error());
        // Only the first file's header is copied, and its length and size-field offset govern the
        // whole stream.
        if (reader.m_chunks.empty()) {
            // A chunk before "data" may declare gigabytes (a sparse file costs nothing on disk);
            // copying it would commit that much memory, or fail in the allocation with the engine
            // lock held.
            if (layout->header_len > kMaxHeaderBytes)
                return wav_fail("Invalid WAV header in " + path + ": more than "
                    + std::to_string(kMaxHeaderBytes) + " bytes before the data chunk");
            header_len = layout->header_len;
            size_field = layout->data_size_field_offset;
            reader.m_header.resize(header_len);
            std::size_t done = 0;
            // `pread` may return fewer bytes than asked, so it loops. EINTR retries, and a zero
            // return (file shorter than its layout) is reported as EIO.
            while (done < header_len) {
                ssize_t n = ::pread(file->get(), reader.m_header.data() + done, header_len - done,
                    static_cast<off_t>(done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return wav_fail(wav_io_error_text(n < 0 ? errno : EIO, path));
                done += static_cast<std::size_t>(n);
            }
        }
        ChunkFile chunk;
        chunk.layout = *layout;
        // H + T cannot overflow before the check below as long as T itself does not; the final sum
        // is checked after the loop.
        chunk.virtual_start = header_len + pcm_total;
        chunk.virtual_end = chunk.virtual_start + layout->data_len;
        chunk.file = std::move(*file);
        reader.m_chunks.push_back(std::move(chunk));
        // The addition is checked before it is made.
        if (pcm_total > std::numeric_limits<std::uint64_t>::max() - layout->data_len)
            return wav_fail("Total PCM size overflow");
        pcm_total += layout->data_len;
    }
    if (header_len > std::numeric_limits<std::uint64_t>::max() - pcm_total)
        return wav_fail("Total file size overflow");
    reader.m_total_len = header_len + pcm_total;
    // The data-size field must lie wholly inside the copied header, or the patch below would write
    // past it.
    if (size_field + 4 > header_len)
        return wav_fail("Invalid WAV data-size field location");

    // The RIFF size counts everything after the "RIFF" id and the size field itself. With a
    // 44-byte header and files of 1000 and 2000 sample bytes, the total is 3044, RIFF gets 3036
    // and data gets 3000.
    write_u32_le(reader.m_header.data() + 4, reader.m_total_len < 8 ? 0 : reader.m_total_len - 8);
    write_u32_le(reader.m_header.data() + size_field, pcm_total);
    reader.m_position = 0;
    return reader;
}

Result<std::size_t> ChainedWavReader::read(std::span<unsigned char> buffer)
{
    if (buffer.empty() || m_position >= m_total_len)
        return 0;
    // Stream positions below the header's length are served from the in-memory copy.
    const std::uint64_t header_len = m_header.size();
    if (m_position < header_len) {
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), header_len - m_position));
        std::copy_n(
            m_header.begin() + static_cast<std::ptrdiff_t>(m_position), count, buffer.begin());
        m_position += count;
        return count;
    }
    // Linear search: the chunk ranges are contiguous and in path order.
    for (auto& chunk : m_chunks) {
        if (chunk.virtual_start <= m_position && m_position < chunk.virtual_end) {
            // With a 44-byte header, a position of 1100 lies in the second chunk, which starts at
            // 1044, so the read begins 56 bytes past that file's data offset.
            const std::uint64_t file_offset
                = chunk.layout.data_offset + (m_position - chunk.virtual_start);
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size(), chunk.virtual_end - m_position));
            ssize_t n;
            do {
                n = ::pread(chunk.file.get(), buffer.data(), want, static_cast<off_t>(file_offset));
            } while (n < 0 && errno == EINTR);
            // A failed read leaves the position unchanged, so the caller may retry.
            if (n < 0)
                return fail(os_error_text(errno));
            m_position += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    }
    return 0;
}

Result<std::uint64_t> ChainedWavReader::seek_from_start(std::uint64_t offset)
{
    m_position = std::min(offset, m_total_len);
    return m_position;
}

Result<std::uint64_t> ChainedWavReader::seek(SeekOrigin origin, std::int64_t offset)
{
    if (origin == SeekOrigin::Start) {
        if (offset < 0)
            return fail("Seek before start");
        return seek_from_start(static_cast<std::uint64_t>(offset));
    }
    const std::uint64_t base = origin == SeekOrigin::End ? m_total_len : m_position;
    std::uint64_t target;
    if (offset < 0) {
        // Negates without overflow even for the most negative offset: -1 gives 1, and INT64_MIN
        // gives 2^63, which fits in 64 unsigned bits.
        const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
        if (back > base)
            return fail("Seek before start");
        target = base - back;
    } else {
        const auto forward = static_cast<std::uint64_t>(offset);
        // A target past 2^64 takes the same message as one before 0, as the header states.
        if (base > std::numeric_limits<std::uint64_t>::max() - forward)
            return fail("Seek before start");
        target = base + forward;
    }
    // Targets beyond the end stop at the end, so the next read returns 0.
    m_position = std::min(target, m_total_len);
    return m_position;
}

} // namespace brx::audio
