#include "diagnostics/cleanup.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "diagnostics/storage.h"
#include "diagnostics/tree_walk.h"
#include "platform/system_info.h"

#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace brx::cleanup {

namespace {

    namespace fs = std::filesystem;
    using platform::FileId;

    // What one removal walk carries down the tree.
    struct Walk {
        // Regular files that some process holds open (null: every file is removed).
        const std::set<FileId>* held_open = nullptr;
        const EntryHook* before_entry = nullptr;
    };

    // Another clean-up, or a service tidying its own files, may remove an entry between our look
    // at it and our removal: it is then done, not a failure.
    Status fail_unless_gone(int error)
    {
        if (error == ENOENT)
            return ok();
        return fail(os_error_text(error));
    }

    // Empties a log that a process holds open in place: the service keeps its descriptor and
    // continues at the new end. Only the file that was looked at is truncated, not one renamed
    // into its place.
    Status truncate_held_open(int dir_fd, const std::string& name, const struct stat& seen)
    {
        int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return fail_unless_gone(errno);
        struct stat opened { };
        const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev
            && opened.st_ino == seen.st_ino;
        // A link made since the look: the other name keeps the content, this one goes.
        const bool linked = same && opened.st_nlink > 1;
        const int truncated = same && !linked ? ::ftruncate(fd, 0) : 0;
        const int error = errno;
        ::close(fd);
        if (truncated != 0)
            return fail(os_error_text(error));
        if (linked && ::unlinkat(dir_fd, name.c_str(), 0) != 0)
            return fail_unless_gone(errno);
        return ok();
    }

    // Removes a non-directory entry `name` of `dir_fd` (looked at as `st`): a link as a link,
    // anything else as a file, except that a regular file some process holds open is truncated in
    // place when this is its only name. A file with other hard links (a `cp -al` snapshot of the
    // data directory, say) loses only this name: truncating would empty the snapshot too.
    Status remove_leaf_at(
        int dir_fd, const std::string& name, const struct stat& st, const Walk& walk)
    {
        if (S_ISREG(st.st_mode) && st.st_nlink == 1 && walk.held_open
            && walk.held_open->contains({ st.st_dev, st.st_ino }))
            return truncate_held_open(dir_fd, name, st);
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0)
            return fail_unless_gone(errno);
        return ok();
    }

    // Looks at the entry `name` of `dir_fd` without following a link and removes it unless it is
    // a directory (remove_leaf_at); a directory is opened (O_NOFOLLOW) and its descriptor answered
    // for the caller to empty and remove. -1 when there is nothing more to do.
    Result<int> take_entry(int dir_fd, const std::string& name, const Walk& walk)
    {
        struct stat st { };
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            TRY(fail_unless_gone(errno));
            return -1;
        }
        if (walk.before_entry && *walk.before_entry)
            (*walk.before_entry)(dir_fd, name);
        if (!S_ISDIR(st.st_mode)) {
            TRY(remove_leaf_at(dir_fd, name, st, walk));
            return -1;
        }
        const int fd
            = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            TRY(fail_unless_gone(errno));
        return fd;
    }

    Status remove_directory_at(int parent_fd, const std::string& name)
    {
        if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0)
            return fail_unless_gone(errno);
        return ok();
    }

    // Empties the directory `root_fd` (taken over) without recursion and with a bounded number
    // of directories open (walk_tree); each directory goes once its listing ended empty.
    Status empty_directory_at(int root_fd, const Walk& walk)
    {
        diagnostics::TreeWalkHooks hooks;
        // Removing changes the listing; the name is copied before anything else.
        hooks.entry = [&](int dir_fd, const char* name, unsigned char) {
            return take_entry(dir_fd, name, walk);
        };
        hooks.leave = remove_directory_at;
        hooks.relisting = diagnostics::Relisting::FromTheTop;
        return diagnostics::walk_tree(root_fd, hooks);
    }

    // Removes the entry `name` of `dir_fd` without following a link: a directory with everything
    // inside, anything else as remove_leaf_at does.
    Status remove_entry_at(int dir_fd, const std::string& name, const Walk& walk)
    {
        TRY_ASSIGN(const int fd, take_entry(dir_fd, name, walk));
        if (fd < 0)
            return ok();
        TRY(empty_directory_at(fd, walk));
        return remove_directory_at(dir_fd, name);
    }

    std::string symlink_refusal(const fs::path& path)
    {
        return "Refusing to clean through a symbolic link: " + path_text(path);
    }

    std::uint64_t freed(std::uint64_t before, std::uint64_t after)
    {
        return after > before ? 0 : before - after;
    }

    Status empty_open_directory(int fd, OpenFiles open_files, const EntryHook& before_entry)
    {
        std::set<FileId> held;
        if (open_files == OpenFiles::TruncateHeldOpen)
            held = platform::files_held_open();
        return empty_directory_at(fd,
            { open_files == OpenFiles::TruncateHeldOpen ? &held : nullptr, &before_entry });
    }

    // Opens `relative` below the data directory one component at a time, creating what is missing
    // and never following a link below the data directory itself, so a linked "artifacts", "jams"
    // or "logs" cannot lead the removal elsewhere (nor can one swapped in while we look).
    Result<int> open_below_home(const fs::path& home, const fs::path& relative)
    {
        TRY(create_dir_all(home));
        int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fail(last_os_error_text());
        fs::path reached = home;
        for (const fs::path& part : relative) {
            reached /= part;
            if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
                const int error = errno;
                ::close(fd);
                return fail(os_error_text(error));
            }
            int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int error = errno;
            ::close(fd);
            if (next < 0) {
                struct stat st { };
                if (error == ELOOP
                    || (error == ENOTDIR && ::lstat(reached.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
                    return fail(symlink_refusal(reached));
                return fail(os_error_text(error));
            }
            fd = next;
        }
        return fd;
    }

    Result<std::uint64_t> empty_folder(
        const fs::path& home, const fs::path& relative, OpenFiles open_files)
    {
        const fs::path folder = home / relative;
        const std::uint64_t before = path_size_bytes(folder);
        TRY_ASSIGN(int fd, open_below_home(home, relative));
        TRY(empty_open_directory(fd, open_files, {}));
        return freed(before, path_size_bytes(folder));
    }

} // namespace

std::uint64_t path_size_bytes(const fs::path& path) { return diagnostics::path_size_bytes(path); }

Status remove_entry(int dir_fd, const std::string& name)
{
    return remove_entry_at(dir_fd, name, {});
}

Status remove_dir_contents(
    const fs::path& path, OpenFiles open_files, const EntryHook& before_entry)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return ok();
    if (S_ISLNK(st.st_mode))
        return fail(symlink_refusal(path));
    if (!S_ISDIR(st.st_mode))
        return fail("Not a directory: " + path_text(path));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(last_os_error_text());
    return empty_open_directory(fd, open_files, before_entry);
}

Result<std::uint64_t> cleanup_analysis_artifacts(const AppConfig& config)
{
    return empty_folder(config.vexmold_home, fs::path("artifacts") / "jams", OpenFiles::Remove);
}

Result<std::uint64_t> cleanup_logs(const AppConfig& config)
{
    return empty_folder(config.vexmold_home, "logs", OpenFiles::TruncateHeldOpen);
}

Result<std::uint64_t> cleanup_webview_cache()
{
    const std::array<std::optional<fs::path>, 2> targets { platform::webview_cache_dir(),
        platform::webview_data_dir() };
    std::uint64_t total = 0;
    for (const auto& target : targets) {
        if (target)
            total += path_size_bytes(*target);
    }
    for (const auto& target : targets) {
        if (!target)
            continue;
        struct stat st { };
        if (::lstat(target->c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            const fs::path parent = target->parent_path();
            int parent_fd = ::open(
                parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (parent_fd < 0) {
                TRY(fail_unless_gone(errno));
                continue;
            }
            Status removed = remove_entry_at(parent_fd, target->filename().string(), {});
            ::close(parent_fd);
            TRY(removed);
        } else if (::unlink(target->c_str()) != 0 && errno != ENOENT) {
            // A link is removed as the link, never what it points to.
            return fail(last_os_error_text());
        }
    }
    return total;
}

} // namespace brx::cleanup
