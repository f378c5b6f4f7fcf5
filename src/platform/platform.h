// The platform seam: every fact and facility that differs between operating systems comes from
// here, so portable code never asks the OS directly. This is the Linux build.
#pragma once

#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace brx::platform {

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kArch = "x86_64";
// Folder of this platform's files in a runtime payload manifest.
inline constexpr std::string_view kManifestFolder = "linux-x64";
inline constexpr std::string_view kShellVersion = "0.2.23";
inline constexpr std::string_view kIdentifier = "com.brivanta.desktop";
inline constexpr std::string_view kProductName = "Brivantix";

// $HOME, else the password database's home of the current user; always absolute (see
// absolute_path).
std::optional<std::filesystem::path> home_dir();
// `path` made absolute against the working directory that the process had at its first call
// (once, so the answer never moves); none when that directory could not be named. A relative home
// (HOME=foo, or a "~" that a unit file left unexpanded) would otherwise name the data directory
// relative to whatever directory a reader is in: services start in their own working directory and
// could not find their programs there.
std::optional<std::filesystem::path> absolute_path(const std::filesystem::path& path);
// Per-user application data: $XDG_DATA_HOME (when absolute), else ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();
// Puts SIGCHLD back to its default disposition. A launcher that ignores it passes that on through
// exec, and then the kernel reaps every child at once: no exit status is ever collected, so a
// service that dies goes unnoticed and every stop waits out its grace time. Called at the process
// entry, before any child is started.
void restore_default_child_signal();
// The running executable (/proc/self/exe).
Result<std::filesystem::path> executable_path();
// "resources" beside the executable (the build lays it out there), else the installed
// "../share/brivantix/resources" relative to the executable's folder.
Result<std::filesystem::path> resource_dir();

} // namespace brx::platform
