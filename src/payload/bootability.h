// Read-only tests of the runtime under the data directory: whether a runtime directory can boot
// the services (a workspace plus a working Python environment), whether any bootable runtime
// exists, which directory the services start from, whether the first run is still pending, and
// whether the application shipped a payload archive. None of them changes anything on disk and
// none reports an error: every problem counts as "no" (or falls back to "runtime").
#pragma once

#include "config/app_config.h"
#include "payload/runtime_host.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brx::payload {

// The two values the environment's "pyvenv.cfg" gives: the interpreter version "major.minor"
// from the first "version_info = " line, and the trimmed value of the first "home = " line.
struct PyvenvValues {
    std::optional<std::string> version;
    std::optional<std::string> home;
};
PyvenvValues read_pyvenv_values(std::string_view text);
// "pyvenv.cfg" holds a handful of short lines; anything larger is not one.
inline constexpr std::uint64_t kPyvenvCfgMaxBytes = 64 * 1024;

// The lines of a settings text: split at line feeds, a carriage return directly before a line
// feed dropped, no empty line after a final line feed.
std::vector<std::string_view> split_config_lines(std::string_view text);

// The ready marker "runtime/ready" is missing (or unreadable).
bool needs_first_run(const AppConfig& config);
// The entry exists without following a final link, and a link's target exists too.
bool launcher_exists(const std::filesystem::path& path);
bool runtime_dir_is_bootable(const std::filesystem::path& dir);
// The active runtime directory, or "runtime" itself, is bootable.
bool has_runtime_payload(const AppConfig& config);
// The active runtime directory when bootable, else "runtime" (bootable or not).
std::filesystem::path resolve_runtime_dir_for_services(const AppConfig& config);
bool has_bundled_payload(const RuntimeHost& host);

// stat() succeeds (follows links).
bool path_exists(const std::filesystem::path& path);

} // namespace brx::payload
