/*
 * Reads, writes and locates the shell's settings record and the runtime payload directories under
 * its data directory. Every settings read goes through parse_app_config. load_or_create_from, save
 * and update_config share one process-wide recursive lock, and update_config holds it across its
 * nested load and save so no other cycle runs between them. The runtime helpers derive paths from
 * vexmold_home and read the one-line active payload pointer, and the version helpers maintain the
 * startup recovery slots stored inside the record.
 */
#include "config/app_config.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "core/semver.h"
#include "core/text.h"
#include "platform/platform.h"

#include <cerrno>
#include <mutex>
#include <sys/stat.h>

namespace brx {

namespace {

// One lock for every load-change-save cycle of the settings in this process. Recursive so that
// `update_config` can hold it across the load and the save, which take it themselves.
std::recursive_mutex& settings_mutex()
{
    // A function-local static is built on first use, so every caller shares one mutex and static
    // initialisation order across files does not matter.
    static std::recursive_mutex mutex;
    return mutex;
}

Result<std::uint16_t> read_port(const Json& obj, std::string_view key)
{
    return json_field::integer<std::uint16_t>(obj, key);
}

// A payload name must be a single path component: empty text, ".", "..", any slash or an embedded
// NUL is refused, so joining it adds exactly one component below the payloads directory.
bool is_plain_payload_name(std::string_view text)
{
    if (text.empty() || text == "." || text == "..")
        return false;
    return text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

} // namespace

Json StartupRecoveryInfo::to_json() const
{
    Json out = Json::object();
    out["current_shell_version"] = current_shell_version;
    out["pending_shell_update_version"] = json_or_null(pending_shell_update_version);
    out["last_auto_attempted_shell_update_version"] = json_or_null(last_auto_attempted_shell_update_version);
    out["last_auto_attempted_payload_version"] = json_or_null(last_auto_attempted_payload_version);
    return out;
}

AppConfig AppConfig::defaults()
{
    AppConfig config;
    config.vexmold_home = default_vexmold_home();
    return config;
}

// Writes every key that parse_app_config requires, so a saved record reads back. Recovery slots
// nest under "startup_recovery", and absent optionals are written as null.
Json AppConfig::to_json() const
{
    Json out = Json::object();
    out["vexmold_home"] = path_text(vexmold_home);
    out["analysis_port"] = analysis_port;
    out["control_plane_port"] = control_plane_port;
    out["web_port"] = web_port;
    out["analysis_host"] = analysis_host;
    out["control_plane_host"] = control_plane_host;
    out["web_host"] = web_host;
    out["first_run_complete"] = first_run_complete;
    out["issue_reporting_opt_in"] = issue_reporting_opt_in;
    out["issue_reporting_prompt_shown"] = issue_reporting_prompt_shown;
    Json recovery = Json::object();
    recovery["pending_shell_update_version"] = json_or_null(startup_recovery.pending_shell_update_version);
    recovery["last_auto_attempted_shell_update_version"]
        = json_or_null(startup_recovery.last_auto_attempted_shell_update_version);
    recovery["last_auto_attempted_payload_version"]
        = json_or_null(startup_recovery.last_auto_attempted_payload_version);
    out["startup_recovery"] = std::move(recovery);
    out["audio_output_device_name"] = json_or_null(audio_output_device_name);
    return out;
}

std::string AppConfig::to_pretty_json() const { return to_json_pretty(to_json()); }

// The home path, the three ports, the three hosts and first_run_complete are required. One that is
// missing or has the wrong type fails the whole parse, which load_or_create_from answers with the
// defaults.
Result<AppConfig> parse_app_config(std::string_view text)
{
    TRY_ASSIGN(const Json obj, parse_json_object(text));
    AppConfig c;
    TRY_ASSIGN(const std::string home, json_field::string(obj, "vexmold_home"));
    c.vexmold_home = home;
    TRY_ASSIGN(c.analysis_port, read_port(obj, "analysis_port"));
    TRY_ASSIGN(c.control_plane_port, read_port(obj, "control_plane_port"));
    TRY_ASSIGN(c.web_port, read_port(obj, "web_port"));
    TRY_ASSIGN(c.analysis_host, json_field::string(obj, "analysis_host"));
    TRY_ASSIGN(c.control_plane_host, json_field::string(obj, "control_plane_host"));
    TRY_ASSIGN(c.web_host, json_field::string(obj, "web_host"));
    TRY_ASSIGN(c.first_run_complete, json_field::boolean(obj, "first_run_complete"));
    // The consent keys came later: a missing one reads as false (but null is a wrong type).
    if (obj.contains("issue_reporting_opt_in")) {
        TRY_ASSIGN(c.issue_reporting_opt_in, json_field::boolean(obj, "issue_reporting_opt_in"));
    }
    if (obj.contains("issue_reporting_prompt_shown")) {
        TRY_ASSIGN(c.issue_reporting_prompt_shown, json_field::boolean(obj, "issue_reporting_prompt_shown"));
    }
    // The recovery block may be missing entirely, but when present it must be an object.
    if (obj.contains("startup_recovery")) {
        TRY_ASSIGN(const Json* recovery, json_field::object(obj, "startup_recovery"));
        TRY_ASSIGN(c.startup_recovery.pending_shell_update_version,
                   json_field::optional_string(*recovery, "pending_shell_update_version"));
        TRY_ASSIGN(c.startup_recovery.last_auto_attempted_shell_update_version,
                   json_field::optional_string(*recovery, "last_auto_attempted_shell_update_version"));
        TRY_ASSIGN(c.startup_recovery.last_auto_attempted_payload_version,
                   json_field::optional_string(*recovery, "last_auto_attempted_payload_version"));
    }
    TRY_ASSIGN(c.audio_output_device_name, json_field::optional_string(obj, "audio_output_device_name"));
    return c;
}

std::filesystem::path default_vexmold_home()
{
    if (auto data = platform::user_data_dir())
        return *data / std::string(platform::kIdentifier);
    if (auto home = platform::home_dir())
        return *home / std::string(platform::kIdentifier);
    // Absolute like the others whenever the working directory can be named at all.
    return platform::absolute_path(".brivanta-desktop").value_or(".brivanta-desktop");
}

std::filesystem::path config_file_path(const std::filesystem::path& home) { return home / std::string(kConfigFileName); }

Result<AppConfig> load_or_create_from(const std::filesystem::path& home)
{
    std::lock_guard lock(settings_mutex());
    const auto file = config_file_path(home);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // Only a file that is not there is created; any other failure (permissions, a broken
        // directory) must not overwrite what the user has.
        if (errno != ENOENT)
            return fail(last_os_error_text());
        // A fresh record takes `home` rather than the default directory, so the file is created
        // where it was looked for.
        AppConfig config;
        config.vexmold_home = home;
        TRY(create_dir_all(home));
        // save takes the settings lock again, and because the mutex is recursive this nested lock
        // does not deadlock.
        TRY(save(config));
        return config;
    }
    TRY_ASSIGN(const std::string text, read_text_file(file, kConfigFileMaxBytes));
    auto parsed = parse_app_config(text);
    AppConfig config = parsed ? std::move(*parsed) : AppConfig::defaults();
    // Set even for a parsed record, so a later save writes back to this directory whatever
    // vexmold_home the file itself holds.
    config.vexmold_home = home;
    return config;
}

bool issue_reporting_opt_in_now(const std::filesystem::path& home)
{
    // No settings lock: the file is only ever replaced whole, so a plain read sees one complete
    // version, and a sender never waits behind a settings update.
    auto text = read_text_file(config_file_path(home), kConfigFileMaxBytes);
    if (!text)
        return false;
    auto parsed = parse_app_config(*text);
    return parsed && parsed->issue_reporting_opt_in;
}

Status save(const AppConfig& config)
{
    std::lock_guard lock(settings_mutex());
    TRY(create_dir_all(config.vexmold_home));
    const auto file = config_file_path(config.vexmold_home);
    // Keep a file that does not parse beside the new one before replacing it.
    if (auto existing = read_file(file, kConfigFileMaxBytes);
        existing && !parse_app_config(*existing)) {
        // Example: a damaged desktop-config.json is copied to desktop-config.json.invalid. Once
        // the new record is written the file parses, so later saves leave the copy alone. If
        // copying fails, the save stops before the damaged file is replaced.
        auto kept = file;
        kept += ".invalid";
        TRY(write_file_atomic(kept, *existing));
    }
    return write_file_atomic(file, config.to_pretty_json());
}

Result<AppConfig> update_config(const std::filesystem::path& home,
                                const std::function<Result<bool>(AppConfig&)>& change)
{
    std::lock_guard lock(settings_mutex());
    TRY_ASSIGN(AppConfig config, load_or_create_from(home));
    // An error from change is returned without saving. An answer of false returns the record as
    // loaded.
    TRY_ASSIGN(const bool changed, change(config));
    if (changed) {
        TRY(save(config));
    }
    return config;
}

std::filesystem::path runtime_dir(const AppConfig& config) { return config.vexmold_home / "runtime"; }

std::filesystem::path runtime_payloads_dir(const AppConfig& config) { return runtime_dir(config) / "payloads"; }

std::optional<std::string> active_payload_version(const AppConfig& config)
{
    auto text = read_text_file(
        runtime_dir(config) / "active-payload-version", kActivePayloadVersionMaxBytes);
    if (!text)
        return std::nullopt;
    const std::string_view trimmed = trim_whitespace(*text);
    if (!is_plain_payload_name(trimmed))
        return std::nullopt;
    return std::string(trimmed);
}

// Falls back to runtime_dir when there is no valid pointer or the named payload directory is not
// found.
std::filesystem::path active_runtime_dir(const AppConfig& config)
{
    if (auto version = active_payload_version(config)) {
        const auto dir = runtime_payloads_dir(config) / *version;
        if (path_exists_no_follow(dir))
            return dir;
    }
    return runtime_dir(config);
}

// When a is not a semantic version, only identical text counts. When only b fails to parse, a's
// canonical text must equal b. Otherwise compare_total orders them: a "1.2.3" with b "1.2.4" gives
// true, and "nightly" against "1.0.0" gives false.
bool version_is_not_newer_than(std::string_view a, std::string_view b)
{
    auto va = parse_semver(a);
    if (!va)
        return a == b;
    auto vb = parse_semver(b);
    if (!vb)
        return va->to_string() == b;
    return compare_total(*va, *vb) <= 0;
}

// Blank input never clears a slot. Comparison uses trimmed text, so a slot holding "2.0.1" and the
// value "2.0.1\n" answer false, which as a change result lets update_config skip the save.
bool update_recovery_version(std::optional<std::string>& slot, std::string_view value)
{
    const std::string_view trimmed = trim_whitespace(value);
    if (trimmed.empty())
        return false;
    if (slot && *slot == trimmed)
        return false;
    slot = std::string(trimmed);
    return true;
}

// The shell version is the built-in constant, not a stored value, so the report sets the running
// build beside what the record remembers.
StartupRecoveryInfo collect_startup_recovery_info(const AppConfig& config)
{
    return {std::string(platform::kShellVersion), config.startup_recovery.pending_shell_update_version,
            config.startup_recovery.last_auto_attempted_shell_update_version,
            config.startup_recovery.last_auto_attempted_payload_version};
}

} // namespace brx
