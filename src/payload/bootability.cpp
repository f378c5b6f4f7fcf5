/*
 * Decides whether a runtime directory can start the services, by probing the disk with stat and
 * lstat only. A directory qualifies when it holds workspace/package.json and either one of the
 * fixed launcher paths exists, or its venv/pyvenv.cfg names a version or a home under which a
 * python executable exists. The config text is split by split_config_lines, and only the first
 * version_info and home lines are kept. The config-level helpers try the active runtime directory
 * before falling back to the runtime directory itself, and every failed probe simply counts as
 * absent.
 */
#include "payload/bootability.h"

#include "core/fs.h"
#include "core/text.h"

#include <array>
#include <sys/stat.h>

namespace brx::payload {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view kVersionPrefix = "version_info = ";
    constexpr std::string_view kHomePrefix = "home = ";

    // Checked in this order; the first one found ends the search before pyvenv.cfg is read at all.
    constexpr std::array<std::string_view, 6> kLauncherPaths = {
        "venv/bin/python",
        "venv/bin/python3",
        "venv/bin/python3.12",
        "workspace/.venv/bin/python",
        "workspace/.venv/bin/python3",
        "workspace/.venv/bin/python3.12",
    };

} // namespace

// Walks from one line feed to the next; a final piece without a line feed is kept only when
// non-empty, because the loop stops once start reaches the end. Example: "a\r\nb\n" gives "a" and
// "b"; "a\n\nb" gives "a", "" and "b".
std::vector<std::string_view> split_config_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

PyvenvValues read_pyvenv_values(std::string_view text)
{
    PyvenvValues values;
    bool version_seen = false;
    bool home_seen = false;
    for (const std::string_view line : split_config_lines(text)) {
        // Only the first line with each prefix decides, even when it gives nothing.
        if (!version_seen && line.starts_with(kVersionPrefix)) {
            version_seen = true;
            const std::string_view rest = line.substr(kVersionPrefix.size());
            // Keeps only major and minor: "3.12.4" gives "3.12", and "3.12" also gives "3.12",
            // since the second find returns npos and substr takes the rest; a value without any
            // dot leaves version unset.
            const std::size_t first = rest.find('.');
            if (first != std::string_view::npos) {
                const std::string_view major = rest.substr(0, first);
                const std::string_view after = rest.substr(first + 1);
                const std::string_view minor = after.substr(0, after.find('.'));
                values.version = std::string(major) + "." + std::string(minor);
            }
        }
        if (!home_seen && line.starts_with(kHomePrefix)) {
            home_seen = true;
            const std::string_view home = trim_whitespace(line.substr(kHomePrefix.size()));
            if (!home.empty())
                values.home = std::string(home);
        }
    }
    return values;
}

bool path_exists(const fs::path& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0;
}

bool needs_first_run(const AppConfig& config)
{
    return !path_exists(runtime_dir(config) / "ready");
}

// lstat comes first so a broken symbolic link counts as missing; a link is then checked with stat,
// which follows it to the target.
bool launcher_exists(const fs::path& path)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return path_exists(path);
    return true;
}

bool runtime_dir_is_bootable(const fs::path& dir)
{
    if (!path_exists(dir / "workspace" / "package.json"))
        return false;
    for (const std::string_view launcher : kLauncherPaths) {
        if (launcher_exists(dir / launcher))
            return true;
    }
    // Any failure to read the config means not bootable, once no launcher path was found.
    auto text = read_text_file(dir / "venv" / "pyvenv.cfg", kPyvenvCfgMaxBytes);
    if (!text)
        return false;
    const PyvenvValues values = read_pyvenv_values(*text);
    // First candidate is the interpreter under python-home, e.g. python-home/bin/python3.12 for
    // version_info = 3.12.4.
    if (values.version && path_exists(dir / "python-home" / "bin" / ("python" + *values.version)))
        return true;
    if (!values.home)
        return false;
    // The home value is used as written: absolute, or relative to the current directory.
    const fs::path home(*values.home);
    // Then python<version> inside home, then the unversioned python3 and python there; a home
    // without a usable version goes straight to those two.
    if (values.version && path_exists(home / ("python" + *values.version)))
        return true;
    return path_exists(home / "python3") || path_exists(home / "python");
}

bool has_runtime_payload(const AppConfig& config)
{
    const fs::path active = active_runtime_dir(config);
    if (runtime_dir_is_bootable(active))
        return true;
    const fs::path runtime = runtime_dir(config);
    // Falls back to runtime only when it differs from the active directory, so the same directory
    // is never probed twice.
    if (runtime == active)
        return false;
    return runtime_dir_is_bootable(runtime);
}

fs::path resolve_runtime_dir_for_services(const AppConfig& config)
{
    const fs::path active = active_runtime_dir(config);
    if (runtime_dir_is_bootable(active))
        return active;
    return runtime_dir(config);
}

// A host without a resource_dir callback, or whose callback fails, counts as having no shipped
// archive; only the archive file's existence is checked, not its contents.
bool has_bundled_payload(const RuntimeHost& host)
{
    if (!host.resource_dir)
        return false;
    auto dir = host.resource_dir();
    if (!dir)
        return false;
    return path_exists(*dir / kBundledPayloadFileName);
}

} // namespace brx::payload
