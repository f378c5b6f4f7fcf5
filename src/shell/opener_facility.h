// The opener facility: opening an address or a file with the desktop's default handler, and
// showing an item in the file manager, through the desktop's tools (platform/desktop_tools.h:
// argument vectors, time limits). Each call waits for the tool's hand-over, so callers run it off
// the GTK thread. The page's calls ("plugin:opener|open_url", "plugin:opener|reveal_item_in_dir")
// are held against the opener's scope (mailto, tel, http, https) first. An address leaves without
// the frame's token (frame_token.h).
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace brx::shell {

Status open_with_default_handler(const std::string& uri);
Status open_path_with_default_handler(const std::filesystem::path& path);
// org.freedesktop.FileManager1.ShowItems over D-Bus, else the item's folder opened. Failures read
// "Failed to open <what>: <why>" and "Failed to reveal <path>: <why>".
Status reveal_in_file_manager(const std::filesystem::path& path);

// Answers an opener command, or nullopt when `cmd` is not one.
std::optional<Result<Json>> opener_command(const std::string& cmd, const Json& args);

} // namespace brx::shell
