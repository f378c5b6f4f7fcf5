// File helpers. Files that others read while they change are replaced atomically: the bytes go to
// a temporary sibling, are flushed to disk, and the sibling is renamed over the target, so a reader
// (or a crash) sees the old file or the new one, never a torn one. Errors are texts that name the
// path and the system's cause.
#pragma once

#include "core/process.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace brx {

namespace fs = std::filesystem;

// Writes through "<name>.tmp" beside the target (the classic sibling); concurrent writers of one
// file within the process must serialise themselves.
Status write_file_atomic(const fs::path& path, std::string_view bytes);
// Same, with a unique temporary name ("<name>.<pid>.<counter>.tmp"), for files written by several
// threads at once; the last rename wins and no writer ever sees another's half file.
Status write_file_atomic_unique(const fs::path& path, std::string_view bytes);
// Where an atomic write stopped, for callers whose texts tell writing the temporary file apart
// from switching it into place.
enum class AtomicWriteStage { Write, Rename };
struct AtomicWriteError {
    AtomicWriteStage stage;
    std::string error;
};
// write_file_atomic_unique, answering the stage that failed.
tl::expected<void, AtomicWriteError> write_file_atomic_unique_staged(
    const fs::path& path, std::string_view bytes);
// Plain write (create or truncate), no rename.
Status write_file(const fs::path& path, std::string_view bytes);
Status append_file(const fs::path& path, std::string_view bytes);

// Reads a whole regular file of at most `max_bytes` bytes. The open is
// open_regular_file_for_reading, so a FIFO, a device or a socket put where a file of ours belongs
// is refused at once ("Not a regular file: <path>") instead of holding the reader, and whatever
// lock it holds, for ever; a directory answers the system's "Is a directory" text; a file larger
// than the bound is refused rather than read into memory. The shell's own code names a bound that
// fits the file it expects; the default only serves tools and tests that read what they wrote.
inline constexpr std::uint64_t kReadFileDefaultMaxBytes = std::uint64_t { 1 } << 30;
Result<std::string> read_file(
    const fs::path& path, std::uint64_t max_bytes = kReadFileDefaultMaxBytes);
// Same, and rejects bytes that are not valid UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_text_file(
    const fs::path& path, std::uint64_t max_bytes = kReadFileDefaultMaxBytes);
// The end of a regular file, for files whose newest part is what counts (lines appended in order):
// its last `max_bytes` bytes, or all of it when it is no longer. Opens and words its errors like
// read_file, but a file over the bound is not an error, so such a file can still be read and cut
// back. The size seen at the open decides where the tail starts; bytes appended meanwhile are read
// up to the bound.
struct FileTail {
    std::string bytes;
    // Where `bytes` start in the file: 0 when the file was read from its start. Otherwise the
    // bytes may begin inside a line or a character, which the caller drops.
    std::uint64_t offset = 0;
};
Result<FileTail> read_file_tail(const fs::path& path, std::uint64_t max_bytes);

// mkdir -p with 0777 before the umask; succeeds when the directory already exists.
Status create_dir_all(const fs::path& path);
// Removes a file or a whole tree without following symbolic links; a missing path is success.
Status remove_all_no_follow(const fs::path& path);

// Writes every byte to the descriptor (retrying interrupted writes); the error is the system's text.
Status write_all_fd(int fd, std::string_view bytes);
// Reads the descriptor to its end in blocks of `block_size`, handing each block to `sink`; stops at
// the first error of the sink or of the read.
Status read_blocks(int fd, std::size_t block_size, const std::function<Status(std::string_view)>& sink);

// Why a regular file could not be opened: the system refused (`errnum` says why) or the path names
// something other than a regular file.
enum class OpenRegularFailure { System, NotRegular };
struct OpenRegularError {
    OpenRegularFailure kind;
    int errnum = 0;
    // For NotRegular: the type bits of what the path named (S_ISDIR(mode) for a directory).
    mode_t mode = 0;
};
struct OpenedRegularFile {
    UniqueFd fd;
    // The opened file's own status, not that of whatever the path names a moment later.
    struct stat status { };
};
// Whether the last component of a path may be a symbolic link to the file.
enum class FinalLink { Follow, Refuse };
// Opens a regular file for reading (following a symbolic link unless `final_link` refuses one, with
// ELOOP) without ever waiting in the open: a FIFO without a writer, or a terminal, would hold the
// open or the first read for ever, so the open does not block and anything but a regular file is
// refused. A terminal never becomes the controlling terminal. The descriptor that comes back
// blocks as usual. Callers word the errors.
tl::expected<OpenedRegularFile, OpenRegularError> open_regular_file_for_reading(
    const fs::path& path, FinalLink final_link = FinalLink::Follow);
// The same for appending: opens a regular file for appending writes, creating it with 0666 before
// the umask, without waiting in the open; a FIFO or a terminal at the path is refused.
tl::expected<OpenedRegularFile, OpenRegularError> open_regular_file_for_appending(
    const fs::path& path);

// Path as text for messages and logs: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

bool path_exists_no_follow(const fs::path& path);

// Flushes a directory's entries, so a rename or a new name in it survives a power loss.
Status sync_directory(const fs::path& path);

} // namespace brx
