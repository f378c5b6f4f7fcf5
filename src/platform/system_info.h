// Machine facts for the diagnostics report, files held open by processes (for log clean-up), and
// the folders this application hands to its embedded webview. Reads only; nothing fails: a fact
// the system does not give is absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace brx::platform {

struct SystemFacts {
    std::optional<std::string> os_name;    // the kernel's name ("Linux")
    std::optional<std::string> os_version; // the distribution's version, else the kernel release
    std::optional<std::string> cpu_brand;  // "model name" of the first processor
    std::uint64_t logical_cores = 0;
    std::uint64_t total_memory_bytes = 0;
};

SystemFacts system_facts();
// Reads "/proc/cpuinfo"-style text: the brand of the first processor listed.
std::optional<std::string> parse_cpu_brand(std::string_view cpuinfo);
// Reads "/proc/meminfo"-style text: MemTotal in bytes.
std::optional<std::uint64_t> parse_mem_total_bytes(std::string_view meminfo);
// Reads "/etc/os-release"-style text: the unquoted VERSION_ID.
std::optional<std::string> parse_os_release_version(std::string_view os_release);

// Space available to an unprivileged user on the file system that holds `path` (statvfs of the
// path, else of its nearest existing ancestor); absent when none can be asked.
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// (device, inode) of every regular file that a process we may inspect holds open.
using FileId = std::pair<dev_t, ino_t>;
std::set<FileId> files_held_open();

// WebKit's cache and data folders of this application, which the shell sets explicitly when it
// creates its web context: $XDG_CACHE_HOME (else ~/.cache) and $XDG_DATA_HOME (else
// ~/.local/share), each joined with the identifier and "webkit". Absent without a home directory.
std::optional<std::filesystem::path> webview_cache_dir();
std::optional<std::filesystem::path> webview_data_dir();

} // namespace brx::platform
