// Installs a downloaded shell release on Linux.
//
// The release archive (gzip-compressed tar) holds the application folder: the executable and
// "resources/", at the archive's root or inside one top folder. It is unpacked beside the running
// application folder into ".<folder>.update-<n>" through the no-follow archive writer, checked to
// hold the executable and resources/, flushed, and then swapped with the application folder in one
// atomic rename (renameat2 RENAME_EXCHANGE). The old folder stays as ".<folder>.previous": the
// running shell keeps its executable and resources there and goes on undisturbed, while the next
// start through the folder's path (the restart command or the user's own launcher) runs the new
// shell.
//
// Two shells can run from one install (one per data directory), each from the folder it was
// started from, which an install may since have moved to ".<folder>.previous". Every running shell
// holds a shared lock on that folder (hold_running_folder, taken at start-up); an install removes
// a folder (".previous", a stale ".update-" copy, the folder it displaced) only after it has taken
// that folder's lock exclusively, and keeps it otherwise.
//
// One install at a time: an install holds a lock on the application folder's parent for its whole
// run, and a second one (of this process or another) is refused with a clear text instead of
// clearing the first one's unpacked copy. The folder that holds the running shell's files is never
// removed: when a second update is installed before a restart, ".<folder>.previous" still holds the
// running shell, so the folder it displaces (the first update, which never ran) is the one removed.
//
// Failure rule: every failure before the swap removes the unpacked copy and leaves the installed
// shell as it was; a process killed before the swap leaves only a stale ".update-" folder, which
// the next install removes. A folder the user cannot write is refused up front with a clear text.
#pragma once

#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace brx::shell::updater {

inline constexpr std::string_view kInstallBusyText
    = "Another shell update is being installed. Wait for it to finish.";

// A folder by identity, which stays the same when the folder is renamed.
struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const std::filesystem::path& folder);

struct InstallTarget {
    // The folder that holds the executable and resources/.
    std::filesystem::path app_dir;
    // The executable's file name inside it.
    std::string executable_name;
    // The folder of the running shell's files; none means the folder of this process's executable
    // as it is at install time (it follows the folder wherever an earlier install moved it).
    std::optional<FolderId> running_folder {};
};

// The executable's path as it was when the process started (read once, at the first call, which
// the shell makes at start-up). After an update is installed, this path runs the new shell while
// /proc/self/exe follows the old executable into ".<folder>.previous".
const std::filesystem::path& launch_executable_path();

// Takes a shared lock on the folder this process's executable runs from and holds it until the
// process ends (the descriptor is closed on exec, so a restarted shell takes its own). An install
// in any process leaves a folder so locked in place. Calling it again changes nothing.
Status hold_running_folder();

// The running shell's target: the folder of the launch path (not of /proc/self/exe, which moves
// with the old folder once an update is installed).
Result<InstallTarget> install_target_for(const std::filesystem::path& executable);

Status install_update(const std::filesystem::path& archive, const InstallTarget& target);

} // namespace brx::shell::updater
