#include "core/fs.h"
#include "support/non_regular_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brx {
namespace {

class FsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/brx-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_F(FsTest, AtomicWriteReplacesAndLeavesNoTemporary)
{
    const auto file = m_dir / "a.json";
    ASSERT_TRUE(write_file_atomic(file, "one"));
    ASSERT_TRUE(write_file_atomic(file, "two"));
    EXPECT_EQ(*read_file(file), "two");
    ASSERT_TRUE(write_file_atomic_unique(file, "three"));
    EXPECT_EQ(*read_file(file), "three");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
    EXPECT_FALSE(write_file_atomic(m_dir / "missing" / "x", "y"));
}

TEST_F(FsTest, KillDuringAtomicWritesNeverLeavesATornFile)
{
    // A child rewrites the file with alternating complete contents; killing it at any point must
    // leave one of the two complete texts.
    const auto file = m_dir / "state.json";
    const std::string a(256 * 1024, 'a'), b(300 * 1024, 'b');
    ASSERT_TRUE(write_file_atomic(file, a));
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i)
                (void)write_file_atomic(file, i % 2 ? a : b);
        }
        ::usleep(static_cast<useconds_t>(2000 + round * 700));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const auto text = read_file(file);
        ASSERT_TRUE(text);
        EXPECT_TRUE(*text == a || *text == b) << "round " << round << " size " << text->size();
    }
}

// Only regular files open, and nothing the path names can hold the open: a FIFO without a writer
// is refused at once. What opens reads as a blocking descriptor of the file that was checked.
TEST_F(FsTest, OpensOnlyRegularFilesWithoutWaiting)
{
    ASSERT_TRUE(write_file(m_dir / "plain.txt", "four"));
    ASSERT_EQ(::mkfifo((m_dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(m_dir / "dir");
    fs::create_symlink(m_dir / "plain.txt", m_dir / "link");
    struct Case {
        const char* name;
        fs::path path;
        std::optional<OpenRegularFailure> failure; // nullopt: opens
        int errnum;
    };
    const Case cases[] = {
        { "regular file", m_dir / "plain.txt", std::nullopt, 0 },
        { "link to a regular file", m_dir / "link", std::nullopt, 0 },
        { "fifo without a writer", m_dir / "pipe", OpenRegularFailure::NotRegular, 0 },
        { "character device", "/dev/null", OpenRegularFailure::NotRegular, 0 },
        { "directory", m_dir / "dir", OpenRegularFailure::NotRegular, 0 },
        { "missing file", m_dir / "missing", OpenRegularFailure::System, ENOENT },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_regular_file_for_reading(c.path);
        if (c.failure) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind, *c.failure);
            EXPECT_EQ(opened.error().errnum, c.errnum);
            continue;
        }
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->status.st_size, 4);
        const int flags = ::fcntl(opened->fd.get(), F_GETFL);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        char text[8] = {};
        EXPECT_EQ(::read(opened->fd.get(), text, sizeof text), 4);
        EXPECT_STREQ(text, "four");
    }
}

// The whole-file reader opens like open_regular_file_for_reading: whatever is not a regular file
// is refused without waiting on it, and no more than the caller's bound is ever taken in.
TEST_F(FsTest, ReadsWholeRegularFilesWithinABoundWithoutWaiting)
{
    test::SpecialFiles special(m_dir);
    for (const auto& file : special.all()) {
        SCOPED_TRACE(file.name);
        Result<std::string> read = std::string();
        EXPECT_TRUE(test::returns_without_waiting(
            [&] { read = read_text_file(file.path, 4096); }, file.release));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Not a regular file: " + file.path);
    }
    ASSERT_TRUE(write_file(m_dir / "exact.txt", std::string(4096, 'x')));
    ASSERT_TRUE(write_file(m_dir / "over.txt", std::string(4097, 'x')));
    EXPECT_EQ(read_file(m_dir / "exact.txt", 4096)->size(), 4096u);
    EXPECT_EQ(read_file(m_dir / "over.txt", 4096).error(),
        path_text(m_dir / "over.txt") + " is larger than 4096 bytes");
    // A file whose size says nothing (the kernel's files answer 0) is held to the bound by what
    // it yields.
    ASSERT_GT(read_file("/proc/self/status", 1 << 20)->size(), 16u);
    EXPECT_NE(read_file("/proc/self/status", 16).error().find("is larger than 16 bytes"),
        std::string::npos);
}

// The tail reader opens like the whole-file reader, and a file over its bound is not an error: it
// answers the file's last bytes and where they start.
TEST_F(FsTest, ReadsTheTailOfARegularFileWithinABound)
{
    test::SpecialFiles special(m_dir);
    for (const auto& file : special.all()) {
        SCOPED_TRACE(file.name);
        Result<FileTail> read = FileTail {};
        EXPECT_TRUE(test::returns_without_waiting(
            [&] { read = read_file_tail(file.path, 4096); }, file.release));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Not a regular file: " + file.path);
    }
    EXPECT_EQ(read_file_tail(m_dir, 16).error(), "Is a directory (os error 21)");
    EXPECT_NE(read_file_tail(m_dir / "none", 16).error().find("(os error 2)"), std::string::npos);

    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text += std::to_string(i) + "\n";
    ASSERT_TRUE(write_file(m_dir / "lines.txt", text));
    struct Case {
        std::uint64_t bound;
        std::uint64_t offset;
    };
    for (const Case c : { Case { 1 << 20, 0 }, Case { text.size(), 0 }, Case { text.size() - 1, 1 },
             Case { 65536 + 7, text.size() - 65543 }, Case { 0, text.size() } }) {
        SCOPED_TRACE("bound " + std::to_string(c.bound));
        auto tail = read_file_tail(m_dir / "lines.txt", c.bound);
        ASSERT_TRUE(tail) << tail.error();
        EXPECT_EQ(tail->offset, c.offset);
        EXPECT_EQ(tail->bytes, text.substr(static_cast<std::size_t>(c.offset)));
    }
    // A file whose size says nothing is held to the bound by what it yields.
    auto proc = read_file_tail("/proc/self/status", 16);
    ASSERT_TRUE(proc) << proc.error();
    EXPECT_EQ(proc->bytes.size(), 16u);
}

TEST_F(FsTest, ReadingRejectsDirectoriesAndInvalidUtf8)
{
    EXPECT_EQ(read_file(m_dir).error(), "Is a directory (os error 21)");
    ASSERT_TRUE(write_file(m_dir / "bad.txt", "a\xFF"));
    EXPECT_EQ(read_text_file(m_dir / "bad.txt").error(), "stream did not contain valid UTF-8");
    EXPECT_NE(read_file(m_dir / "none").error().find("(os error 2)"), std::string::npos);
}

TEST_F(FsTest, CreatesDirectoriesAndShowsPathsLossily)
{
    ASSERT_TRUE(create_dir_all(m_dir / "a" / "b" / "c"));
    ASSERT_TRUE(create_dir_all(m_dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(m_dir / "a" / "b" / "c"));
    EXPECT_EQ(path_text(fs::path("/x/\xFFy")), "/x/\xEF\xBF\xBDy");
}

} // namespace
} // namespace brx
