// The helpers of the Zezuderi Div and Ableton Live commands (zezuderi_commands.cpp), open to the
// tests: where the device file lives among the resources, whether a copy is complete, and whether
// Live runs.
#pragma once

#include "commands/app_handle.h"
#include "commands/dispatcher.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brx::commands {

inline constexpr std::string_view kDeviceFileName = "Zezuderi_Div.amxd";
// A smaller device file is an incomplete copy.
inline constexpr std::uintmax_t kDeviceSizeFloor = 1'000'000;
inline constexpr std::string_view kDeviceNotFoundText
    = "Zezuderi_Div.amxd not found (run scripts/fetch-producer-pal-mit)";
inline constexpr std::string_view kRevealFailedText
    = "Failed to reveal Zezuderi_Div.amxd in the file manager.";

// The device file in the resource directory; it must exist (links followed). Any failure gives
// kDeviceNotFoundText.
Result<std::filesystem::path> resolve_zezuderi_div_amxd_path(AppHandle& app);
// The file's metadata error as the system words it, or the incomplete text below the floor.
Status validate_zezuderi_div_amxd(const std::filesystem::path& path);
std::string incomplete_device_text(std::uintmax_t size);
// `pgrep -x Live` ran and found one; false also when it could not be asked.
bool check_if_ableton_running();

void register_zezuderi_commands(CommandTable& table);

} // namespace brx::commands
