// The one writer for everything put inside a payload directory: both archive extractors, the
// staged and reused files of an online update, the bookkeeping markers, listed modes and the
// launcher repair.
//
// A payload's content comes from outside. A signed package or the shipped archive may hold
// symbolic links anywhere, named like anything, so nothing inside a payload tree is ever written
// through a path. A `PayloadTree` holds a descriptor of the payload root; every path below it is
// walked component by component with openat(O_NOFOLLOW), files are created as new inodes of our
// own (whatever stood at the name is removed, never written through), and modes are set with
// fchmod on the opened file, never on a link. A symbolic link met where a directory or a file of
// ours is expected is either replaced (unpacking, where the archive decides what stands where) or
// refused with an error (verifying, setting modes), depending on the call.
//
// Errors are the system's text, prefixed by the relative path where that helps; callers wrap them
// in their own sentences.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace brx::payload {

// The names the payload code writes itself inside a payload directory.
inline constexpr std::string_view kReadyMarkerName = ".payload-ready";
inline constexpr std::string_view kFingerprintName = "payload.fingerprint";
inline constexpr std::string_view kManifestCopyName = "payload-manifest.json";
inline constexpr std::string_view kPackageCacheName = ".package-cache";

// Which kind of payload a tree is; it decides which root names are ours.
enum class PayloadOrigin {
    // Unpacked from the shipped archive: ".payload-ready" and "payload.fingerprint" are ours.
    ShippedArchive,
    // Staged from a signed manifest: ".payload-ready", "payload-manifest.json" and everything
    // below ".package-cache" are ours.
    OnlineUpdate,
};

// Whether a normalised relative path names one of our bookkeeping files. Content from outside
// (an archive entry, a manifest file) may never take such a name: it could stand in for a marker
// or plant a link where a marker is written later.
bool is_bookkeeping_path(const std::filesystem::path& relative, PayloadOrigin origin);
// The error for an archive entry refused by `is_bookkeeping_path`.
std::string bookkeeping_entry_error(std::string_view entry_name);

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();

private:
    int m_fd = -1;
};

// A path below the payload root as its components; never empty, never "." or "..".
using TreePath = std::vector<std::string>;
// Splits a relative path; empty and "." components are dropped. Nothing when the path is absolute,
// holds a ".." component or a control character (the path rules' component rule) or names the
// root itself.
std::optional<TreePath> tree_path(const std::filesystem::path& relative);
std::string tree_path_text(const TreePath& path, std::size_t count);
inline std::string tree_path_text(const TreePath& path) { return tree_path_text(path, path.size()); }

// What to do with something that is not a directory where the walk needs one.
enum class InTheWay {
    // Remove it (a file or a link, never followed) and make the directory: unpacking.
    Replace,
    // Fail: verifying and writing our own files, where the tree must already be ours.
    Refuse,
};

// Sets the permission bits (only the low nine: set-id and sticky bits never come from a payload)
// on an opened file.
Status set_mode_on_fd(int fd, mode_t mode);

// Whether the root handed to `PayloadTree::open` may itself be a symbolic link.
enum class RootLink {
    // A payload directory or staging tree: a link there is refused like any link in a payload.
    Refuse,
    // The runtime root (or a payload that is the runtime root itself), which the user may have
    // moved to another disk and replaced by a link. Only the root is followed; every link below
    // it is still refused or replaced.
    Follow,
};

class PayloadTree {
public:
    // Opens the root directory itself, following a link at its last component only when `root_link`
    // allows it.
    static Result<PayloadTree> open(
        const std::filesystem::path& root, RootLink root_link = RootLink::Refuse);

    PayloadTree(PayloadTree&&) noexcept = default;
    PayloadTree& operator=(PayloadTree&& other) noexcept;
    ~PayloadTree();

    const std::filesystem::path& root() const { return m_root_path; }
    int root_fd() const { return m_root.get(); }
    std::filesystem::path full_path(const TreePath& path) const;

    // The directory that holds `path`'s last component, creating missing directories on the way.
    // The descriptor belongs to the tree (it caches the chain for the next call that shares a
    // prefix) and stays valid until the next call on the tree.
    Result<int> parent_dir(const TreePath& path, InTheWay way);
    // Opens an existing directory (the root for an empty path) without creating or following
    // anything; the error is the system's text (a link gives "Too many levels of symbolic links").
    Result<UniqueFd> open_existing_dir(const TreePath& path, std::size_t count);

    // Makes a directory at `path` (with its parents); an existing directory is kept.
    Status make_dir(const TreePath& path, InTheWay way);
    // Creates `path` as a new empty regular file (mode before fchmod: 0600) and answers its
    // descriptor for writing. A file, link or empty directory standing there is removed first,
    // never opened.
    Result<UniqueFd> create_file(const TreePath& path, InTheWay way);
    // Creates a symbolic link; a file or link standing there is removed, a directory only when
    // empty unless `dir` says to remove its whole tree.
    enum class DirectoryInTheWay { KeepUnlessEmpty, RemoveTree };
    Status make_symlink(const TreePath& path, const std::string& target, InTheWay way,
        DirectoryInTheWay dir = DirectoryInTheWay::KeepUnlessEmpty);
    // Creates a hard link at `path` to the existing entry `target` (itself, if it is a link).
    Status make_hard_link(const TreePath& path, const TreePath& target, InTheWay way);
    // Removes a file, a link or a whole directory at `path`; nothing there is success.
    Status remove(const TreePath& path);
    // The same, for callers that tell the user which step failed: reading what stands at `path`
    // (a directory on the way that cannot be opened included), removing a directory with its tree,
    // or removing a single entry. The error is the system's text.
    enum class RemovalStep { Inspect, Directory, Entry };
    struct RemovalError {
        RemovalStep step;
        std::string error;
    };
    tl::expected<void, RemovalError> remove_in_the_way(const TreePath& path);

    // Opens an existing regular file for reading; a link anywhere on the way, or at the file
    // itself, is refused.
    Result<UniqueFd> open_file(const TreePath& path);
    // Sets the permission bits of an existing file or directory on its opened descriptor; a link
    // is refused.
    Status set_mode(const TreePath& path, mode_t mode);
    // Writes `bytes` to "<name>.tmp" beside `path`, flushes it, renames it over `path` and
    // flushes the directory: afterwards the file is on disk whole or not at all. A link standing
    // at `path` is replaced by the rename, never written through.
    Status write_file_atomic(const TreePath& path, std::string_view bytes, mode_t mode = 0644);
    // Copies the content and permission bits of `source` (outside the tree, opened for reading)
    // into a new file at `path`.
    Status copy_file_in(const std::filesystem::path& source, const TreePath& path);

    // Flushes the whole file system that holds the tree (one syncfs), so that every file written
    // into it is on disk before a marker says it is complete.
    Status sync_file_system() const;
    // Flushes a directory's entries (the root for an empty path).
    Status sync_dir(const TreePath& path);

private:
    PayloadTree(UniqueFd root, std::filesystem::path root_path);
    void close_chain(std::size_t keep);
    Result<int> open_or_make_dir(int parent, const TreePath& path, std::size_t index, InTheWay way);
    // `open_existing_dir`, also answering the system's error number of a failed step.
    Result<UniqueFd> walk_existing_dir(const TreePath& path, std::size_t count, int& error_number);

    UniqueFd m_root;
    std::filesystem::path m_root_path;
    // The chain of directories opened for the last call: names and descriptors, root excluded.
    std::vector<std::pair<std::string, int>> m_chain;
};

// The error of `remove_in_the_way` as the payload code words it: `inspecting` (such as "Failed to
// inspect"), "Failed to remove existing directory" or "Failed to remove existing file", then the
// path, ": " and the system's text.
std::string removal_error_text(const PayloadTree::RemovalError& error, std::string_view inspecting,
    const std::filesystem::path& path);

} // namespace brx::payload
