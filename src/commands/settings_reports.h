// What the application, consent and service commands share: the settings a failure report is tied
// to, the report itself, and the application handle a command cannot work without.
//
// Every command loads the settings afresh from the default data directory. A report always carries
// a complete settings record: the one the command loaded, or, where nothing usable was loaded, the
// defaults (never an empty record, whose data directory would point the event store at the
// working directory). The rejection text is the reported text unchanged.
#pragma once

#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "core/panic.h"
#include "issues/emission.h"

#include <string>
#include <string_view>
#include <utility>

namespace brx::commands {

// Records the failure under (component, action) and answers its text for the rejection.
inline std::string report_failure(const AppConfig& settings, std::string_view component,
    std::string_view action, std::string error)
{
    report_actionable_command_failure(settings, component, action, error, {});
    return error;
}

// The settings of a report made now: the file's, else the defaults (a load failure here is neither
// reported nor answered; the failure being reported is what matters to the user).
inline AppConfig settings_for_report()
{
    auto loaded = load_or_create_from(default_vexmold_home());
    return loaded ? std::move(*loaded) : AppConfig::defaults();
}

// Reports with the settings as they are now.
inline std::string report_with_current_settings(
    std::string_view component, std::string_view action, std::string error)
{
    return report_failure(settings_for_report(), component, action, std::move(error));
}

// Loads the settings at the start of a command; a failure is reported with the defaults under the
// command's load action and answered with the load error's own text.
inline Result<AppConfig> load_settings_or_report(
    std::string_view component, std::string_view load_action)
{
    auto loaded = load_or_create_from(default_vexmold_home());
    if (!loaded)
        return fail(report_failure(
            AppConfig::defaults(), component, load_action, std::move(loaded).error()));
    return loaded;
}

// The application handle of a command that opens, resolves or restarts something. The host always
// passes it; a call without one is a broken invariant.
inline AppHandle& require_app(CommandContext& ctx)
{
    if (!ctx.has_app())
        panic("command " + std::string(ctx.command()) + " needs the application handle");
    return ctx.app();
}

} // namespace brx::commands
