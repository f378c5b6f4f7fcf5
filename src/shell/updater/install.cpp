#include "shell/updater/install.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "core/process.h"
#include "payload/archive_extract.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brx::shell::updater {

namespace fs = std::filesystem;

namespace {

    int rename_exchange(int dir_fd, const char* from, const char* to)
    {
        return static_cast<int>(
            ::syscall(SYS_renameat2, dir_fd, from, dir_fd, to, RENAME_EXCHANGE));
    }

    bool is_dir_no_follow(const fs::path& path)
    {
        struct stat info { };
        return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    bool is_executable_file_no_follow(const fs::path& path)
    {
        struct stat info { };
        return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
            && (info.st_mode & S_IXUSR);
    }

    // The folder of the unpacked archive that holds the application: its root, or its only entry
    // when that is a folder holding the executable.
    Result<fs::path> unpacked_app_folder(const fs::path& root, const std::string& executable)
    {
        if (is_executable_file_no_follow(root / executable) && is_dir_no_follow(root / "resources"))
            return root;
        std::error_code ec;
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(root, ec))
            entries.push_back(entry.path());
        if (entries.size() == 1 && is_dir_no_follow(entries[0])
            && is_executable_file_no_follow(entries[0] / executable)
            && is_dir_no_follow(entries[0] / "resources"))
            return entries[0];
        return fail("The update archive does not hold the application folder (" + executable
            + " and resources/)");
    }

    // Whether `folder` is the running shell's folder or directly holds it (an install whose move
    // to ".previous" failed leaves the old folder inside its unpacked copy).
    bool holds_running_folder(const fs::path& folder, const std::optional<FolderId>& running)
    {
        if (!running)
            return false;
        if (folder_id(folder) == running)
            return true;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (folder_id(entry.path()) == running)
                return true;
        return false;
    }

    // Takes `folder`'s lock exclusively, and that of every folder directly inside it (an install
    // whose move to ".previous" failed leaves the old application folder inside its unpacked
    // copy). False when a running shell holds any of them: it runs from there. The locks go with
    // the descriptors.
    bool lock_out_running_shells(const fs::path& folder, std::vector<UniqueFd>& held)
    {
        UniqueFd fd { ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) };
        if (!fd)
            return errno == ENOENT || errno == ENOTDIR || errno == ELOOP; // not a folder
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return false;
        held.push_back(std::move(fd));
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (!is_dir_no_follow(entry.path()))
                continue;
            UniqueFd inner { ::open(
                entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) };
            if (!inner || ::flock(inner.get(), LOCK_EX | LOCK_NB) != 0)
                return false;
            held.push_back(std::move(inner));
        }
        return !ec;
    }

    // Removes a folder that no running shell runs from: not this one (by identity) and no other
    // (by its lock). True when it is gone.
    bool remove_unless_running(const fs::path& folder, const std::optional<FolderId>& running)
    {
        if (holds_running_folder(folder, running))
            return false;
        std::vector<UniqueFd> held;
        if (!lock_out_running_shells(folder, held))
            return false;
        return remove_all_no_follow(folder).has_value();
    }

    // Only called with the install lock held: no other install is unpacking into these.
    void remove_stale_siblings(
        const fs::path& parent, const std::string& prefix, const std::optional<FolderId>& running)
    {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(parent, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0)
                (void)remove_unless_running(entry.path(), running);
        }
    }

    std::optional<FolderId> running_shell_folder(const InstallTarget& target)
    {
        if (target.running_folder)
            return target.running_folder;
        // The link names the executable where it is now, also after its folder was renamed.
        std::error_code ec;
        const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
            return std::nullopt;
        return folder_id(executable.parent_path());
    }

    std::string not_writable_text(const fs::path& folder, int error)
    {
        return "Cannot install the update because the folder " + path_text(folder)
            + " is not writable (" + os_error_text(error)
            + "). Install the new version with the installer, or run the application from a "
              "folder you can write.";
    }

    std::string unique_suffix()
    {
        static std::atomic<unsigned> counter { 0 };
        return std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }

} // namespace

std::optional<FolderId> folder_id(const fs::path& folder)
{
    struct stat info { };
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return FolderId { info.st_dev, info.st_ino };
}

Status hold_running_folder()
{
    static std::mutex mutex;
    static int held = -1;
    std::lock_guard lock(mutex);
    if (held >= 0)
        return ok();
    // The folder is looked up through the executable's link and then checked to hold the very
    // file this process runs, so an install that renames it meanwhile cannot hand us another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::error_code ec;
        const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
            return fail("Cannot find the folder this shell runs from: " + ec.message());
        UniqueFd folder { ::open(
            executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
        if (!folder)
            return fail("Cannot open the folder this shell runs from: " + last_os_error_text());
        struct stat running { };
        struct stat found { };
        if (::stat("/proc/self/exe", &running) != 0)
            return fail("Cannot find the executable of this shell: " + last_os_error_text());
        if (::fstatat(folder.get(), executable.filename().c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0
            || found.st_dev != running.st_dev || found.st_ino != running.st_ino)
            continue;
        if (::flock(folder.get(), LOCK_SH | LOCK_NB) != 0)
            return fail("Cannot lock the folder this shell runs from: " + last_os_error_text());
        held = folder.release();
        return ok();
    }
    return fail("Cannot lock the folder this shell runs from: it moved while it was looked up");
}

const fs::path& launch_executable_path()
{
    static const fs::path path = [] {
        std::error_code ec;
        auto resolved = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : resolved;
    }();
    return path;
}

Result<InstallTarget> install_target_for(const fs::path& executable)
{
    if (executable.empty())
        return fail("Failed to locate the application folder");
    std::error_code ec;
    fs::path absolute = fs::absolute(executable, ec);
    if (ec)
        return fail("Failed to locate the application folder: " + ec.message());
    return InstallTarget { absolute.lexically_normal().parent_path(),
        absolute.filename().string() };
}

Status install_update(const fs::path& archive, const InstallTarget& target)
{
    const fs::path app_dir = target.app_dir.lexically_normal();
    const fs::path parent = app_dir.parent_path();
    const std::string name = app_dir.filename().string();
    if (name.empty() || parent.empty())
        return fail("Cannot install the update into " + path_text(app_dir));
    if (!is_dir_no_follow(app_dir))
        return fail("Cannot install the update: " + path_text(app_dir) + " is not a folder");
    // The swap renames the application folder inside its parent, so both must be writable.
    for (const fs::path& folder : { parent, app_dir }) {
        if (::access(folder.c_str(), W_OK) != 0)
            return fail(not_writable_text(folder, errno));
    }

    UniqueFd parent_fd { ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (!parent_fd)
        return fail("Cannot install the update: " + last_os_error_text());
    // The lock goes with the descriptor, whichever way this install ends.
    if (::flock(parent_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(std::string(kInstallBusyText));
        return fail("Cannot install the update: " + last_os_error_text());
    }
    const std::optional<FolderId> running = running_shell_folder(target);

    const std::string update_prefix = "." + name + ".update-";
    remove_stale_siblings(parent, update_prefix, running);
    const fs::path staging = parent / (update_prefix + unique_suffix());
    if (::mkdir(staging.c_str(), 0755) != 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS)
            return fail(not_writable_text(parent, error));
        return fail("Cannot install the update: failed to create " + path_text(staging) + ": "
            + os_error_text(error));
    }
    auto abandon = [&](std::string error) -> Status {
        (void)remove_all_no_follow(staging);
        return fail(std::move(error));
    };

    payload::ExtractOptions options;
    options.pause_after_bytes = UINT64_MAX;
    auto extracted = payload::extract_tar_gz(archive, staging, options);
    if (!extracted)
        return abandon("Failed to unpack the update: " + extracted.error().error);
    auto unpacked = unpacked_app_folder(staging, target.executable_name);
    if (!unpacked)
        return abandon(unpacked.error());

    // Everything unpacked reaches the disk before the swap makes it the installed shell.
    if (::syncfs(parent_fd.get()) != 0)
        return abandon("Cannot install the update: " + last_os_error_text());

    const std::string staged_name = fs::relative(*unpacked, parent).string();
    if (rename_exchange(parent_fd.get(), staged_name.c_str(), name.c_str()) != 0)
        return abandon("Cannot install the update: failed to swap in the new application folder: "
            + last_os_error_text());
    // The old folder now sits at the staged name (possibly inside the staging folder). It moves to
    // ".<name>.previous", where the shells running from it keep finding their files. Whatever
    // ".previous" held before goes first -- unless a shell still runs from it (this one, not yet
    // restarted into an earlier update, or another shell of the same install): then it stays,
    // and the old folder is removed instead when nothing runs from it (an earlier update that
    // never ran), or else stays where it is until a later install finds it unused.
    const std::string previous = "." + name + ".previous";
    const bool previous_free = !folder_id(parent / previous).has_value()
        || remove_unless_running(parent / previous, running);
    bool moved = false;
    if (previous_free) {
        (void)remove_all_no_follow(parent / previous); // not a folder: nothing runs from it
        moved = ::renameat(parent_fd.get(), staged_name.c_str(), parent_fd.get(), previous.c_str())
            == 0;
    } else {
        moved = remove_unless_running(parent / staged_name, running);
    }
    // Should the move fail, the old folder stays where it is rather than be removed under the
    // running shell; the next install clears it.
    if (moved && *unpacked != staging)
        (void)remove_all_no_follow(staging);
    ::fsync(parent_fd.get());
    return ok();
}

} // namespace brx::shell::updater
