// The application and system commands: the start-up recovery guards, the start-up sequence and the
// web address, the restart, and the links to the operating system (browser, download page,
// downloads and export folders).
//
// The guard commands change the settings only through one load-change-save cycle under the
// settings lock, and save only when something changed. Their load and save failures are answered
// without a report: the page retries them itself as part of its recovery flow. The system commands
// load no settings up front; they load them only when a failure has to be reported.
#include "commands/app_commands.h"

#include "commands/settings_reports.h"
#include "config/app_config.h"
#include "core/fs.h"
#include "core/os_error.h"
#include "payload/bootability.h"
#include "payload/runtime_host.h"
#include "platform/platform.h"
#include "services/service_slot.h"
#include "services/startup.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#ifndef BRX_DOWNLOAD_PAGE_ORIGIN
#error                                                                                             \
    "BRX_DOWNLOAD_PAGE_ORIGIN (the maker's https origin) comes from the build; see src/commands/CMakeLists.txt"
#endif

namespace brx::commands {

namespace {

    namespace fs = std::filesystem;

    constexpr std::string_view kDownloadPagePath = "/download.html";
    constexpr std::string_view kNoLegacyDataText = "No legacy data found";

    // Creates the folder with every missing parent (0777 before the umask); an existing folder is
    // fine. The error is the system's message alone, so the caller can put it into its own
    // sentence.
    Status create_folder(const fs::path& path)
    {
        std::error_code ec;
        fs::create_directories(path, ec);
        if (!ec)
            return ok();
        // Another caller may have created it in between.
        std::error_code probe;
        if (fs::is_directory(path, probe))
            return ok();
        return fail(os_error_text(ec.value()));
    }

    // The web UI's address; a settings load failure is reported here, once.
    Result<std::string> web_url()
    {
        auto settings = load_or_create_from(default_vexmold_home());
        if (!settings)
            return fail(report_failure(AppConfig::defaults(), "system", "get_web_url_config",
                std::move(settings).error()));
        return "http://" + settings->web_host + ":" + std::to_string(settings->web_port);
    }

    // The report pairs of one way to reach the downloads folder.
    struct DownloadsActions {
        std::string_view resolve;
        std::string_view mkdir;
    };

    Result<fs::path> downloads_folder(AppHandle& app, const DownloadsActions& actions)
    {
        auto resolved = app.download_dir();
        if (!resolved)
            return fail(report_with_current_settings("system", actions.resolve,
                "Failed to resolve downloads directory: " + resolved.error()));
        if (auto created = create_folder(*resolved); !created)
            return fail(report_with_current_settings("system", actions.mkdir,
                "Failed to create downloads directory: " + created.error()));
        return *resolved;
    }

    // Applies `change` in one load-change-save cycle and answers the guards as saved. A change that
    // answers false writes nothing. Failures are answered with their text and not reported.
    Result<Json> change_recovery_guards(const std::function<bool(StartupRecoveryState&)>& change)
    {
        TRY_ASSIGN(AppConfig settings,
            update_config(default_vexmold_home(), [&](AppConfig& config) -> Result<bool> {
                return change(config.startup_recovery);
            }));
        return collect_startup_recovery_info(settings).to_json();
    }

    // Clears a guard that names the running shell or an older one: once an update has taken effect
    // its marks have done their job. Answers whether it cleared anything.
    bool clear_if_not_newer(std::optional<std::string>& guard)
    {
        if (guard && version_is_not_newer_than(*guard, platform::kShellVersion)) {
            guard.reset();
            return true;
        }
        return false;
    }

    Result<Json> get_startup_info(AppHandle& app)
    {
        std::optional<AppConfig> cleaned;
        auto settings
            = update_config(default_vexmold_home(), [&](AppConfig& config) -> Result<bool> {
                  bool changed
                      = clear_if_not_newer(config.startup_recovery.pending_shell_update_version);
                  changed = clear_if_not_newer(
                                config.startup_recovery.last_auto_attempted_shell_update_version)
                      || changed;
                  cleaned = config;
                  return changed;
              });
        if (!settings) {
            // Only a failure to load fails the command. The clean-up is a courtesy: with a data
            // folder that cannot be written (read-only, full) every launch would otherwise end on
            // the error panel, so a failed save is logged and the cleaned record answered.
            if (!cleaned)
                return fail(report_failure(
                    AppConfig::defaults(), "startup", "get_info_load_config", settings.error()));
            std::fputs(("[startup] Failed to save the cleared start-up recovery guards: "
                           + settings.error() + "\n")
                           .c_str(),
                stderr);
            settings = std::move(*cleaned);
        }

        payload::RuntimeHost host;
        host.resource_dir = [&app] { return app.resource_dir(); };
        StartupInfo info;
        info.needs_first_run = payload::needs_first_run(*settings);
        info.bundled = payload::has_bundled_payload(host);
        info.startup_recovery = collect_startup_recovery_info(*settings);
        info.config = std::move(*settings);
        return info.to_json();
    }

    constexpr std::size_t kMaxRunIdLength = 64;

    // The page's name for a start-up run comes back in every health report of the run's wait, so
    // it is kept to a short token of letters, digits, '-' and '_'.
    Result<std::optional<std::string>> run_id_arg(CommandContext& ctx)
    {
        TRY_ASSIGN(std::optional<std::string> run_id, ctx.optional_string_arg("runId"));
        if (!run_id)
            return run_id;
        const bool fits = !run_id->empty() && run_id->size() <= kMaxRunIdLength
            && std::all_of(run_id->begin(), run_id->end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                       || c == '-' || c == '_';
               });
        if (!fits)
            return fail("invalid args `runId` for command `start_services`: expected 1 to "
                + std::to_string(kMaxRunIdLength) + " letters, digits, '-' or '_'");
        return run_id;
    }

    Result<Json> start_services_command(AppHandle& app,
        const std::shared_ptr<ServiceManagerSlot>& slot, std::optional<std::string> run_id)
    {
        StartupHost host = StartupHost::application(app.emitter());
        host.resource_dir = [&app] { return app.resource_dir(); };
        host.run_id = std::move(run_id);
        TRY_ASSIGN(auto statuses, start_services(host, slot));
        return service_infos_to_json(statuses);
    }

} // namespace

std::string download_page_url()
{
    return std::string(BRX_DOWNLOAD_PAGE_ORIGIN) + std::string(kDownloadPagePath);
}

void register_app_commands(CommandTable& table)
{
    table.add("get_startup_info",
        [](CommandContext& ctx) -> Result<Json> { return get_startup_info(require_app(ctx)); });

    table.add("mark_pending_shell_update", [](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(std::optional<std::string> version, ctx.optional_string_arg("version"));
        // Stored exactly as given (null clears it); written only when it differs byte for byte.
        return change_recovery_guards([&](StartupRecoveryState& guards) {
            if (guards.pending_shell_update_version == version)
                return false;
            guards.pending_shell_update_version = version;
            return true;
        });
    });

    table.add("mark_auto_attempted_shell_update", [](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(std::string version, ctx.string_arg("version"));
        return change_recovery_guards([&](StartupRecoveryState& guards) {
            return update_recovery_version(
                guards.last_auto_attempted_shell_update_version, version);
        });
    });

    table.add("clear_startup_recovery_guards", [](CommandContext&) -> Result<Json> {
        // The pending shell update stays: it still takes effect at the next start.
        return change_recovery_guards([](StartupRecoveryState& guards) {
            bool was_set = guards.last_auto_attempted_shell_update_version
                || guards.last_auto_attempted_payload_version;
            guards.last_auto_attempted_shell_update_version.reset();
            guards.last_auto_attempted_payload_version.reset();
            return was_set;
        });
    });

    table.add("start_services", [](CommandContext& ctx) -> Result<Json> {
        AppHandle& app = require_app(ctx);
        TRY_ASSIGN(std::optional<std::string> run_id, run_id_arg(ctx));
        TRY_ASSIGN(auto slot, ctx.state<ServiceManagerSlot>("state"));
        return start_services_command(app, slot, std::move(run_id));
    });

    table.add("restart_app", [](CommandContext& ctx) -> Result<Json> {
        // Goes through the ordinary exit path (which stops the services once) and starts the shell
        // anew; this task never answers, the page goes away with its window.
        require_app(ctx).restart();
        panic("the application restart returned"); // restart() never returns
    });

    table.add(
        "run_migration",
        [](CommandContext&) -> Result<Json> { return fail(std::string(kNoLegacyDataText)); },
        CommandKind::Quick);

    table.add("get_web_url", [](CommandContext&) -> Result<Json> {
        TRY_ASSIGN(std::string url, web_url());
        return Json(std::move(url));
    });

    table.add("open_in_browser", [](CommandContext& ctx) -> Result<Json> {
        AppHandle& app = require_app(ctx);
        TRY_ASSIGN(std::string url, web_url());
        if (auto opened = app.open_url(url); !opened)
            return fail(report_with_current_settings(
                "system", "open_in_browser", std::move(opened).error()));
        return Json(nullptr);
    });

    table.add("open_download_page", [](CommandContext& ctx) -> Result<Json> {
        if (auto opened = require_app(ctx).open_url(download_page_url()); !opened)
            return fail(report_with_current_settings(
                "system", "open_download_page", std::move(opened).error()));
        return Json(nullptr);
    });

    table.add("get_downloads_folder_path", [](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(fs::path folder,
            downloads_folder(require_app(ctx), { "resolve_downloads_path", "mkdir_downloads" }));
        return Json(path_text(folder));
    });

    table.add("open_downloads_folder", [](CommandContext& ctx) -> Result<Json> {
        AppHandle& app = require_app(ctx);
        TRY_ASSIGN(fs::path folder,
            downloads_folder(app, { "open_downloads_resolve", "open_downloads_mkdir" }));
        if (auto opened = app.open_path(folder); !opened)
            return fail(report_with_current_settings(
                "system", "open_downloads_opener", std::move(opened).error()));
        return Json(nullptr);
    });

    table.add("get_default_export_path", [](CommandContext& ctx) -> Result<Json> {
        auto home = require_app(ctx).home_dir();
        if (!home)
            return fail(report_with_current_settings("system", "resolve_home_path",
                "Failed to resolve home directory: " + home.error()));
        fs::path folder = *home / "Brivantix" / "exports";
        if (auto created = create_folder(folder); !created)
            return fail(report_with_current_settings("system", "mkdir_exports",
                "Failed to create exports directory: " + created.error()));
        return Json(path_text(folder));
    });
}

} // namespace brx::commands
