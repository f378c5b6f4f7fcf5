/*
 * Tests parse_wav_data_layout, which walks a WAV's chunks to find its samples, and
 * ChainedWavReader, which streams several WAV files as one. That stream is the first file's
 * header, with its RIFF and data size fields patched, followed by every file's sample bytes in
 * order. Each test writes crafted or real files into a temporary directory. It then checks either
 * the layout the walker finds (sample offset, sample length, where the data size field sits,
 * header length) or the exact bytes, lengths, seek results and error messages the reader gives.
 * The helpers below build paths, drain a reader and decode little-endian fields, so that patched
 * sizes can be compared as numbers.
 */
#include "audio/chained_wav_reader.h"
#include "audio/wav_stitcher.h"
#include "audio_fixtures.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace brx::audio;
using namespace brx::audio::test;

namespace {

// Writes the bytes under `name` in the temp directory and answers the path as a string, the form
// that parse_wav_data_layout and ChainedWavReader::create take.
std::string path_of(const brx::test::TempDir& dir, const std::string& name, std::string_view bytes)
{
    const auto path = dir / name;
    write_bytes(path, bytes);
    return path.string();
}

// Drains the reader from its current position. A failed read is reported through EXPECT and ends
// the loop with what was read so far, and so does the first zero-length read.
std::string read_all(ChainedWavReader& reader)
{
    std::string out;
    unsigned char buffer[37]; // odd size, so reads straddle nothing by accident
    for (;;) {
        auto n = reader.read(std::span<unsigned char>(buffer, sizeof buffer));
        EXPECT_TRUE(n.has_value());
        if (!n || *n == 0)
            return out;
        out.append(reinterpret_cast<const char*>(buffer), *n);
    }
}

// Decodes the little-endian 32-bit field at `at`, as RIFF stores its sizes; e.g. bytes 0C 04 00 00
// give 1036.
std::uint32_t u32_at(const std::string& bytes, std::size_t at)
{
    // Each char is cast to uint8 first so a byte above 0x7f is not sign-extended. The top byte is
    // widened to uint32 before the shift by 24, so the result is built in an unsigned type.
    return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8
        | static_cast<std::uint8_t>(bytes[at + 2]) << 16
        | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

} // namespace

// Offsets follow from the builders: "RIFF", size and "WAVE" take 12 bytes, a chunk header takes 8,
// and a 16-byte fmt chunk takes 24. So a plain file's data header starts at 36, with its size
// field at 40 and its samples at 44.
TEST(WavLayout, ParsesOrRejectsCraftedHeaders)
{
    brx::test::TempDir dir("brx-wav");
    const std::string fmt = chunk("fmt ", 16, fmt_body(2, 44100));
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<WavDataLayout> layout; // nullopt: error expected
        std::string error; // with {path} replaced
    };
    // A 17-byte fmt body makes the chunk 8 + 17 + 1 pad byte = 26 bytes. The data header then
    // starts at 38, with its size field at 42 and samples at 46, as the "odd-fmt-pads" case
    // expects.
    const std::string fmt17 = chunk("fmt ", 17, fmt_body(2, 44100) + "x");
    // Eleven bytes are too few for the RIFF header, and "nineteen" leaves 7 bytes after it, fewer
    // than a chunk header. When data declares more than the file holds, data_len is cut to the 400
    // bytes present. A 14-byte LIST puts data at 50, and the chunk after data is not counted. A
    // chunk declaring 100 bytes past the end, or 0xffffffff, ends the walk with no data chunk.
    const std::vector<Case> cases = {
        { "eleven", std::string("RIFF\0\0\0\0WAV", 11), std::nullopt,
            "Invalid WAV header in {path}: file too small" },
        { "twelve", riff(""), std::nullopt, "No data chunk found in WAV header: {path}" },
        { "nineteen", riff("fmt 123"), std::nullopt, "No data chunk found in WAV header: {path}" },
        { "not-riff", "RIFX" + riff(fmt).substr(4), std::nullopt, "Invalid WAV header in {path}" },
        { "not-wave", riff(fmt).replace(8, 4, "AVI "), std::nullopt,
            "Invalid WAV header in {path}" },
        { "odd-fmt-pads", riff(fmt17 + chunk("data", 4, "abcd")), WavDataLayout { 46, 4, 42, 46 },
            "" },
        { "data-declares-more", riff(fmt + chunk("data", 1'000'000, std::string(400, 'x'))),
            WavDataLayout { 44, 400, 40, 44 }, "" },
        { "data-header-at-end", riff(fmt + chunk("data", 10, "")), WavDataLayout { 44, 0, 40, 44 },
            "" },
        { "list-before-data",
            riff(
                fmt + chunk("LIST", 6, "INFOab") + chunk("data", 2, "zz") + chunk("junk", 2, "qq")),
            WavDataLayout { 58, 2, 54, 58 }, "" },
        { "chunk-past-end", riff(fmt + chunk("LIST", 100, "short")), std::nullopt,
            "No data chunk found in WAV header: {path}" },
        { "chunk-size-max", riff(chunk("big ", 0xffffffffU, "")), std::nullopt,
            "No data chunk found in WAV header: {path}" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = path_of(dir, std::string(c.name) + ".wav", c.bytes);
        auto result = parse_wav_data_layout(path);
        if (c.layout) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->data_offset, c.layout->data_offset);
            EXPECT_EQ(result->data_len, c.layout->data_len);
            EXPECT_EQ(result->data_size_field_offset, c.layout->data_size_field_offset);
            EXPECT_EQ(result->header_len, c.layout->header_len);
        } else {
            ASSERT_FALSE(result.has_value());
            std::string expected = c.error;
            // "{path}" is 6 characters long; it is replaced by the real path because every message
            // names the file.
            expected.replace(expected.find("{path}"), 6, path);
            EXPECT_EQ(result.error().message, expected);
        }
    }
    // A file that does not exist reports the OS error text with the path appended.
    auto missing = parse_wav_data_layout((dir / "missing.wav").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
        "No such file or directory (os error 2) in " + (dir / "missing.wav").string());
}

// File a is 12 + 24 + 1008 data + 10 tail = 1054 bytes. The reader streams only its 44 header
// bytes and 1000 samples, 1044 in all, and patches the RIFF size to 1044 - 8 = 1036 whatever the
// file declared (7 here).
TEST(ChainedWavReader, StreamsOneOrSeveralFilesWithPatchedSizes)
{
    brx::test::TempDir dir("brx-chain");
    const std::string fmt = chunk("fmt ", 16, fmt_body(1, 8000));
    const std::string a_samples(1000, 'a');
    const std::string b_samples(3000, 'b');
    // The first file declares a wrong RIFF size and carries a trailing chunk that is not streamed.
    const std::string a = riff(fmt + chunk("data", 1000, a_samples) + chunk("tail", 2, "TT"), 7);
    const std::string b = riff(chunk("fmt ", 16, fmt_body(2, 48000)) + chunk("LIST", 4, "abcd")
        + chunk("data", 3000, b_samples));
    const auto pa = path_of(dir, "a.wav", a);
    const auto pb = path_of(dir, "b.wav", b);

    auto single = ChainedWavReader::create({ pa });
    ASSERT_TRUE(single.has_value()) << single.error().message;
    const std::string one = read_all(*single);
    EXPECT_EQ(one.size(), 1044U);
    EXPECT_EQ(u32_at(one, 4), 1036U);
    EXPECT_EQ(one.substr(44), a_samples);

    auto chained = ChainedWavReader::create({ pa, pb });
    ASSERT_TRUE(chained.has_value()) << chained.error().message;
    // This is a's 44 header bytes, a's 1000 samples and b's 3000 samples; the 36 bytes of fmt and
    // LIST in front of b's samples are skipped.
    EXPECT_EQ(chained->total_len(), 4044U);
    // A read at 1,040 stops at the end of the first file; the next starts in the second.
    ASSERT_EQ(*chained->seek_from_start(1040), 1040U);
    unsigned char buffer[100];
    EXPECT_EQ(*chained->read(buffer), 4U);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "aaaa");
    // The next read starts in b's samples and fills the whole buffer.
    EXPECT_EQ(*chained->read(buffer), 100U);
    EXPECT_EQ(buffer[0], 'b');
    // A read inside the header returns header bytes only.
    ASSERT_EQ(*chained->seek_from_start(20), 20U);
    // From offset 20 the 44-byte header has 24 bytes left, and the read ends there even though
    // samples follow.
    EXPECT_EQ(*chained->read(buffer), 24U);

    ASSERT_TRUE(chained->seek_from_start(0));
    const std::string all = read_all(*chained);
    EXPECT_EQ(all.size(), 4044U);
    // The RIFF size is 4044 - 8 and the data size is 1000 + 3000, both written into the copied
    // header.
    EXPECT_EQ(u32_at(all, 4), 4036U);
    EXPECT_EQ(u32_at(all, 40), 4000U);
    // The second file is streamed in the first file's format: its own header is not copied.
    EXPECT_EQ(all.substr(0, 40), a.substr(0, 4) + all.substr(4, 4) + a.substr(8, 32));
    EXPECT_EQ(all.substr(44), a_samples + b_samples);
    // An empty buffer reads nothing without being an error.
    EXPECT_EQ(*chained->read(std::span<unsigned char>()), 0U);
}

// Cases run in order, each from the position the previous one left. Seeks past either end clamp to
// total_len, and a seek that would land before 0 fails and leaves the position unchanged. E.g.
// from total - 10, Current by -(total - 10) - 1 aims at -1; later, Start 3 followed by Current -4
// also aims at -1.
TEST(ChainedWavReader, SeeksAndFailsAsDocumented)
{
    brx::test::TempDir dir("brx-chain-seek");
    const auto pa = path_of(dir, "a.wav", pcm16_wav(1, 8000, std::vector<std::int16_t>(50, 7)));
    auto reader = ChainedWavReader::create({ pa });
    ASSERT_TRUE(reader.has_value());
    const std::uint64_t total = reader->total_len();
    struct Case {
        SeekOrigin origin;
        std::int64_t offset;
        std::optional<std::uint64_t> expected; // nullopt: "Seek before start"
    };
    const std::vector<Case> cases = {
        { SeekOrigin::End, -10, total - 10 },
        { SeekOrigin::Current, -static_cast<std::int64_t>(total - 10) - 1, std::nullopt },
        { SeekOrigin::Start, 1'000'000'000'000, total },
        { SeekOrigin::Current, -1, total - 1 },
        { SeekOrigin::End, 5, total },
        { SeekOrigin::Start, 3, 3 },
        { SeekOrigin::Current, -4, std::nullopt },
    };
    for (const auto& c : cases) {
        const auto before = reader->position();
        auto result = reader->seek(c.origin, c.offset);
        if (c.expected) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "Seek before start");
            EXPECT_EQ(reader->position(), before);
        }
    }
    // A seek far past the end clamps to total_len, where a read answers 0 bytes.
    ASSERT_TRUE(reader->seek_from_start(1'000'000'000'000));
    unsigned char buffer[8];
    EXPECT_EQ(*reader->read(buffer), 0U);
}

TEST(ChainedWavReader, CreationFailuresCloseEveryFile)
{
    brx::test::TempDir dir("brx-chain-fail");
    const auto good
        = path_of(dir, "good.wav", pcm16_wav(1, 8000, std::vector<std::int16_t>(10, 1)));
    const auto missing = (dir / "missing.wav").string();
    // A file that is nothing but a data chunk header.
    const auto odd_header = path_of(dir, "bare.wav", riff(chunk("data", 0, "")));

    // Counts the entries of /proc/self/fd. Matching counts before and after show that a failed
    // create closed the file it had already opened for `good`.
    auto count_fds = [] {
        int n = 0;
        for ([[maybe_unused]] const auto& entry :
            std::filesystem::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    };
    const int fds_before = count_fds();

    auto empty = ChainedWavReader::create({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "No paths provided to ChainedWavReader");

    // `good` opens fine, so the failure comes from the second path, and the message names that
    // path.
    auto second_missing = ChainedWavReader::create({ good, missing });
    ASSERT_FALSE(second_missing);
    EXPECT_EQ(
        second_missing.error().message, "No such file or directory (os error 2) in " + missing);
    EXPECT_EQ(count_fds(), fds_before);

    // Its data chunk header ends exactly at the end of the file: H = 20 and no sample bytes.
    auto zero = ChainedWavReader::create({ odd_header });
    ASSERT_TRUE(zero.has_value()) << zero.error().message;
    // The file is 12 RIFF bytes plus an 8-byte data header, so the whole file is header, and
    // create asks for no fmt chunk here.
    EXPECT_EQ(zero->total_len(), 20U);
}

// Each file is a 44-byte header plus 3 GiB of sparse zeros made by truncate, with a marker byte
// ('X', then 'Y') as its last sample. The chain thus holds 6 GiB of samples without writing them.
TEST(ChainedWavReader, SampleTotalsAboveFourGibKeepTheirTrueLength)
{
    brx::test::TempDir dir("brx-chain-sparse");
    const std::string header
        = riff(chunk("fmt ", 16, fmt_body(2, 48000)) + chunk("data", 0xfffffff0U, ""));
    std::vector<std::string> paths;
    const std::uint64_t data_len = 3ULL << 30; // 3 GiB each, sparse
    for (int i = 0; i < 2; ++i) {
        const auto path = dir / ("big" + std::to_string(i) + ".wav");
        write_bytes(path, header);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header.size() + data_len)), 0);
        // A marker byte at the very end of the sample data.
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const char marker = static_cast<char>('X' + i);
        ASSERT_EQ(::pwrite(fd, &marker, 1, static_cast<off_t>(header.size() + data_len - 1)), 1);
        ::close(fd);
        paths.push_back(path.string());
    }
    auto reader = ChainedWavReader::create(paths);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    // The first file's declared size (0xfffffff0) is cut to what it holds (3 GiB).
    EXPECT_EQ(reader->total_len(), 44 + 2 * data_len);
    // Neither total fits a 32-bit field, so both the RIFF size and the data size read 0xffffffff.
    EXPECT_EQ(
        u32_at(std::string(reader->header().begin(), reader->header().end()), 4), 4'294'967'295U);
    EXPECT_EQ(
        u32_at(std::string(reader->header().begin(), reader->header().end()), 40), 4'294'967'295U);
    unsigned char byte[4];
    // 44 + data_len - 1 is the last sample byte of the first file, so reading 'X' shows that
    // offsets past 4 GiB map to the right file. End -1 then reaches the second file's marker.
    ASSERT_TRUE(reader->seek_from_start(44 + data_len - 1));
    ASSERT_EQ(*reader->read(byte), 1U);
    EXPECT_EQ(byte[0], 'X');
    ASSERT_TRUE(reader->seek(SeekOrigin::End, -1));
    ASSERT_EQ(*reader->read(byte), 1U);
    EXPECT_EQ(byte[0], 'Y');
}

// Only the first file's header is copied, so a header over kMaxHeaderBytes is refused when that
// file comes first. The header is 52 + junk_bytes: kCap - 52 gives exactly 1048576 and is taken,
// while kCap - 50 gives two bytes more and is refused, as is 3 GiB of sparse junk.
TEST(ChainedWavReader, CopiesAtMostOneMebibyteOfHeader)
{
    brx::test::TempDir dir("brx-chain-header");
    const auto second
        = path_of(dir, "second.wav", pcm16_wav(2, 48000, std::vector<std::int16_t>(200, 7)));
    constexpr std::uint64_t kCap = ChainedWavReader::kMaxHeaderBytes;
    ASSERT_EQ(kCap, 1048576U);
    struct Case {
        const char* name;
        std::uint32_t junk_bytes; // the header is 52 bytes more
        bool accepted;
    };
    const std::vector<Case> cases = {
        { "header of exactly one mebibyte", static_cast<std::uint32_t>(kCap - 52), true },
        { "two bytes more", static_cast<std::uint32_t>(kCap - 50), false },
        { "three gibibytes of junk", 3U << 30, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = (dir / (std::string(c.name) + ".wav")).string();
        write_wav_with_sparse_junk(first, c.junk_bytes);
        auto reader = ChainedWavReader::create({ first, second });
        if (c.accepted) {
            ASSERT_TRUE(reader.has_value()) << reader.error().message;
            EXPECT_EQ(reader->header().size(), kCap);
        } else {
            ASSERT_FALSE(reader.has_value());
            EXPECT_EQ(reader.error().message,
                "Invalid WAV header in " + first
                    + ": more than 1048576 bytes before the data chunk");
        }
    }
}

// Each piece is checked three ways: by parse_wav_data_layout, as the first file of a chain (its
// header copied, so capped at one mebibyte) and as the second file (its header only skipped). A
// chunk of any declared size is skipped by that size, but the walk stops after 4096 chunks.
TEST(ChainedWavReader, PiecesSkipChunksOfAnySizeButNeverWalkThousandsOfChunks)
{
    brx::test::TempDir dir("brx-chain-walk");
    const std::string fmt = chunk("fmt ", 16, fmt_body(2, 48000));
    const std::string good_samples(800, '\x03');
    const auto good = path_of(dir, "good.wav", riff(fmt + chunk("data", 800, good_samples)));
    const std::string samples(400, '\x01');
    using Writer = std::function<void(const std::filesystem::path&)>;
    // A piece with a chunk of `size` bytes between "fmt " and its samples.
    const auto with_chunk = [&](std::string id, std::uint32_t size, ChunkBody body) -> Writer {
        // The inserted chunk sits between "fmt " and "data": 12 + 24 + 8 + its body + an 8-byte
        // data header, so the samples start at 52 + size, rounded up to even.
        return [=](const std::filesystem::path& path) {
            write_bytes(path, riff(fmt + chunk("data", 400, samples)));
            insert_chunk_before_data(path, id, size, body);
        };
    };
    // "fmt " and then chunks of nothing: eight zero bytes each.
    const auto empty_chunks = [&](std::size_t count) -> Writer {
        // Each eight zero bytes read as a chunk with a zero id and size 0. Together with "fmt ",
        // `count` of them make count + 1 chunks before the data.
        return [=](const std::filesystem::path& path) {
            write_bytes(
                path, riff(fmt + std::string(8 * count, '\0') + chunk("data", 400, samples)));
        };
    };
    const std::string too_long
        = "Invalid WAV header in {path}: more than 1048576 bytes before the data chunk";
    const std::string too_many
        = "Invalid WAV header in {path}: more than 4096 chunks before the data chunk";
    const std::string no_data = "No data chunk found in WAV header: {path}";
    struct Case {
        const char* name;
        Writer write;
        // Where the samples start; none when the piece is refused with `error` wherever it stands.
        std::optional<std::uint64_t> data_offset;
        // For a piece that is taken: its refusal as the first piece, whose header is copied, or
        // empty when it is taken there too.
        std::string error;
    };
    // 0xffffffff is odd, so its pad byte gives 52 + 2^32, an offset wider than 32 bits. 4095 empty
    // chunks plus fmt make 4096, with data at 44 + 32760 = 32804, small enough to be taken first
    // too; one more chunk is refused anywhere. 256 MiB of zeros reads as millions of empty chunks,
    // refused at the chunk count.
    const std::vector<Case> cases = {
        { "two mebibytes of cover art, odd-sized",
            with_chunk("id3 ", (2U << 20) + 1, ChunkBody::Written), 52 + (2U << 20) + 2, too_long },
        { "64 MiB of metadata", with_chunk("LIST", 64U << 20, ChunkBody::Sparse), 52 + (64U << 20),
            too_long },
        { "the largest size a chunk declares", with_chunk("JUNK", 0xffffffffU, ChunkBody::Sparse),
            52 + (1ULL << 32), too_long },
        { "4096 chunks before the samples", empty_chunks(4095), 44 + 4095 * 8, "" },
        { "4097 chunks before the samples", empty_chunks(4096), std::nullopt, too_many },
        { "256 MiB of zeros after the format",
            [&](const std::filesystem::path& path) {
                write_bytes(path, riff(fmt));
                std::filesystem::resize_file(path, 256ULL << 20);
            },
            std::nullopt, too_many },
        { "cover art, then a chunk that runs past the end",
            [&](const std::filesystem::path& path) {
                write_bytes(path,
                    riff(fmt + chunk("id3 ", (2U << 20) + 1, std::string((2U << 20) + 1, 'p'))
                        + chunk("LIST", 1000, "short")));
            },
            std::nullopt, no_data },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = (dir / (std::string(c.name) + ".wav")).string();
        c.write(path);
        std::string error = c.error;
        if (!error.empty())
            error.replace(error.find("{path}"), 6, path);
        auto layout = parse_wav_data_layout(path);
        auto as_first = ChainedWavReader::create({ path, good });
        auto as_later = ChainedWavReader::create({ good, path });
        // A refused piece fails with the same message alone, first and second.
        if (!c.data_offset) {
            ASSERT_FALSE(layout.has_value());
            EXPECT_EQ(layout.error().message, error);
            ASSERT_FALSE(as_first.has_value());
            EXPECT_EQ(as_first.error().message, error);
            ASSERT_FALSE(as_later.has_value());
            EXPECT_EQ(as_later.error().message, error);
            continue;
        }
        ASSERT_TRUE(layout.has_value()) << layout.error().message;
        EXPECT_EQ(layout->data_offset, *c.data_offset);
        EXPECT_EQ(layout->data_len, 400U);
        ASSERT_TRUE(as_later.has_value()) << as_later.error().message;
        // As the second piece, the stream carries good's 44-byte header, then good's 800 samples,
        // then this piece's 400.
        EXPECT_EQ(read_all(*as_later).substr(44), good_samples + samples);
        if (error.empty()) {
            ASSERT_TRUE(as_first.has_value()) << as_first.error().message;
            // As the first piece, everything up to its samples is copied, so the header is
            // data_offset bytes long.
            EXPECT_EQ(as_first->header().size(), *c.data_offset);
            EXPECT_EQ(read_all(*as_first).substr(*c.data_offset), samples + good_samples);
        } else {
            ASSERT_FALSE(as_first.has_value());
            EXPECT_EQ(as_first.error().message, error);
        }
    }
}

// Each special file from SpecialFiles is tried alone, first in a chain and second in a chain.
// Every call must return without waiting and answer "<path> is not a regular file", and
// file.release is handed over together with the call.
TEST(ChainedWavReader, RefusesWhatIsNotARegularFileWithoutWaitingOnIt)
{
    brx::test::TempDir dir("brx-chain-special");
    SpecialFiles special(dir.path());
    const auto good
        = path_of(dir, "good.wav", pcm16_wav(1, 8000, std::vector<std::int16_t>(10, 1)));
    auto error_of = [](const auto& result) {
        return result.has_value() ? std::string("(no error)") : result.error().message;
    };
    for (const auto& file : special.all()) {
        SCOPED_TRACE(file.name);
        struct Call {
            const char* name;
            std::function<std::string()> run;
        };
        const std::vector<Call> calls = {
            { "layout", [&] { return error_of(parse_wav_data_layout(file.path)); } },
            { "first of a chain",
                [&] {
                    return error_of(ChainedWavReader::create({ file.path, good }));
                } },
            { "second of a chain",
                [&] {
                    return error_of(ChainedWavReader::create({ good, file.path }));
                } },
        };
        for (const auto& call : calls) {
            SCOPED_TRACE(call.name);
            std::string error;
            EXPECT_TRUE(returns_without_waiting([&] { error = call.run(); }, file.release));
            EXPECT_EQ(error, file.path + " is not a regular file");
        }
    }
}
