// The consent commands: the user's choice about remote issue reporting and whether the consent
// prompt has been answered, both flags of the settings record. Nothing is cached: every answer is
// read from the settings file (and, for the status, the environment) at the time of the call.
//
// The two writers change the record in one load-change-save cycle under the settings lock, so two
// of them running at once never lose one another's change. They save every time, also when the
// flags already hold the values written. A failed save is reported with the record as changed, so
// the new consent decides whether that report may leave the machine.
#include "commands/app_commands.h"
#include "commands/settings_reports.h"
#include "config/app_config.h"
#include "issues/sentry.h"

#include <functional>
#include <optional>

namespace brx::commands {

namespace {

    constexpr std::string_view kComponent = "settings";

    // Registers a command that loads the settings and answers what `read` makes of them.
    void add_reader(CommandTable& table, std::string name, std::string_view load_action,
        std::function<Json(const AppConfig&)> read)
    {
        table.add(std::move(name),
            [load_action, read = std::move(read)](CommandContext&) -> Result<Json> {
                TRY_ASSIGN(AppConfig settings, load_settings_or_report(kComponent, load_action));
                return read(settings);
            });
    }

    // Loads, changes and saves the settings; reports a failed load with the defaults and a failed
    // save with the changed record.
    Status change_settings(std::string_view load_action, std::string_view save_action,
        const std::function<void(AppConfig&)>& change)
    {
        std::optional<AppConfig> changed;
        auto saved = update_config(default_vexmold_home(), [&](AppConfig& config) -> Result<bool> {
            change(config);
            changed = config;
            return true;
        });
        if (saved)
            return ok();
        if (!changed)
            return fail(report_failure(
                AppConfig::defaults(), kComponent, load_action, std::move(saved).error()));
        return fail(report_failure(*changed, kComponent, save_action, std::move(saved).error()));
    }

} // namespace

void register_consent_commands(CommandTable& table)
{
    add_reader(table, "get_issue_reporting_consent", "get_consent_load_config",
        [](const AppConfig& settings) { return Json(settings.issue_reporting_opt_in); });
    add_reader(table, "has_seen_consent_prompt", "has_seen_consent_load",
        [](const AppConfig& settings) { return Json(settings.issue_reporting_prompt_shown); });
    add_reader(table, "get_issue_reporting_prompt_state", "get_prompt_state_load_config",
        [](const AppConfig& settings) {
            return ConsentPromptState::from_config(settings).to_json();
        });
    add_reader(table, "get_issue_reporting_status", "get_status_load_config",
        [](const AppConfig& settings) {
            return sentry_config_health(settings.issue_reporting_opt_in).to_json();
        });

    table.add("set_issue_reporting_consent", [](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(bool enabled, ctx.bool_arg("enabled"));
        // Declining and accepting both answer the prompt.
        TRY(change_settings(
            "set_consent_load_config", "set_consent_save_config", [enabled](AppConfig& config) {
                config.issue_reporting_opt_in = enabled;
                config.issue_reporting_prompt_shown = true;
            }));
        return Json(enabled);
    });

    table.add("mark_consent_prompt_shown", [](CommandContext&) -> Result<Json> {
        TRY(change_settings("mark_consent_load", "mark_consent_save",
            [](AppConfig& config) { config.issue_reporting_prompt_shown = true; }));
        return Json(nullptr);
    });
}

} // namespace brx::commands
