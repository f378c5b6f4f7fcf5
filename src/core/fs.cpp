/*
 * Wraps POSIX descriptor calls in Status-returning file helpers. Both atomic writers go through
 * write_via_temp: the bytes are written to a temporary path, fsynced and closed, then renamed over
 * the target, and the temporary is unlinked on any failure. The two writers differ only in how
 * they name the temporary. Reads go through open_for_reading, which turns open_regular_file's
 * structured errors into texts. read_up_to then drives read_blocks with a sink that stops at the
 * byte bound. Directory creation and removal use std::filesystem with error codes rather than
 * exceptions.
 */
#include "core/fs.h"

#include "core/os_error.h"
#include "core/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brx {

namespace {

// Every failure before the rename is reported as the Write stage, and a failed rename as the
// Rename stage. The temporary is unlinked in both cases, so a failed call leaves the old target
// untouched.
tl::expected<void, AtomicWriteError> write_via_temp(
    const fs::path& path, const fs::path& tmp, std::string_view bytes)
{
    auto failed = [](AtomicWriteStage stage, std::string error) {
        return tl::unexpected(AtomicWriteError { stage, std::move(error) });
    };
    // Mode 0666 leaves the final permissions to the umask. O_TRUNC discards whatever a leftover
    // temporary of the same name held.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return failed(AtomicWriteStage::Write, last_os_error_text());
    auto written = write_all_fd(fd, bytes);
    // The fsync before the rename puts the data on disk before the new name can point at it. It is
    // skipped once the write has failed, so the first error is the one reported.
    if (written && ::fsync(fd) != 0)
        written = fail(last_os_error_text());
    // close always runs to release the descriptor, but its error replaces only a success, never an
    // earlier write or fsync error.
    if (::close(fd) != 0 && written)
        written = fail(last_os_error_text());
    if (!written) {
        ::unlink(tmp.c_str());
        return failed(AtomicWriteStage::Write, written.error());
    }
    // rename swaps the target in one step only within one filesystem, which is why the temporary
    // is a sibling of the target.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // The text is taken before unlink, which may change errno.
        const std::string err = last_os_error_text();
        ::unlink(tmp.c_str());
        return failed(AtomicWriteStage::Rename, err);
    }
    return {};
}

// Drops the stage and keeps only the error text.
Status as_status(const tl::expected<void, AtomicWriteError>& written)
{
    if (!written)
        return fail(written.error().error);
    return ok();
}

// Shared by write_file with O_TRUNC and append_file with O_APPEND. There is no fsync, and a failed
// write leaves whatever bytes got through.
Status write_with_flags(const fs::path& path, std::string_view bytes, int flags)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0)
        return fail(last_os_error_text());
    auto written = write_all_fd(fd, bytes);
    // Same rule as in write_via_temp: a close error is reported only when the write succeeded.
    if (::close(fd) != 0 && written)
        written = fail(last_os_error_text());
    return written;
}

} // namespace

// Loops because write may take fewer bytes than asked. For example, 10 bytes taken out of 25
// leaves 15 for the next call. EINTR retries with the same remainder.
Status write_all_fd(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error_text());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// The buffer is allocated once and reused, so the view handed to sink is valid only during that
// call, until the next read overwrites it. A zero-byte read is end of file and answers ok. TRY
// returns the sink's first failure at once.
Status read_blocks(int fd, std::size_t block_size, const std::function<Status(std::string_view)>& sink)
{
    std::vector<char> buf(block_size);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error_text());
        }
        if (n == 0)
            return ok();
        TRY(sink(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    }
}

Status write_file_atomic(const fs::path& path, std::string_view bytes)
{
    fs::path tmp = path;
    // For example, state.json is staged as state.json.tmp.
    tmp += ".tmp";
    return as_status(write_via_temp(path, tmp, bytes));
}

tl::expected<void, AtomicWriteError> write_file_atomic_unique_staged(
    const fs::path& path, std::string_view bytes)
{
    // Static and atomic, so threads calling at once draw distinct numbers. The pid keeps processes
    // apart, giving names such as a.json.4211.0.tmp and then a.json.4211.1.tmp.
    static std::atomic<unsigned long> counter{0};
    fs::path tmp = path;
    tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    return write_via_temp(path, tmp, bytes);
}

Status write_file_atomic_unique(const fs::path& path, std::string_view bytes)
{
    return as_status(write_file_atomic_unique_staged(path, bytes));
}

Status write_file(const fs::path& path, std::string_view bytes) { return write_with_flags(path, bytes, O_TRUNC); }

Status append_file(const fs::path& path, std::string_view bytes) { return write_with_flags(path, bytes, O_APPEND); }

namespace {

    // The open of both readers, with the texts they answer.
    Result<OpenedRegularFile> open_for_reading(const fs::path& path)
    {
        // Uses the default FinalLink, so a final symbolic link is followed.
        auto opened = open_regular_file_for_reading(path);
        if (!opened) {
            // A directory gets the system's EISDIR text, any other non-regular kind gets a message
            // naming the path, and system failures get their errno's text.
            if (opened.error().kind == OpenRegularFailure::NotRegular) {
                if (S_ISDIR(opened.error().mode))
                    return fail(os_error_text(EISDIR));
                return fail("Not a regular file: " + path_text(path));
            }
            return fail(os_error_text(opened.error().errnum));
        }
        return std::move(*opened);
    }

    // Appends to `out` what the descriptor yields from its position on, until the end of the file
    // or until `out` holds `max_bytes`; answers whether the file went on beyond that. The bound
    // holds on the bytes actually read, whatever size the file claimed at the open.
    Result<bool> read_up_to(int fd, std::uint64_t max_bytes, std::string& out)
    {
        // over tells the deliberate stop at the bound apart from a real read error, because both
        // end read_blocks with a failure.
        bool over = false;
        auto read = read_blocks(fd, 65536, [&](std::string_view block) -> Status {
            // room is measured against what `out` already holds. For example, with max_bytes 100,
            // 90 held and a block of 25, the sink appends 10, sets over and fails with an empty
            // text to stop reading.
            const std::uint64_t room = max_bytes - out.size();
            if (block.size() > room) {
                out.append(block.substr(0, static_cast<std::size_t>(room)));
                over = true;
                return fail(std::string());
            }
            out.append(block);
            return ok();
        });
        // Checked before the read's status, because the deliberate stop also arrives as a failure.
        if (over)
            return true;
        if (!read)
            return fail(read.error());
        // A file exactly max_bytes long reaches end of file inside the bound and answers false.
        return false;
    }

} // namespace

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes)
{
    TRY_ASSIGN(OpenedRegularFile opened, open_for_reading(path));
    const auto too_large = [&] {
        return fail(path_text(path) + " is larger than " + std::to_string(max_bytes) + " bytes");
    };
    // The size seen at the open is only a hint (the file may grow meanwhile, and /proc files
    // report 0): the bound is enforced on the bytes actually read.
    const auto seen = static_cast<std::uint64_t>(std::max<off_t>(opened.status.st_size, 0));
    // Refuses without reading anything when the size at the open is already over the bound.
    if (seen > max_bytes)
        return too_large();
    std::string out;
    out.reserve(static_cast<std::size_t>(seen));
    TRY_ASSIGN(const bool over, read_up_to(opened.fd.get(), max_bytes, out));
    // over means more bytes followed the bound, so a file of exactly max_bytes bytes is accepted
    // and one byte more is refused.
    if (over)
        return too_large();
    return out;
}

Result<FileTail> read_file_tail(const fs::path& path, std::uint64_t max_bytes)
{
    TRY_ASSIGN(OpenedRegularFile opened, open_for_reading(path));
    const auto seen = static_cast<std::uint64_t>(std::max<off_t>(opened.status.st_size, 0));
    FileTail tail;
    if (seen > max_bytes) {
        // For example, a size of 1000 with a bound of 300 starts the tail at offset 700.
        tail.offset = seen - max_bytes;
        if (::lseek(opened.fd.get(), static_cast<off_t>(tail.offset), SEEK_SET) < 0)
            return fail(last_os_error_text());
    }
    tail.bytes.reserve(static_cast<std::size_t>(std::min(seen, max_bytes)));
    // Bytes appended since the open are read too, up to the bound; beyond it they wait for the
    // next read.
    TRY(read_up_to(opened.fd.get(), max_bytes, tail.bytes));
    return tail;
}

Result<std::string> read_text_file(const fs::path& path, std::uint64_t max_bytes)
{
    TRY_ASSIGN(std::string bytes, read_file(path, max_bytes));
    // Runs after the bounded read, so an over-large file is refused for its size before any UTF-8
    // check.
    if (!is_valid_utf8(bytes))
        return fail("stream did not contain valid UTF-8");
    return bytes;
}

Status create_dir_all(const fs::path& path)
{
    // An empty path has nothing to create.
    if (path.empty())
        return ok();
    std::error_code ec;
    fs::create_directories(path, ec);
    // is_directory follows links, so an existing symbolic link to a directory also counts as
    // success.
    if (ec) {
        // Another thread may have created it in between.
        if (fs::is_directory(path))
            return ok();
        return fail(error_code_text(ec));
    }
    return ok();
}

Status remove_all_no_follow(const fs::path& path)
{
    // std::filesystem::remove_all does not follow symbolic links inside the tree.
    std::error_code ec;
    fs::remove_all(path, ec);
    // An error that names a missing path counts as done, since nothing is left to remove.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(error_code_text(ec));
    return ok();
}

namespace {

// The one way a path that should name a regular file is opened: the open never waits (a FIFO
// without a peer, a terminal), the descriptor never becomes the controlling terminal, and only a
// regular file is answered; its descriptor then blocks as usual.
tl::expected<OpenedRegularFile, OpenRegularError> open_regular_file(
    const fs::path& path, int access_flags, mode_t create_mode)
{
    // Reads errno when it is called, so it must run straight after the failing call.
    const auto system = [] {
        return tl::unexpected(OpenRegularError { OpenRegularFailure::System, errno });
    };
    OpenedRegularFile opened;
    opened.fd = UniqueFd(
        ::open(path.c_str(), access_flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode));
    if (!opened.fd)
        return system();
    if (::fstat(opened.fd.get(), &opened.status) != 0)
        return system();
    // The mode goes back to the caller so that a directory can be told apart from other kinds.
    if (!S_ISREG(opened.status.st_mode))
        return tl::unexpected(
            OpenRegularError { OpenRegularFailure::NotRegular, 0, opened.status.st_mode });
    // Clears only O_NONBLOCK and keeps O_APPEND and the other status flags.
    const int flags = ::fcntl(opened.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return system();
    return opened;
}

} // namespace

tl::expected<OpenedRegularFile, OpenRegularError> open_regular_file_for_reading(
    const fs::path& path, FinalLink final_link)
{
    // O_NOFOLLOW makes a final symbolic link fail the open with ELOOP.
    return open_regular_file(
        path, final_link == FinalLink::Refuse ? O_RDONLY | O_NOFOLLOW : O_RDONLY, 0);
}

tl::expected<OpenedRegularFile, OpenRegularError> open_regular_file_for_appending(
    const fs::path& path)
{
    return open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

Status sync_directory(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(last_os_error_text());
    const bool synced = ::fsync(fd) == 0;
    // The fsync error is taken before close so that close cannot change errno first. close's own
    // result is ignored.
    const std::string error = synced ? std::string() : last_os_error_text();
    ::close(fd);
    if (!synced)
        return fail(error);
    return ok();
}

bool path_exists_no_follow(const fs::path& path)
{
    struct stat st {};
    // lstat, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace brx
