/*
 * Carries out every write inside a payload tree through directory descriptors rather than paths. A
 * PayloadTree owns a descriptor of the root and, in m_chain, raw descriptors of the directories
 * opened for the latest parent_dir call. Calls that create entries go through parent_dir, which
 * reuses the prefix of that chain it shares with the new path. Reads, mode changes and removals
 * instead walk a fresh owned descriptor with walk_existing_dir. Each walk opens one component at a
 * time with O_NOFOLLOW, after check_names has refused any component that is not a plain name.
 * Whatever stands in the way is removed by remove_at, which never follows a link, before a new
 * inode is made.
 */
#include "payload/tree_writer.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "payload/path_rules.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace brx::payload {

namespace fs = std::filesystem;

namespace {

    // O_NOFOLLOW together with O_DIRECTORY makes a link at the name fail (ELOOP or ENOTDIR)
    // instead of being entered. O_CLOEXEC keeps these descriptors out of child processes.
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

    int open_dir_no_follow(int parent, const std::string& name)
    {
        return ::openat(parent, name.c_str(), kDirFlags);
    }

    // Entry removes a non-directory or an empty directory only; WholeTree also empties a directory
    // first, recursing through descriptors.
    enum class Depth { Entry, WholeTree };

    // Removes whatever stands at `name` in `parent` without following it. A directory goes only
    // when empty, or with its whole tree when asked (walked through descriptors, so no link inside
    // it is followed either).
    bool remove_at(int parent, const std::string& name, Depth depth = Depth::Entry)
    {
        struct stat st { };
        // A failed lstat-style check counts as success only for ENOENT (nothing there to remove).
        // Any other failure returns false with errno left for the caller's last_os_error_text.
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (!S_ISDIR(st.st_mode))
            return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
        if (depth == Depth::Entry)
            return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
        const int fd = open_dir_no_follow(parent, name);
        if (fd < 0)
            return false;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return false;
        }
        // Names are collected before anything is removed, so readdir never iterates over a
        // directory that is being changed under it.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string child = entry->d_name;
            if (child != "." && child != "..")
                names.push_back(child);
        }
        bool removed = true;
        for (const auto& child : names)
            removed = remove_at(::dirfd(dir), child, Depth::WholeTree) && removed;
        ::closedir(dir);
        // Any child left behind means the directory cannot be removed, so that step is not
        // attempted.
        if (!removed)
            return false;
        // ENOENT here means something else already removed the entry, which is the outcome wanted.
        return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }

    // Why a directory could not be opened at `name`: a link there is named as such, since the
    // system's text for it ("Not a directory") would hide the cause.
    std::string dir_error(int parent, const std::string& name, int error)
    {
        struct stat st { };
        // Only ENOTDIR and ELOOP are looked into; every other error, or a failed fstatat, falls
        // through to the plain system text.
        if ((error == ENOTDIR || error == ELOOP) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                return "is a symbolic link, not a directory of the payload";
            if (!S_ISDIR(st.st_mode))
                return "is not a directory";
        }
        return os_error_text(error);
    }

    std::string shown(const TreePath& path, std::size_t count, const std::string& error)
    {
        // Only the first `count` components are shown. For path {"a","b","c"} and count 2 the
        // result is "a/b: " followed by the error.
        return tree_path_text(path, count) + ": " + error;
    }

    // Every component a walk opens by name must be a plain name: the system would cut a name at a
    // NUL (so "..\0" would act as ".."), whoever built the path.
    Status check_names(const TreePath& path)
    {
        for (const auto& part : path) {
            if (classify_path_component(part) != PathComponent::Name)
                return fail(path_text_for_error(tree_path_text(path))
                    + ": is not a plain name inside the payload");
        }
        return ok();
    }

    Status copy_fd(int in, int out)
    {
        // copy_file_range lets the file system share or copy the blocks without a trip through
        // user space; file systems that cannot do it fall back to plain reads and writes.
        for (;;) {
            // The call copies up to 1 << 30 bytes at a time. Null offsets make both descriptors'
            // own positions advance, and n == 0 means the end of the input.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n == 0)
                return ok();
            if (n > 0)
                continue;
            if (errno == EINTR)
                continue;
            // These errors mean the file systems cannot copy this way, so the loop breaks to the
            // plain copy below. Any other error is reported.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
                break;
            return fail(last_os_error_text());
        }
        // The fallback goes through read_blocks with 1 << 20 as its block argument, writing each
        // block whole with write_all_fd.
        return read_blocks(in, 1 << 20, [&](std::string_view block) { return write_all_fd(out, block); });
    }

} // namespace

bool is_bookkeeping_path(const fs::path& relative, PayloadOrigin origin)
{
    // A path that tree_path rejects (absolute, holding "..", or the root itself) is not reported
    // as bookkeeping by this function.
    auto path = tree_path(relative);
    if (!path)
        return false;
    const std::string& first = path->front();
    if (path->size() == 1 && first == kReadyMarkerName)
        return true;
    switch (origin) {
    case PayloadOrigin::ShippedArchive:
        return path->size() == 1 && first == kFingerprintName;
    case PayloadOrigin::OnlineUpdate:
        // Everything below the cache directory matches at any depth, so ".package-cache/a/b" is
        // bookkeeping for OnlineUpdate but not for ShippedArchive. ".payload-ready/x" matches for
        // neither origin, because the marker must be the whole path.
        return first == kPackageCacheName || (path->size() == 1 && first == kManifestCopyName);
    }
    return false;
}

std::string bookkeeping_entry_error(std::string_view entry_name)
{
    return "Archive entry " + std::string(entry_name)
        + " is refused: the name is reserved for the payload's own bookkeeping";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Without the self-check, reset would close our own descriptor and then take -1 from
    // ourselves.
    if (this != &other) {
        reset();
        // The source is left at -1, so its destructor closes nothing.
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void UniqueFd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::optional<TreePath> tree_path(const fs::path& relative)
{
    if (relative.is_absolute())
        return std::nullopt;
    TreePath out;
    for (const auto& part : relative) {
        const std::string& text = part.native();
        if (text == "/")
            return std::nullopt;
        // Empty and "." components are skipped. Thus "./a//b/" gives {"a","b"}, while "a/../b" and
        // "." both give nothing.
        switch (classify_path_component(text)) {
        case PathComponent::Nothing:
            continue;
        case PathComponent::Parent:
        case PathComponent::ControlCharacter:
            return std::nullopt;
        case PathComponent::Name:
            out.push_back(text);
            break;
        }
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::string tree_path_text(const TreePath& path, std::size_t count)
{
    std::string out;
    // A count beyond the path's length is clipped to the length.
    for (std::size_t i = 0; i < count && i < path.size(); ++i) {
        if (i)
            out += '/';
        out += path[i];
    }
    return out;
}

Status set_mode_on_fd(int fd, mode_t mode)
{
    // The mask keeps only the permission bits, so a full st_mode (as copy_file_in passes) loses
    // its file-type, set-id and sticky bits.
    if (::fchmod(fd, mode & 0777) != 0)
        return fail(last_os_error_text());
    return ok();
}

Result<PayloadTree> PayloadTree::open(const fs::path& root, RootLink root_link)
{
    // Follow only drops O_NOFOLLOW, which concerns the last component of the root path alone.
    const int flags = root_link == RootLink::Follow ? (kDirFlags & ~O_NOFOLLOW) : kDirFlags;
    UniqueFd fd(::open(root.c_str(), flags));
    if (!fd.valid())
        return fail(last_os_error_text());
    return PayloadTree(std::move(fd), root);
}

PayloadTree::PayloadTree(UniqueFd root, fs::path root_path)
    : m_root(std::move(root))
    , m_root_path(std::move(root_path))
{
}

// The chain's descriptors are raw ints and must be closed by hand; m_root closes itself.
PayloadTree::~PayloadTree() { close_chain(0); }

PayloadTree& PayloadTree::operator=(PayloadTree&& other) noexcept
{
    if (this != &other) {
        // Our chain is closed before it is overwritten, and the other tree's chain is cleared, so
        // no descriptor is closed twice or leaked.
        close_chain(0);
        m_root = std::move(other.m_root);
        m_root_path = std::move(other.m_root_path);
        m_chain = std::move(other.m_chain);
        other.m_chain.clear();
    }
    return *this;
}

fs::path PayloadTree::full_path(const TreePath& path) const
{
    fs::path out = m_root_path;
    for (const auto& part : path)
        out /= part;
    return out;
}

void PayloadTree::close_chain(std::size_t keep)
{
    // Entries are popped from the back, so the deepest directories go first, leaving the first
    // `keep` entries open.
    while (m_chain.size() > keep) {
        ::close(m_chain.back().second);
        m_chain.pop_back();
    }
}

Result<int> PayloadTree::open_or_make_dir(int parent, const TreePath& path, std::size_t index, InTheWay way)
{
    const std::string& name = path[index];
    // Three rounds cover a name changing between steps. A mkdir that loses to another creator
    // (EEXIST) simply retries the open. A link or file there is removed under Replace, then the
    // directory is created.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = open_dir_no_follow(parent, name);
        if (fd >= 0)
            return fd;
        if (errno == ELOOP || errno == ENOTDIR) {
            if (way == InTheWay::Refuse)
                return fail(shown(path, index + 1, dir_error(parent, name, errno)));
            if (!remove_at(parent, name))
                return fail(shown(path, index + 1, "cannot replace entry in the way: " + last_os_error_text()));
        } else if (errno != ENOENT) {
            return fail(shown(path, index + 1, last_os_error_text()));
        }
        // The directory is created with mode 0777, which the process umask then narrows.
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(shown(path, index + 1, last_os_error_text()));
    }
    return fail(shown(path, path.size(), "cannot create directory: it keeps changing"));
}

Result<int> PayloadTree::parent_dir(const TreePath& path, InTheWay way)
{
    TRY(check_names(path));
    // The leaf is never opened here; a one-component path has depth 0 and gets the root descriptor
    // with the whole chain closed.
    const std::size_t depth = path.empty() ? 0 : path.size() - 1;
    std::size_t common = 0;
    // Example: after "a/b/c/f" the chain is {a,b,c}. For "a/b/x/g", depth is 3 and common is 2, so
    // c is closed, x is opened from b's descriptor and its descriptor is returned.
    while (common < m_chain.size() && common < depth && m_chain[common].first == path[common])
        ++common;
    close_chain(common);
    int fd = common == 0 ? m_root.get() : m_chain.back().second;
    for (std::size_t i = common; i < depth; ++i) {
        // On failure, the chain keeps the directories opened so far; they still match a prefix of
        // `path`.
        TRY_ASSIGN(fd, open_or_make_dir(fd, path, i, way));
        m_chain.emplace_back(path[i], fd);
    }
    return fd;
}

Result<UniqueFd> PayloadTree::open_existing_dir(const TreePath& path, std::size_t count)
{
    int error_number = 0;
    return walk_existing_dir(path, count, error_number);
}

Result<UniqueFd> PayloadTree::walk_existing_dir(
    const TreePath& path, std::size_t count, int& error_number)
{
    // EINVAL is preset so that a name refused by check_names is never mistaken for a missing
    // directory (ENOENT) by remove_in_the_way.
    error_number = EINVAL;
    TRY(check_names(path));
    // A duplicate of the root lets the returned UniqueFd own its descriptor without closing the
    // tree's root; a count of 0 returns just that duplicate.
    UniqueFd current(::dup(m_root.get()));
    if (!current.valid()) {
        error_number = errno;
        return fail(os_error_text(error_number));
    }
    for (std::size_t i = 0; i < count && i < path.size(); ++i) {
        UniqueFd next(open_dir_no_follow(current.get(), path[i]));
        if (!next.valid()) {
            error_number = errno;
            return fail(shown(path, i + 1, dir_error(current.get(), path[i], error_number)));
        }
        current = std::move(next);
    }
    error_number = 0;
    return current;
}

Status PayloadTree::make_dir(const TreePath& path, InTheWay way)
{
    TRY_ASSIGN(const int parent, parent_dir(path, way));
    // The leaf is never kept open in the chain, so replacing it later leaves no stale descriptor.
    TRY_ASSIGN(const int fd, open_or_make_dir(parent, path, path.size() - 1, way));
    ::close(fd);
    return ok();
}

Result<UniqueFd> PayloadTree::create_file(const TreePath& path, InTheWay way)
{
    TRY_ASSIGN(const int parent, parent_dir(path, way));
    const std::string& leaf = path.back();
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // O_CREAT with O_EXCL never opens an existing inode: a link or file at the leaf makes the call
    // fail with EEXIST instead of being written through.
    UniqueFd file(::openat(parent, leaf.c_str(), kFlags, 0600));
    if (!file.valid() && errno == EEXIST) {
        struct stat st { };
        // A directory in the way of a file is only replaced when unpacking.
        if (way == InTheWay::Refuse && ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISDIR(st.st_mode))
            return fail(shown(path, path.size(), os_error_text(EISDIR)));
        // Entry depth removes a file, a link or an empty directory. A directory with content
        // stays, and the call fails.
        if (!remove_at(parent, leaf))
            return fail(shown(path, path.size(), "cannot replace existing entry: " + last_os_error_text()));
        // If something reappears at the name before this second open, the error is returned rather
        // than retried.
        file = UniqueFd(::openat(parent, leaf.c_str(), kFlags, 0600));
    }
    if (!file.valid())
        return fail(shown(path, path.size(), last_os_error_text()));
    return file;
}

Status PayloadTree::make_symlink(const TreePath& path, const std::string& target, InTheWay way, DirectoryInTheWay dir)
{
    TRY_ASSIGN(const int parent, parent_dir(path, way));
    const std::string& leaf = path.back();
    // The link's text is stored as it is; it is never followed while writing the tree.
    if (::symlinkat(target.c_str(), parent, leaf.c_str()) == 0)
        return ok();
    if (errno != EEXIST)
        return fail(last_os_error_text());
    if (!remove_at(parent, leaf, dir == DirectoryInTheWay::RemoveTree ? Depth::WholeTree : Depth::Entry))
        return fail("cannot replace existing entry: " + last_os_error_text());
    if (::symlinkat(target.c_str(), parent, leaf.c_str()) != 0)
        return fail(last_os_error_text());
    return ok();
}

Status PayloadTree::make_hard_link(const TreePath& path, const TreePath& target, InTheWay way)
{
    // The target's parent is an owned descriptor apart from the chain, so the parent_dir call
    // below cannot close it. A target that cannot be reached gets this message in place of the
    // system text.
    auto target_parent = open_existing_dir(target, target.size() - 1);
    if (!target_parent)
        return fail("hard link target " + tree_path_text(target) + " is not in the payload");
    TRY_ASSIGN(const int parent, parent_dir(path, way));
    const std::string& leaf = path.back();
    const std::string& target_leaf = target.back();
    // Flags 0: a target that is a symbolic link is linked itself, not the file it names.
    if (::linkat(target_parent->get(), target_leaf.c_str(), parent, leaf.c_str(), 0) == 0)
        return ok();
    // Only EEXIST leads to a removal and one retry. The error text then carries errno from
    // whichever step failed.
    if (errno != EEXIST || !remove_at(parent, leaf)
        || ::linkat(target_parent->get(), target_leaf.c_str(), parent, leaf.c_str(), 0) != 0)
        return fail("cannot create hard link to " + tree_path_text(target) + ": " + last_os_error_text());
    return ok();
}

Status PayloadTree::remove(const TreePath& path)
{
    // A directory on the way that cannot be opened, for any reason, is treated as nothing standing
    // at the path.
    auto parent = open_existing_dir(path, path.size() - 1);
    if (!parent)
        return ok();
    // The chain may hold the directory being removed.
    close_chain(0);
    if (!remove_at(parent->get(), path.back(), Depth::WholeTree))
        return fail(shown(path, path.size(), last_os_error_text()));
    return ok();
}

tl::expected<void, PayloadTree::RemovalError> PayloadTree::remove_in_the_way(const TreePath& path)
{
    int error_number = 0;
    auto parent = walk_existing_dir(path, path.size() - 1, error_number);
    // A missing directory on the way means the path is absent. Any other walk failure, such as a
    // refused name or a file where a directory should be, is reported as Inspect.
    if (!parent) {
        // No directory on the way: nothing stands at the path.
        if (error_number == ENOENT)
            return {};
        return tl::unexpected(RemovalError { RemovalStep::Inspect, parent.error() });
    }
    const std::string& leaf = path.back();
    struct stat st { };
    if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return tl::unexpected(RemovalError { RemovalStep::Inspect, last_os_error_text() });
    }
    // The chain may hold the directory being removed.
    close_chain(0);
    const bool directory = S_ISDIR(st.st_mode);
    if (!remove_at(parent->get(), leaf, directory ? Depth::WholeTree : Depth::Entry))
        return tl::unexpected(RemovalError {
            directory ? RemovalStep::Directory : RemovalStep::Entry, last_os_error_text() });
    return {};
}

std::string removal_error_text(
    const PayloadTree::RemovalError& error, std::string_view inspecting, const fs::path& path)
{
    // The system text comes last. For example, Directory with error "Permission denied" reads
    // "Failed to remove existing directory", the shown path, then ": Permission denied".
    std::string step;
    switch (error.step) {
    case PayloadTree::RemovalStep::Inspect:
        step = inspecting;
        break;
    case PayloadTree::RemovalStep::Directory:
        step = "Failed to remove existing directory";
        break;
    case PayloadTree::RemovalStep::Entry:
        step = "Failed to remove existing file";
        break;
    }
    return step + " " + path_text(path) + ": " + error.error;
}

Result<UniqueFd> PayloadTree::open_file(const TreePath& path)
{
    TRY_ASSIGN(auto parent, open_existing_dir(path, path.size() - 1));
    // A link at the leaf makes this open fail with ELOOP, which is turned into a clearer message.
    UniqueFd file(::openat(parent.get(), path.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        return fail(shown(path, path.size(),
            errno == ELOOP ? "is a symbolic link, not a file of the payload" : last_os_error_text()));
    struct stat st { };
    // The type is checked on the opened descriptor, so it describes exactly the inode that will be
    // read.
    if (::fstat(file.get(), &st) != 0)
        return fail(shown(path, path.size(), last_os_error_text()));
    if (!S_ISREG(st.st_mode))
        return fail(shown(path, path.size(), "is not a regular file"));
    return file;
}

Status PayloadTree::set_mode(const TreePath& path, mode_t mode)
{
    TRY_ASSIGN(auto parent, open_existing_dir(path, path.size() - 1));
    const char* leaf = path.back().c_str();
    // O_NOFOLLOW makes a link itself the object, which is then refused rather than followed.
    UniqueFd object(::openat(parent.get(), leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    bool path_only = false;
    if (!object.valid() && errno == EACCES) {
        // A file we may not read (mode 0, say) is still ours to change: open it as an object only.
        object = UniqueFd(::openat(parent.get(), leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        path_only = true;
    }
    if (!object.valid())
        return fail(shown(path, path.size(),
            errno == ELOOP ? "is a symbolic link, not a file of the payload" : last_os_error_text()));
    struct stat st { };
    if (::fstat(object.get(), &st) != 0)
        return fail(shown(path, path.size(), last_os_error_text()));
    // An O_PATH open with O_NOFOLLOW yields the link itself rather than failing, so this check is
    // what refuses it on that route.
    if (S_ISLNK(st.st_mode))
        return fail(shown(path, path.size(), "is a symbolic link, not a file of the payload"));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return fail(shown(path, path.size(), "is not a regular file"));
    if (!path_only) {
        if (auto set = set_mode_on_fd(object.get(), mode); !set)
            return fail(shown(path, path.size(), set.error()));
        return ok();
    }
    // fchmod does not take an O_PATH descriptor; the descriptor's own /proc entry names exactly
    // the opened inode (never a link, checked above).
    const std::string proc = "/proc/self/fd/" + std::to_string(object.get());
    if (::chmod(proc.c_str(), mode & 0777) != 0)
        return fail(shown(path, path.size(), last_os_error_text()));
    return ok();
}

Status PayloadTree::write_file_atomic(const TreePath& path, std::string_view bytes, mode_t mode)
{
    TreePath temporary = path;
    // For {"a","payload-manifest.json"} the temporary is {"a","payload-manifest.json.tmp"}; a
    // stale temporary file there is replaced by create_file.
    temporary.back() += ".tmp";
    TRY_ASSIGN(auto file, create_file(temporary, InTheWay::Refuse));
    // The temporary differs from `path` only in its leaf, so this reuses the chain create_file
    // just built and returns the same directory.
    TRY_ASSIGN(const int parent, parent_dir(path, InTheWay::Refuse));
    auto written = write_all_fd(file.get(), bytes);
    if (written)
        written = set_mode_on_fd(file.get(), mode);
    if (written && ::fsync(file.get()) != 0)
        written = fail(last_os_error_text());
    // release hands the descriptor over so UniqueFd does not close it again, while the result of
    // close is still checked.
    if (written && ::close(file.release()) != 0)
        written = fail(last_os_error_text());
    if (written && ::renameat(parent, temporary.back().c_str(), parent, path.back().c_str()) != 0)
        written = fail(last_os_error_text());
    if (!written) {
        ::unlinkat(parent, temporary.back().c_str(), 0);
        return fail(shown(path, path.size(), written.error()));
    }
    // The directory flush makes the rename itself durable.
    if (::fsync(parent) != 0)
        return fail(shown(path, path.size(), last_os_error_text()));
    return ok();
}

Status PayloadTree::copy_file_in(const fs::path& source, const TreePath& path)
{
    // The source lies outside the tree and is opened normally, so a link there is followed.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        return fail(last_os_error_text());
    struct stat st { };
    if (::fstat(in.get(), &st) != 0)
        return fail(last_os_error_text());
    TRY_ASSIGN(auto out, create_file(path, InTheWay::Refuse));
    TRY(copy_fd(in.get(), out.get()));
    // The content is not flushed here; sync_file_system is the step that puts written files on
    // disk.
    TRY(set_mode_on_fd(out.get(), st.st_mode));
    if (::close(out.release()) != 0)
        return fail(last_os_error_text());
    return ok();
}

Status PayloadTree::sync_file_system() const
{
    if (::syncfs(m_root.get()) != 0)
        return fail(last_os_error_text());
    return ok();
}

Status PayloadTree::sync_dir(const TreePath& path)
{
    // The count is the whole path, so an empty path flushes the root.
    TRY_ASSIGN(auto dir, open_existing_dir(path, path.size()));
    if (::fsync(dir.get()) != 0)
        return fail(last_os_error_text());
    return ok();
}

} // namespace brx::payload
