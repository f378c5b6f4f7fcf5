// The shell's settings record, kept as pretty JSON in "desktop-config.json" in the data directory.
//
// There is no long-lived copy in memory: whoever needs the settings loads them, and whoever changes
// them saves at once. Every load-change-save cycle of this process runs under one settings lock
// (`update_config`), and `save` replaces the file atomically, so a crash or a concurrent reader
// never sees a torn file. A file that does not parse is answered as the defaults and, before the
// next save replaces it, kept beside as "desktop-config.json.invalid" so nothing the user set is
// lost for good.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brx {

inline constexpr std::string_view kConfigFileName = "desktop-config.json";
// Read bounds of the small files of the data directory that this module reads: the settings
// record (a few hundred bytes in practice) and the active payload pointer (one version name).
inline constexpr std::uint64_t kConfigFileMaxBytes = 1 << 20;
inline constexpr std::uint64_t kActivePayloadVersionMaxBytes = 4096;

struct StartupRecoveryState {
    std::optional<std::string> pending_shell_update_version;
    std::optional<std::string> last_auto_attempted_shell_update_version;
    std::optional<std::string> last_auto_attempted_payload_version;
};

struct StartupRecoveryInfo {
    std::string current_shell_version;
    std::optional<std::string> pending_shell_update_version;
    std::optional<std::string> last_auto_attempted_shell_update_version;
    std::optional<std::string> last_auto_attempted_payload_version;

    Json to_json() const;
};

struct AppConfig {
    std::filesystem::path vexmold_home;
    std::uint16_t analysis_port = 8781;
    std::uint16_t control_plane_port = 8782;
    std::uint16_t web_port = 3001;
    std::string analysis_host = "127.0.0.1";
    std::string control_plane_host = "127.0.0.1";
    std::string web_host = "127.0.0.1";
    bool first_run_complete = false;
    bool issue_reporting_opt_in = false;
    bool issue_reporting_prompt_shown = false;
    StartupRecoveryState startup_recovery;
    std::optional<std::string> audio_output_device_name;

    // The default record (its data directory is `default_vexmold_home()`).
    static AppConfig defaults();

    Json to_json() const;
    // The stored form: pretty, two-space indent, no newline after the closing brace.
    std::string to_pretty_json() const;
};

// Strict reader of the stored form. The error text says what was wrong (for logs and tests only:
// callers treat any failure as "use the defaults").
Result<AppConfig> parse_app_config(std::string_view text);

// The data directory when nothing else is configured: $XDG_DATA_HOME/com.brivanta.desktop, else
// ~/.local/share/com.brivanta.desktop, else <home>/com.brivanta.desktop, else ".brivanta-desktop".
std::filesystem::path default_vexmold_home();

std::filesystem::path config_file_path(const std::filesystem::path& home);

// Loads the record from `home`, creating the directory and the file with the defaults when the file
// does not exist. Any other I/O failure is answered as the error; a file that does not parse answers
// the defaults. `vexmold_home` is always `home`.
Result<AppConfig> load_or_create_from(const std::filesystem::path& home);
// The issue-reporting consent as the settings file in `home` holds it at this moment. Whatever
// cannot be read as settings (a missing, unreadable or damaged file) is no consent, so nothing
// leaves the machine on a guess.
bool issue_reporting_opt_in_now(const std::filesystem::path& home);
// Writes the record into its `vexmold_home` atomically.
Status save(const AppConfig& config);

// Loads, lets `change` modify the record, and saves when `change` answers true -- all under the
// settings lock, so two concurrent updates never lose one another. Answers the record as saved.
Result<AppConfig> update_config(const std::filesystem::path& home,
                                const std::function<Result<bool>(AppConfig&)>& change);

std::filesystem::path runtime_dir(const AppConfig& config);
std::filesystem::path runtime_payloads_dir(const AppConfig& config);
// The trimmed text of "runtime/active-payload-version"; absent when unreadable, blank, or not a
// plain payload name (an absolute text, a separator, "." or ".." names no payload).
std::optional<std::string> active_payload_version(const AppConfig& config);
std::filesystem::path active_runtime_dir(const AppConfig& config);

// True when `a` is not newer than `b` (see the version rules in the implementation).
bool version_is_not_newer_than(std::string_view a, std::string_view b);
// Stores the trimmed `value` in `slot`; answers whether the slot changed.
bool update_recovery_version(std::optional<std::string>& slot, std::string_view value);
StartupRecoveryInfo collect_startup_recovery_info(const AppConfig& config);

} // namespace brx
