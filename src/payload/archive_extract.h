// Unpacks a gzip-compressed tar archive into a directory that this process owns (a staging
// directory), streaming, entry by entry in archive order.
//
// Nothing lands outside the destination: names with a ".." component are skipped, leading "/" is
// dropped, and every directory on the way is opened relative to its parent without following
// symbolic links. A link (or a file) standing where the archive wants a directory or a file is
// replaced, never written through, so an entry "x -> /elsewhere" followed by "x/file" creates a
// directory "x" inside the destination. The writing goes through the payload tree writer
// (tree_writer.h). Root entries named like the files the start-up writes itself (".payload-ready",
// "payload.fingerprint") are refused. Hard links must name an entry inside the destination.
// Permission bits come from the archive, masked to rwx for owner, group and others; file
// modification times are restored; ownership and extended attributes are not applied. Entry kinds
// other than files, directories, symbolic links and hard links (devices, fifos, sockets) are
// skipped.
#pragma once

#include "core/result.h"
#include "payload/tree_writer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

struct archive;
struct archive_entry;

namespace brx::payload {

// Writes the data of the archive's current entry into `fd` at the entry's own offsets, so the holes
// of a sparse entry stay holes; `end` becomes the end of the last block written. `on_block`, when
// set, is called after every block written. The error is the reader's or the system's text.
Status copy_archive_entry_data(archive* reader, int fd, std::int64_t& end,
    const std::function<void()>& on_block = {});

// Writes the regular-file entry current in `reader` as a new file at `path` of the tree: its data,
// only the low nine permission bits (set-id and sticky bits never come from an archive) and its
// times. Both extractors, the shipped archive's and the packages', write their files through it.
// The error is the cause without the entry's name ("cannot write: ..."). `on_block` as above.
Status write_archive_file(PayloadTree& tree, archive* reader, archive_entry* entry,
    const TreePath& path, InTheWay way, const std::function<void()>& on_block = {});

enum class ExtractFailure {
    // The archive file could not be opened; `error` is the system's text.
    Open,
    // The reader could not start the entry list or produce the next entry; `error` is its text.
    Reader,
    // An entry could not be unpacked; `error` names the entry and the cause.
    Unpack,
    // An entry is refused by rule (a name reserved for the payload's bookkeeping); retrying
    // cannot help.
    Refused,
};

struct ExtractError {
    ExtractFailure kind;
    std::string error;
};

struct ExtractOptions {
    // After more than this many bytes (counted from the entry headers) the extraction pauses for
    // `pause`, so unpacking a large payload at start-up leaves the disk to the rest of the system
    // now and then.
    std::uint64_t pause_after_bytes = 52'428'800;
    std::chrono::milliseconds pause { 50 };
    // Called after every entry (skipped ones included) with the number of entries so far.
    std::function<void(std::uint64_t entries)> on_entry;
    // Called after every block of file data written, so a caller also hears that a single
    // multi-gigabyte entry is still moving.
    std::function<void()> on_data_block;
};

struct ExtractSummary {
    std::uint64_t entries = 0;
    std::uint64_t skipped = 0;
};

tl::expected<ExtractSummary, ExtractError> extract_tar_gz(const std::filesystem::path& archive,
    const std::filesystem::path& destination, const ExtractOptions& options = {});

} // namespace brx::payload
