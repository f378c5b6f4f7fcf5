/*
 * Unpacks a gzip-compressed tar archive into a destination directory through PayloadTree, which
 * creates every file, directory and link relative to the opened destination. extract_tar_gz reads
 * headers one at a time and passes each to EntryWriter, which turns the entry name into safe
 * components or skips or refuses it, writes the entry, and records directory modes for finish to
 * apply once every entry is in place. Regular-file data flows through write_archive_file and
 * copy_archive_entry_data. Refusals travel as error texts that begin with a private mark, which
 * extract_tar_gz strips off and reports as ExtractFailure::Refused.
 */
#include "payload/archive_extract.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "payload/path_rules.h"
#include "payload/tree_writer.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brx::payload {

namespace fs = std::filesystem;

namespace {

    // The buffer size handed to libarchive for each read from the archive file descriptor.
    constexpr std::size_t kReadBlockSize = 1 << 20;
    // Marks an entry refused by rule (not a failed write) on its way out of the entry writer.
    constexpr std::string_view kRefusedMark = "\x01refused\x01";

    using Components = std::vector<std::string>;

    // What an entry name names inside the destination.
    struct EntryName {
        // Skipped is the default, so an entry is Inside only once at least one real component has
        // been collected.
        enum class Kind { Inside, Skipped, Refused } kind = Kind::Skipped;
        Components components;
    };

    // Splits an entry name into the components it names inside the destination. Empty and "."
    // components name nothing (so a leading "/" is dropped); a ".." component makes the whole entry
    // unsafe and it is skipped. An entry that names the destination itself is skipped too. A
    // component with a control character is refused by the payload path rule, so the archive
    // fails rather than landing a name that no listing shows as it is.
    EntryName entry_name(std::string_view name)
    {
        EntryName out;
        std::size_t start = 0;
        // Using <= runs one last pass on the text after the final slash, even when that text is
        // empty. For "/./usr//lib/" the result is ["usr", "lib"]; for "a/../b" the whole entry is
        // skipped.
        while (start <= name.size()) {
            std::size_t slash = name.find('/', start);
            if (slash == std::string_view::npos)
                slash = name.size();
            switch (classify_path_component(name.substr(start, slash - start))) {
            case PathComponent::Nothing:
                break;
            case PathComponent::Parent:
                return { EntryName::Kind::Skipped, {} };
            case PathComponent::ControlCharacter:
                return { EntryName::Kind::Refused, {} };
            case PathComponent::Name:
                out.components.emplace_back(name.substr(start, slash - start));
                break;
            }
            // When no slash is left, slash equals the size, so start passes the end and the loop
            // stops.
            start = slash + 1;
        }
        // A name made only of slashes and "." (such as "./") names the destination itself and is
        // skipped.
        out.kind = out.components.empty() ? EntryName::Kind::Skipped : EntryName::Kind::Inside;
        return out;
    }

    std::string control_character_error(std::string_view entry, std::string_view what)
    {
        return "Archive entry " + path_text_for_error(entry) + " is refused: " + std::string(what)
            + " holds a control character";
    }

    // Joins the first count components with "/"; the map keys and error texts use the full count.
    std::string join(const Components& components, std::size_t count)
    {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i)
                out += '/';
            out += components[i];
        }
        return out;
    }

    std::string reader_error(archive* a)
    {
        const char* text = archive_error_string(a);
        // libarchive may have no error text set, so a fixed fallback keeps the message non-empty.
        return text ? std::string(text) : std::string("unknown archive error");
    }

    // Writes the entries of the shipped archive into the staging tree. The archive decides what
    // stands where, so a link or file in the way of an entry is replaced (never followed); names
    // that the start-up writes itself are refused.
    class EntryWriter {
    public:
        // m_on_data_block is kept as a reference, so the writer must not outlive the function it
        // was built from; in extract_tar_gz that is the options.
        EntryWriter(PayloadTree tree, const std::function<void()>& on_data_block)
            : m_tree(std::move(tree))
            , m_on_data_block(on_data_block)
        {
        }

        // Answers false when the entry was skipped.
        Result<bool> write(archive* a, archive_entry* entry)
        {
            // Falls back to the UTF-8 form of the name; an entry with neither form is skipped, not
            // failed.
            const char* raw = archive_entry_pathname(entry);
            if (!raw)
                raw = archive_entry_pathname_utf8(entry);
            if (!raw)
                return false;
            const EntryName named = entry_name(raw);
            if (named.kind == EntryName::Kind::Refused)
                return tl::unexpected(
                    std::string(kRefusedMark) + control_character_error(raw, "its name"));
            if (named.kind == EntryName::Kind::Skipped)
                return false;
            const Components& components = named.components;
            const std::string path = join(components, components.size());
            // The check runs on the cleaned, joined path, so "./x" and "/x" are caught just as "x"
            // is.
            if (is_bookkeeping_path(path, PayloadOrigin::ShippedArchive))
                return tl::unexpected(std::string(kRefusedMark) + bookkeeping_entry_error(raw));

            // A hard-link entry is handled by its link target alone, whatever file type its header
            // records. A link whose target is itself is skipped, because it would link a path to
            // itself.
            if (const char* link = archive_entry_hardlink(entry)) {
                const EntryName target = entry_name(link);
                if (target.kind == EntryName::Kind::Refused)
                    return tl::unexpected(std::string(kRefusedMark)
                        + control_character_error(raw, "its link target"));
                // A target outside the destination is skipped like a name outside it.
                if (target.kind == EntryName::Kind::Skipped || target.components == components)
                    return false;
                if (auto linked
                    = m_tree.make_hard_link(components, target.components, InTheWay::Replace);
                    !linked)
                    return fail(path + ": " + linked.error());
                return true;
            }

            switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                TRY(m_tree.make_dir(components, InTheWay::Replace));
                // Only the permission bits are kept, and they are applied in finish. A repeated
                // directory entry overwrites the earlier mode, so the last one wins.
                m_dir_modes[path] = archive_entry_perm(entry) & 0777;
                return true;
            case AE_IFREG:
                return write_file(a, entry, components, path);
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                // As with the entry name, the UTF-8 form is the fallback. A symlink with no target
                // fails the extraction rather than being skipped.
                if (!target)
                    target = archive_entry_symlink_utf8(entry);
                if (!target)
                    return fail(path + ": symbolic link without a target");
                if (auto linked = m_tree.make_symlink(components, target, InTheWay::Replace); !linked)
                    return fail(path + ": cannot create symbolic link: " + linked.error());
                return true;
            }
            default:
                // Any other file type (devices, FIFOs, sockets) is counted as skipped and writes
                // nothing.
                return false;
            }
        }

        // Directories get their archive permissions last, deepest first, so a read-only directory
        // does not stop its own contents from being written.
        Status finish()
        {
            std::vector<std::pair<Components, mode_t>> fixups;
            fixups.reserve(m_dir_modes.size());
            for (auto& [path, mode] : m_dir_modes)
                fixups.emplace_back(entry_name(path).components, mode);
            // Deeper paths come first. The stable sort keeps the map's path order among
            // directories of equal depth, so "a/b" gets its mode before "a".
            std::stable_sort(fixups.begin(), fixups.end(),
                [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
            for (const auto& [components, mode] : fixups) {
                auto dir = m_tree.open_existing_dir(components, components.size());
                // A directory that a later entry replaced is no longer there to fix.
                if (!dir)
                    continue;
                // The mode is set through an open descriptor of the existing directory, so a path
                // that is now a symlink is not followed to somewhere else.
                if (auto set = set_mode_on_fd(dir->get(), mode); !set)
                    return fail(join(components, components.size())
                        + ": cannot set permissions: " + set.error());
            }
            return ok();
        }

    private:
        Result<bool> write_file(
            archive* a, archive_entry* entry, const Components& components, const std::string& path)
        {
            if (auto written = write_archive_file(
                    m_tree, a, entry, components, InTheWay::Replace, m_on_data_block);
                !written)
                return fail(path + ": " + written.error());
            return true;
        }

        PayloadTree m_tree;
        const std::function<void()>& m_on_data_block;
        std::map<std::string, mode_t> m_dir_modes;
    };

    struct ArchiveCloser {
        void operator()(archive* a) const { archive_read_free(a); }
    };

} // namespace

Status write_archive_file(PayloadTree& tree, archive* reader, archive_entry* entry,
    const TreePath& path, InTheWay way, const std::function<void()>& on_block)
{
    // InTheWay decides what happens to something already at the path; the shipped archive passes
    // Replace.
    auto file = tree.create_file(path, way);
    if (!file)
        return fail("cannot create file: " + file.error());
    std::int64_t end = 0;
    TRY(copy_archive_entry_data(reader, file->get(), end, on_block));
    // A sparse file may end in a hole that no data block covers.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end
        && ::ftruncate(file->get(), static_cast<off_t>(archive_entry_size(entry))) != 0)
        return fail("cannot write: " + last_os_error_text());
    // Permissions are set after the data is written, so a read-only mode cannot block the writes.
    if (auto set = set_mode_on_fd(file->get(), archive_entry_perm(entry)); !set)
        return fail("cannot set permissions: " + set.error());
    // Times are set last, because writing data would change the modification time again. An unset
    // access time is sent as UTIME_OMIT, which leaves the current access time as it is.
    if (archive_entry_mtime_is_set(entry)) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        if (archive_entry_atime_is_set(entry)) {
            times[0].tv_sec = archive_entry_atime(entry);
            times[0].tv_nsec = archive_entry_atime_nsec(entry);
        }
        times[1].tv_sec = archive_entry_mtime(entry);
        times[1].tv_nsec = archive_entry_mtime_nsec(entry);
        if (::futimens(file->get(), times) != 0)
            return fail("cannot set modification time: " + last_os_error_text());
    }
    // The descriptor is released and closed here so that an error reported at close fails the
    // entry instead of being lost.
    if (::close(file->release()) != 0)
        return fail("cannot write: " + last_os_error_text());
    return ok();
}

Status copy_archive_entry_data(
    archive* reader, int fd, std::int64_t& end, const std::function<void()>& on_block)
{
    // end records the highest byte offset written, which the sparse-file check in
    // write_archive_file compares against the entry size.
    end = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return ok();
        // ARCHIVE_WARN and better still yield usable data; only worse codes fail the entry.
        if (r < ARCHIVE_WARN)
            return fail(reader_error(reader));
        const char* bytes = static_cast<const char*>(block);
        std::size_t done = 0;
        while (done < size) {
            // Each block goes to its own offset, so holes between blocks are never written. The
            // loop handles short writes and retries on EINTR.
            const ssize_t n
                = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail("cannot write: " + last_os_error_text());
            }
            done += static_cast<std::size_t>(n);
        }
        end = std::max<std::int64_t>(end, offset + static_cast<std::int64_t>(size));
        // Called once per data block, after that block is fully written.
        if (on_block)
            on_block();
    }
}

tl::expected<ExtractSummary, ExtractError> extract_tar_gz(
    const fs::path& archive_path, const fs::path& destination, const ExtractOptions& options)
{
    UniqueFd input(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return tl::unexpected(ExtractError { ExtractFailure::Open, last_os_error_text() });
    // Every later write goes through this tree, relative to the destination opened here.
    auto tree = PayloadTree::open(destination);
    if (!tree)
        return tl::unexpected(ExtractError { ExtractFailure::Unpack,
            path_text(destination) + ": cannot open directory: " + tree.error() });

    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    if (!reader)
        return tl::unexpected(
            ExtractError { ExtractFailure::Reader, "cannot allocate the archive reader" });
    // The reader accepts only gzip-compressed data in tar format.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), input.get(), kReadBlockSize) != ARCHIVE_OK)
        return tl::unexpected(ExtractError { ExtractFailure::Reader, reader_error(reader.get()) });

    // The tree moves into the writer; from here on it is reached only through the writer.
    EntryWriter writer(std::move(*tree), options.on_data_block);
    ExtractSummary summary;
    std::uint64_t since_pause = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        // A warning (a name that the locale cannot show, say) still yields a usable entry.
        if (r < ARCHIVE_WARN)
            return tl::unexpected(
                ExtractError { ExtractFailure::Reader, reader_error(reader.get()) });
        auto written = writer.write(reader.get(), entry);
        if (!written) {
            if (written.error().starts_with(kRefusedMark))
                return tl::unexpected(ExtractError {
                    ExtractFailure::Refused, written.error().substr(kRefusedMark.size()) });
            return tl::unexpected(ExtractError { ExtractFailure::Unpack, written.error() });
        }
        // entries counts every header read, skipped ones included; skipped counts those the writer
        // answered false.
        ++summary.entries;
        if (!*written)
            ++summary.skipped;
        const std::int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        // Example with pause_after_bytes at 8 MiB and 5 MiB entries: the total is 5 MiB after the
        // first entry, then 10 MiB after the second, which exceeds 8 MiB, so the loop sleeps and
        // the count starts again at zero. A size that is unset or negative counts as zero.
        since_pause += static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
        if (since_pause > options.pause_after_bytes) {
            std::this_thread::sleep_for(options.pause);
            since_pause = 0;
        }
        // Receives the running entry count after each header, skipped entries included.
        if (options.on_entry)
            options.on_entry(summary.entries);
    }
    // Directory modes are applied only after the last entry, and only when every entry succeeded;
    // any earlier failure returns before this point.
    if (auto finished = writer.finish(); !finished)
        return tl::unexpected(ExtractError { ExtractFailure::Unpack, finished.error() });
    return summary;
}

} // namespace brx::payload
