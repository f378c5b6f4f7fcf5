/*
 * Gathers machine facts for diagnostics from uname, /etc/os-release, /proc/cpuinfo and
 * /proc/meminfo, with sysconf as a fallback for cores and memory. It also finds the free space on
 * the file system that holds a path, lists the regular files any readable process holds open by
 * walking /proc/<pid>/fd, and builds the webview folders from XDG variables. Each reader leaves a
 * fact absent or zero when the system does not give it.
 */
#include "platform/system_info.h"

#include "core/fs.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/process_stat.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace brx::platform {

namespace {

    namespace fs = std::filesystem;

    // "key : value" or "KEY=value" lines: the value of the first line whose key matches.
    std::optional<std::string_view> line_value(
        std::string_view text, std::string_view key, char separator)
    {
        // Splits on '\n', and a last line without one is still read. Lines without the separator
        // are skipped, and only the key is trimmed before comparing, so "model name\t: X" matches
        // "model name" and yields "X".
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            const std::size_t sep = line.find(separator);
            if (sep == std::string_view::npos)
                continue;
            if (trim_whitespace(line.substr(0, sep)) == key)
                return trim_whitespace(line.substr(sep + 1));
        }
        return std::nullopt;
    }

    // A variable that is unset, empty or relative is ignored in favour of home plus the fallback;
    // nullopt only when there is no home directory either.
    std::optional<fs::path> xdg_dir(const char* variable, const char* fallback_below_home)
    {
        if (const char* value = std::getenv(variable); value && *value) {
            fs::path p(value);
            if (p.is_absolute())
                return p;
        }
        if (auto home = home_dir())
            return *home / fallback_below_home;
        return std::nullopt;
    }

} // namespace

std::optional<std::string> parse_cpu_brand(std::string_view cpuinfo)
{
    // Only the first "model name" line counts; if its value is empty the result is absent, and no
    // later line is looked at.
    auto brand = line_value(cpuinfo, "model name", ':');
    if (!brand || brand->empty())
        return std::nullopt;
    return utf8_lossy(*brand);
}

std::optional<std::uint64_t> parse_mem_total_bytes(std::string_view meminfo)
{
    auto value = line_value(meminfo, "MemTotal", ':');
    if (!value)
        return std::nullopt;
    std::uint64_t kib = 0;
    // from_chars stops at the first non-digit, so "16303500 kB" reads 16303500 and gives 16303500
    // * 1024 = 16694784000; a value too large for uint64 or with no digits is absent.
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), kib);
    if (ec != std::errc() || end == value->data())
        return std::nullopt;
    return kib * 1024;
}

std::optional<std::string> parse_os_release_version(std::string_view os_release)
{
    auto value = line_value(os_release, "VERSION_ID", '=');
    if (!value)
        return std::nullopt;
    std::string_view v = *value;
    // Quotes are stripped only as a matching pair: "22.04" in double or single quotes becomes
    // 22.04, while a lone quote character is kept as is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    if (v.empty())
        return std::nullopt;
    return utf8_lossy(v);
}

SystemFacts system_facts()
{
    SystemFacts facts;
    struct utsname names { };
    const bool have_uname = ::uname(&names) == 0;
    if (have_uname)
        facts.os_name = utf8_lossy(names.sysname);
    if (auto text = read_file("/etc/os-release", kSmallSystemFileMaxBytes))
        facts.os_version = parse_os_release_version(*text);
    // The kernel release stands in only when os-release is unreadable or has no usable VERSION_ID.
    if (!facts.os_version && have_uname)
        facts.os_version = utf8_lossy(names.release);
    if (auto text = read_file("/proc/cpuinfo", kCpuInfoMaxBytes))
        facts.cpu_brand = parse_cpu_brand(*text);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 when it cannot tell, which becomes 0.
    facts.logical_cores = cores > 0 ? static_cast<std::uint64_t>(cores) : 0;
    if (auto text = read_file("/proc/meminfo", kSmallSystemFileMaxBytes))
        facts.total_memory_bytes = parse_mem_total_bytes(*text).value_or(0);
    // Taken from pages times page size when meminfo was unreadable or its MemTotal was missing,
    // unparsable or zero.
    if (facts.total_memory_bytes == 0) {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && page_size > 0)
            facts.total_memory_bytes
                = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    return facts;
}

std::optional<std::uint64_t> available_disk_bytes(const fs::path& path)
{
    // A data directory that does not exist yet will be created on the file system of its nearest
    // existing ancestor.
    fs::path probe = path.empty() ? fs::path(".") : path;
    for (;;) {
        struct statvfs info { };
        if (::statvfs(probe.c_str(), &info) == 0)
            return static_cast<std::uint64_t>(info.f_bavail)
                * static_cast<std::uint64_t>(info.f_frsize);
        // Only a missing component moves the probe up; any other error, such as no permission,
        // ends it with nothing.
        if (errno != ENOENT && errno != ENOTDIR)
            return std::nullopt;
        fs::path parent = probe.parent_path();
        if (parent.empty())
            parent = ".";
        // The parent of "/" is "/" and an empty parent became ".", so the walk stops at the root
        // or at a current directory that cannot be asked.
        if (parent == probe)
            return std::nullopt;
        probe = parent;
    }
}

std::set<FileId> files_held_open()
{
    std::set<FileId> ids;
    for (pid_t pid : list_process_ids()) {
        const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        int dir_fd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0)
            continue; // another user's process, or gone
        // fdopendir takes over dir_fd, so closedir closes it; fstatat below still uses dir_fd
        // while the directory is open.
        DIR* dir = ::fdopendir(dir_fd);
        if (!dir) {
            ::close(dir_fd);
            continue;
        }
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            // Following the descriptor's magic link reaches the open file itself.
            struct stat st { };
            // Flag 0 follows the descriptor link, so st describes the open file; the set keeps one
            // entry for a file open in several processes.
            if (::fstatat(dir_fd, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
                ids.emplace(st.st_dev, st.st_ino);
        }
        ::closedir(dir);
    }
    return ids;
}

std::optional<fs::path> webview_cache_dir()
{
    auto base = xdg_dir("XDG_CACHE_HOME", ".cache");
    if (!base)
        return std::nullopt;
    // With XDG_CACHE_HOME unset and home /home/u this is /home/u/.cache/<identifier>/webkit.
    return *base / kIdentifier / "webkit";
}

std::optional<fs::path> webview_data_dir()
{
    auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (!base)
        return std::nullopt;
    return *base / kIdentifier / "webkit";
}

} // namespace brx::platform
