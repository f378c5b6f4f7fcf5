// The desktop's own tools, as the shell reaches them on Linux: a process query (`pgrep`), the
// default handler for a file, folder or address (GIO's `gio open`) and the file manager's D-Bus interface (`org.freedesktop.FileManager1.ShowItems`, called
// through `gdbus`). Each tool is started with an argument vector from the PATH, never through a
// shell, and each is bounded in time; a tool that hangs is killed with its process group.
//
// Failure rule: a result's error means the tool could not be run at all (the system's text, for
// example "No such file or directory (os error 2)", or the time-out text); a tool that ran and
// said no answers a ToolOutcome with `succeeded` false and a sentence naming the tool and how it
// ended. Nothing here reports to the issue reporter: the callers decide what a failure means.
#pragma once

#include "core/result.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace brx::platform {

struct ToolOutcome {
    bool succeeded = false;
    // Empty on success; otherwise "gio exited with exit status: 4" and the like.
    std::string failure {};
};

inline constexpr std::chrono::milliseconds kProcessQueryTimeout { 5000 };
inline constexpr std::chrono::milliseconds kOpenerTimeout { 20000 };
inline constexpr std::chrono::milliseconds kFileManagerTimeout { 15000 };

// True exactly when `pgrep -x <name>` ran and exited with status 0 (a process of exactly that
// name runs); false when it exited otherwise, could not be started or did not answer in time.
bool process_named_running(std::string_view name);

// The "file://" address of an absolute path, every byte outside the unreserved characters and "/"
// percent-encoded: the address carries no quote, blank, comma or backslash, so it passes intact
// through the text forms of the tools below, and bytes that are not UTF-8 survive exactly.
std::string file_uri(const std::filesystem::path& absolute_path);

// Hands the file or folder to its default application (`gio open <file uri>`) without waiting for
// that application; waits only for the hand-over.
Result<ToolOutcome> open_with_default_handler(const std::filesystem::path& path);

// The same for an address ("https://...", "mailto:..."): `gio open <address>`. An address must
// begin with its scheme; anything else (an option, say) fails without running the tool.
Result<ToolOutcome> open_address_with_default_handler(std::string_view address);

// Asks the session's file manager to show the item selected (ShowItems over D-Bus).
Result<ToolOutcome> show_in_file_manager(const std::filesystem::path& path);

// ShowItems, and when the file manager cannot show it, the item's folder through the default
// handler. The answer is that of the folder's opening when it came to that.
Result<ToolOutcome> reveal_in_file_manager(const std::filesystem::path& path);

} // namespace brx::platform
