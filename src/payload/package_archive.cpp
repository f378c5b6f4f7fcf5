/*
 * Joins a package's downloaded chunk files into one archive, checks its size and SHA-256 digest,
 * and unpacks a gzip-compressed tar archive into a destination through a PayloadTree.
 * assemble_archive_from_chunks appends the chunks in the order given, then stats and hashes the
 * result. extract_package_archive reads entries with libarchive, normalises each name by the
 * shared path rules, refuses bookkeeping paths and hard links, and hands symbolic links,
 * directories and regular files to the tree. Each failure returns at once as one error text, and
 * neither function removes what it already wrote.
 */
#include "payload/package_archive.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "core/text.h"
#include "payload/archive_extract.h"
#include "payload/downloads.h"
#include "payload/path_rules.h"
#include "payload/tree_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <memory>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brx::payload {

namespace {

// Streams one chunk onto the end of out_fd in 1 MiB blocks; the input descriptor is closed before
// the copy result is checked, so it is released on both paths, while out_fd stays open for the
// caller.
Status copy_file_into(int out_fd, const std::filesystem::path& chunk)
{
    const int in = ::open(chunk.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail("Failed to open chunk " + path_text(chunk) + ": " + last_os_error_text());
    auto copied = read_blocks(in, 1 << 20, [&](std::string_view block) { return write_all_fd(out_fd, block); });
    ::close(in);
    if (!copied)
        return fail("Failed to append chunk " + path_text(chunk) + ": " + copied.error());
    return ok();
}

// 52,428,800 bytes is 50 MiB (50 × 1,048,576); the count covers regular-file bytes since the last
// pause.
constexpr std::uint64_t kThrottleBytes = 52'428'800;
constexpr auto kThrottlePause = std::chrono::milliseconds(50);

// Lets the unique_ptr free the libarchive reader on every return from extract_package_archive,
// early failures included.
struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_error(archive* a)
{
    // libarchive may report no text; the fallback keeps error messages complete.
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// Only reached for refused types, since links, directories and regular files are handled in the
// switch before its default case.
std::string entry_type_name(mode_t type)
{
    switch (type) {
    case AE_IFCHR:
        return "CharacterDevice";
    case AE_IFBLK:
        return "BlockDevice";
    case AE_IFIFO:
        return "Fifo";
    case AE_IFSOCK:
        return "Socket";
    default:
        return "Unknown";
    }
}

// Parents are made first with InTheWay::Refuse; the joined destination path serves only the error
// text, the tree itself works on the relative path.
Status extract_regular(archive* a, archive_entry* entry, PayloadTree& tree, const TreePath& relative,
    const std::filesystem::path& destination, const std::string& name)
{
    auto parent = tree.parent_dir(relative, InTheWay::Refuse);
    if (!parent)
        return fail("Failed to create archive parent " + path_text((destination / tree_path_text(relative)).parent_path())
            + ": " + parent.error());
    // A new inode every time: whatever stood there (a link to elsewhere above all) is replaced,
    // never written through.
    if (auto written = write_archive_file(tree, a, entry, relative, InTheWay::Refuse); !written)
        return fail("Failed to extract archive entry " + name + ": " + written.error());
    return ok();
}

Status extract_symlink(archive_entry* entry, PayloadTree& tree, const TreePath& relative,
    const std::filesystem::path& destination, const std::string& name)
{
    // The native form is preferred and the UTF-8 form is the fallback; a missing or empty target
    // is refused before anything is touched.
    const char* link_target = archive_entry_symlink(entry);
    if (!link_target)
        link_target = archive_entry_symlink_utf8(entry);
    if (!link_target || !*link_target)
        return fail("Archive symlink entry " + name + " is missing a target");
    // Used only to word error texts.
    const auto target = destination / tree_path_text(relative);
    if (auto parent = tree.parent_dir(relative, InTheWay::Refuse); !parent)
        return fail("Failed to create archive parent " + path_text(target.parent_path()) + ": " + parent.error());
    // Whatever stands there (a directory with its whole tree) is replaced, never followed.
    if (auto removed = tree.remove_in_the_way(relative); !removed)
        return fail(removal_error_text(
            removed.error(), "Failed to inspect existing archive destination", target));
    if (auto linked = tree.make_symlink(relative, link_target, InTheWay::Refuse, PayloadTree::DirectoryInTheWay::RemoveTree); !linked)
        return fail("Failed to create archive symlink " + path_text(target) + " -> " + link_target + ": "
            + linked.error());
    return ok();
}

} // namespace

// O_TRUNC makes a leftover file from an earlier attempt start empty instead of being appended to.
// Example: chunks of 1,048,576, 1,048,576 and 200 bytes must give an expected_size of 2,097,352.
Status assemble_archive_from_chunks(const std::vector<std::filesystem::path>& chunks,
    const std::filesystem::path& archive, std::uint64_t expected_size, const std::string& expected_sha256)
{
    const int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0)
        return fail("Failed to create archive " + path_text(archive) + ": " + last_os_error_text());
    for (const auto& chunk : chunks) {
        if (auto copied = copy_file_into(out, chunk); !copied) {
            ::close(out);
            return copied;
        }
    }
    // The close result is checked because a write error may first show when the file is closed.
    if (::close(out) != 0)
        return fail("Failed to create archive " + path_text(archive) + ": " + last_os_error_text());
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0)
        return fail("Failed to stat archive " + path_text(archive) + ": " + last_os_error_text());
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // The size is checked before the digest, so a wrong length fails without reading the whole
    // archive.
    if (length != expected_size)
        return fail("Payload archive size mismatch: expected " + std::to_string(expected_size) + ", got "
            + std::to_string(length));
    TRY_ASSIGN(const std::string digest, sha256_file(archive));
    // Only the expected digest is lowered before the comparison; the error shows it as it was
    // given.
    if (digest != to_lower_ascii(expected_sha256))
        return fail("Payload archive hash mismatch: expected " + expected_sha256 + ", got " + digest);
    return ok();
}

Status extract_package_archive(const std::filesystem::path& archive_path, const std::filesystem::path& destination)
{
    // Opening once here gives an operating-system error text for a missing or unreadable archive;
    // after this, libarchive's own message is used.
    const int probe = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return fail("Failed to open payload archive " + path_text(archive_path) + ": " + last_os_error_text());
    ::close(probe);
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 20) != ARCHIVE_OK)
        return fail("Failed to read payload archive " + path_text(archive_path) + ": " + archive_error(reader.get()));
    // The destination tree is opened only after the archive has opened.
    auto opened = PayloadTree::open(destination);
    if (!opened)
        return fail("Failed to read payload archive " + path_text(archive_path) + ": " + opened.error());
    PayloadTree& tree = *opened;

    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        // Warnings go on to the entry; failed and fatal results stop the unpack.
        if (r < ARCHIVE_WARN)
            return fail("Failed to read archive entry: " + archive_error(reader.get()));
        const char* raw = archive_entry_pathname(entry);
        if (!raw)
            raw = archive_entry_pathname_utf8(entry);
        if (!raw)
            return fail("Failed to decode archive entry path: " + archive_error(reader.get()));
        const std::string name = raw;
        // Example: "./bin/./tool" becomes "bin/tool"; "../x" and "/etc/x" fail here with the
        // normaliser's error.
        TRY_ASSIGN(const auto normalized, normalized_relative_path_from_path(name));
        // A package may not stand in for the files the updater writes itself, nor plant anything
        // in the package cache that later chunks are downloaded into.
        if (is_bookkeeping_path(normalized, PayloadOrigin::OnlineUpdate))
            return fail(bookkeeping_entry_error(name));
        const TreePath relative = *tree_path(normalized);
        const auto target = destination / normalized;
        // Checked before the file-type switch, so a hard-link entry never reaches the regular-file
        // branch whatever type it reports.
        if (archive_entry_hardlink(entry))
            return fail("Unsupported entry type in payload archive " + name + ": Link");
        switch (archive_entry_filetype(entry)) {
        case AE_IFLNK:
            TRY(extract_symlink(entry, tree, relative, destination, name));
            break;
        case AE_IFDIR: {
            if (auto made = tree.make_dir(relative, InTheWay::Refuse); !made)
                return fail("Failed to create archive directory " + path_text(target) + ": " + made.error());
            break;
        }
        case AE_IFREG: {
            TRY(extract_regular(reader.get(), entry, tree, relative, destination, name));
            // The size from the header counts; an entry without one adds 0. Example: three 20 MiB
            // files give 62,914,560 after the third, which passes 52,428,800, so the pause follows
            // that file and the count restarts at zero.
            total += archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
            if (total > kThrottleBytes) {
                // Leave the disk to the rest of the system now and then during a large unpack.
                std::this_thread::sleep_for(kThrottlePause);
                total = 0;
            }
            break;
        }
        default:
            return fail("Unsupported entry type in payload archive " + name + ": "
                + entry_type_name(archive_entry_filetype(entry)));
        }
    }
    return ok();
}

} // namespace brx::payload
