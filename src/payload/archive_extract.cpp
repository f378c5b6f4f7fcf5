#include "payload/archive_extract.h"

#include "core/fs.h"
#include "core/os_error.h"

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

    constexpr std::size_t kReadBlockSize = 1 << 20;

    using Components = std::vector<std::string>;

    // Splits an entry name into the components it names inside the destination. Empty and "."
    // components name nothing (so a leading "/" is dropped); a ".." component makes the whole entry
    // unsafe and it is skipped. An entry that names the destination itself is skipped too.
    std::optional<Components> entry_components(std::string_view name)
    {
        Components out;
        std::size_t start = 0;
        while (start <= name.size()) {
            std::size_t slash = name.find('/', start);
            if (slash == std::string_view::npos)
                slash = name.size();
            const std::string_view part = name.substr(start, slash - start);
            if (part == "..")
                return std::nullopt;
            if (!part.empty() && part != ".")
                out.emplace_back(part);
            start = slash + 1;
        }
        if (out.empty())
            return std::nullopt;
        return out;
    }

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
        return text ? std::string(text) : std::string("unknown archive error");
    }

    class Fd {
    public:
        Fd() = default;
        explicit Fd(int fd)
            : m_fd(fd)
        {
        }
        ~Fd() { reset(); }
        Fd(Fd&& other) noexcept
            : m_fd(std::exchange(other.m_fd, -1))
        {
        }
        Fd& operator=(Fd&& other) noexcept
        {
            if (this != &other) {
                reset();
                m_fd = std::exchange(other.m_fd, -1);
            }
            return *this;
        }
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;

        int get() const { return m_fd; }
        int release() { return std::exchange(m_fd, -1); }
        bool valid() const { return m_fd >= 0; }
        void reset()
        {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
        }

    private:
        int m_fd = -1;
    };

    int open_dir_no_follow(int parent, const std::string& name)
    {
        return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }

    // Removes whatever stands at `name` in `parent` without following it: a file, a link, or an
    // empty directory. A non-empty directory is an error (the archive would have to replace a whole
    // tree).
    bool remove_entry(int parent, const std::string& name)
    {
        struct stat st { };
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        return ::unlinkat(parent, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0
            || errno == ENOENT;
    }

    // Writes the entries below one root directory. Every path is walked component by component from
    // the root with openat(O_NOFOLLOW), so no symbolic link, wherever it lies, is ever followed.
    class TreeWriter {
    public:
        explicit TreeWriter(Fd root)
            : m_root(std::move(root))
        {
        }

        // Answers false when the entry was skipped.
        Result<bool> write(archive* a, archive_entry* entry)
        {
            const char* raw = archive_entry_pathname(entry);
            if (!raw)
                raw = archive_entry_pathname_utf8(entry);
            if (!raw)
                return false;
            auto components = entry_components(raw);
            if (!components)
                return false;
            const std::string path = join(*components, components->size());

            if (const char* link = archive_entry_hardlink(entry))
                return write_hard_link(*components, path, link);

            switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                return write_directory(*components, path, archive_entry_perm(entry));
            case AE_IFREG:
                return write_file(a, entry, *components, path);
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (!target)
                    target = archive_entry_symlink_utf8(entry);
                if (!target)
                    return fail(path + ": symbolic link without a target");
                return write_symlink(*components, path, target);
            }
            default:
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
                fixups.emplace_back(*entry_components(path), mode);
            std::stable_sort(fixups.begin(), fixups.end(),
                [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
            close_stack(0);
            for (const auto& [components, mode] : fixups) {
                Fd dir = open_existing(components, components.size());
                // A directory that a later entry replaced is no longer there to fix.
                if (!dir.valid())
                    continue;
                if (::fchmod(dir.get(), mode) != 0)
                    return fail(join(components, components.size())
                        + ": cannot set permissions: " + last_os_error_text());
            }
            return ok();
        }

    private:
        void close_stack(std::size_t keep)
        {
            while (m_stack.size() > keep) {
                ::close(m_stack.back().second);
                m_stack.pop_back();
            }
        }

        // Opens (creating when missing) the directory `name` inside `parent`. Anything else
        // standing there -- a symbolic link above all -- is removed first, never followed.
        Result<int> open_or_make_dir(int parent, const std::string& name, const std::string& shown)
        {
            for (int attempt = 0; attempt < 3; ++attempt) {
                const int fd = open_dir_no_follow(parent, name);
                if (fd >= 0)
                    return fd;
                if (errno == ELOOP || errno == ENOTDIR) {
                    if (!remove_entry(parent, name))
                        return fail(
                            shown + ": cannot replace entry in the way: " + last_os_error_text());
                } else if (errno != ENOENT) {
                    return fail(shown + ": cannot open directory: " + last_os_error_text());
                }
                if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
                    return fail(shown + ": cannot create directory: " + last_os_error_text());
            }
            return fail(shown + ": cannot create directory: it keeps changing");
        }

        // The directory that holds the last component, reusing the chain opened for the previous
        // entry where the two share a prefix. The entry's own name is never kept open, so replacing
        // it cannot leave a stale descriptor behind.
        Result<int> parent_dir(const Components& components)
        {
            const std::size_t depth = components.size() - 1;
            std::size_t common = 0;
            while (common < m_stack.size() && common < depth
                && m_stack[common].first == components[common])
                ++common;
            close_stack(common);
            int fd = common == 0 ? m_root.get() : m_stack.back().second;
            for (std::size_t i = common; i < depth; ++i) {
                TRY_ASSIGN(fd, open_or_make_dir(fd, components[i], join(components, i + 1)));
                m_stack.emplace_back(components[i], fd);
            }
            return fd;
        }

        // Walks to an existing directory without creating or following anything; invalid when any
        // component is missing or not a plain directory.
        Fd open_existing(const Components& components, std::size_t count)
        {
            Fd current;
            int fd = m_root.get();
            for (std::size_t i = 0; i < count; ++i) {
                Fd next(open_dir_no_follow(fd, components[i]));
                if (!next.valid())
                    return Fd();
                current = std::move(next);
                fd = current.get();
            }
            if (!current.valid())
                return Fd(::dup(m_root.get()));
            return current;
        }

        Result<bool> write_directory(
            const Components& components, const std::string& path, mode_t mode)
        {
            TRY_ASSIGN(const int parent, parent_dir(components));
            const std::string& leaf = components.back();
            if (::mkdirat(parent, leaf.c_str(), 0700) != 0) {
                if (errno != EEXIST)
                    return fail(path + ": cannot create directory: " + last_os_error_text());
                struct stat st { };
                if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return fail(path + ": cannot inspect entry: " + last_os_error_text());
                if (!S_ISDIR(st.st_mode)) {
                    if (!remove_entry(parent, leaf) || ::mkdirat(parent, leaf.c_str(), 0700) != 0)
                        return fail(path + ": cannot create directory: " + last_os_error_text());
                }
            }
            m_dir_modes[path] = mode & 0777;
            return true;
        }

        Result<bool> write_file(
            archive* a, archive_entry* entry, const Components& components, const std::string& path)
        {
            TRY_ASSIGN(const int parent, parent_dir(components));
            const std::string& leaf = components.back();
            // O_EXCL|O_NOFOLLOW: the file is always a new inode of our own. Whatever stood there (a
            // link to somewhere else, a hard link sharing another file's data) is removed, not
            // written through.
            constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
            Fd file(::openat(parent, leaf.c_str(), kFlags, 0600));
            if (!file.valid() && errno == EEXIST) {
                if (!remove_entry(parent, leaf))
                    return fail(path + ": cannot replace existing entry: " + last_os_error_text());
                file = Fd(::openat(parent, leaf.c_str(), kFlags, 0600));
            }
            if (!file.valid())
                return fail(path + ": cannot create file: " + last_os_error_text());

            std::int64_t end = 0;
            if (auto copied = copy_archive_entry_data(a, file.get(), end); !copied)
                return fail(path + ": " + copied.error());
            // A sparse file may end in a hole that no data block covers.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end
                && ::ftruncate(file.get(), static_cast<off_t>(archive_entry_size(entry))) != 0)
                return fail(path + ": cannot write: " + last_os_error_text());
            // Only the permission bits: set-user-id, set-group-id and sticky never come from a
            // payload.
            if (::fchmod(file.get(), archive_entry_perm(entry) & 0777) != 0)
                return fail(path + ": cannot set permissions: " + last_os_error_text());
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
                if (::futimens(file.get(), times) != 0)
                    return fail(path + ": cannot set modification time: " + last_os_error_text());
            }
            if (::close(file.release()) != 0)
                return fail(path + ": cannot write: " + last_os_error_text());
            return true;
        }

        Result<bool> write_symlink(
            const Components& components, const std::string& path, const char* target)
        {
            TRY_ASSIGN(const int parent, parent_dir(components));
            const std::string& leaf = components.back();
            // The link's text is stored as it is; it is never followed while unpacking.
            if (::symlinkat(target, parent, leaf.c_str()) != 0) {
                if (errno != EEXIST || !remove_entry(parent, leaf)
                    || ::symlinkat(target, parent, leaf.c_str()) != 0)
                    return fail(path + ": cannot create symbolic link: " + last_os_error_text());
            }
            return true;
        }

        Result<bool> write_hard_link(
            const Components& components, const std::string& path, const char* link)
        {
            auto target = entry_components(link);
            // A target outside the destination is skipped like a name outside it.
            if (!target)
                return false;
            if (*target == components)
                return false;
            TRY_ASSIGN(const int parent, parent_dir(components));
            Fd target_parent = open_existing(*target, target->size() - 1);
            if (!target_parent.valid())
                return fail(path + ": hard link target " + join(*target, target->size())
                    + " is not in the payload");
            const std::string& leaf = components.back();
            const std::string& target_leaf = target->back();
            // flags 0: a target that is a symbolic link is linked itself, not the file it names.
            if (::linkat(target_parent.get(), target_leaf.c_str(), parent, leaf.c_str(), 0) != 0) {
                if (errno != EEXIST || !remove_entry(parent, leaf)
                    || ::linkat(target_parent.get(), target_leaf.c_str(), parent, leaf.c_str(), 0)
                        != 0)
                    return fail(path + ": cannot create hard link to "
                        + join(*target, target->size()) + ": " + last_os_error_text());
            }
            return true;
        }

        Fd m_root;
        std::vector<std::pair<std::string, int>> m_stack;
        std::map<std::string, mode_t> m_dir_modes;
    };

    struct ArchiveCloser {
        void operator()(archive* a) const { archive_read_free(a); }
    };

} // namespace

Status copy_archive_entry_data(archive* reader, int fd, std::int64_t& end)
{
    end = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return ok();
        if (r < ARCHIVE_WARN)
            return fail(reader_error(reader));
        const char* bytes = static_cast<const char*>(block);
        std::size_t done = 0;
        while (done < size) {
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
    }
}

tl::expected<ExtractSummary, ExtractError> extract_tar_gz(
    const fs::path& archive_path, const fs::path& destination, const ExtractOptions& options)
{
    Fd input(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return tl::unexpected(ExtractError { ExtractFailure::Open, last_os_error_text() });
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid())
        return tl::unexpected(ExtractError { ExtractFailure::Unpack,
            path_text(destination) + ": cannot open directory: " + last_os_error_text() });

    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    if (!reader)
        return tl::unexpected(
            ExtractError { ExtractFailure::Reader, "cannot allocate the archive reader" });
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), input.get(), kReadBlockSize) != ARCHIVE_OK)
        return tl::unexpected(ExtractError { ExtractFailure::Reader, reader_error(reader.get()) });

    TreeWriter writer(std::move(root));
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
        if (!written)
            return tl::unexpected(ExtractError { ExtractFailure::Unpack, written.error() });
        ++summary.entries;
        if (!*written)
            ++summary.skipped;
        const std::int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        since_pause += static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
        if (since_pause > options.pause_after_bytes) {
            std::this_thread::sleep_for(options.pause);
            since_pause = 0;
        }
        if (options.on_entry)
            options.on_entry(summary.entries);
    }
    if (auto finished = writer.finish(); !finished)
        return tl::unexpected(ExtractError { ExtractFailure::Unpack, finished.error() });
    return summary;
}

} // namespace brx::payload
