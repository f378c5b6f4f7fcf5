#include "issues/emission.h"

#include "config/app_config.h"
#include "core/panic.h"
#include "issues/event_store.h"
#include "issues/kpi_stats.h"
#include "issues/sentry.h"

#include <mutex>

namespace brx {

namespace {

    // The column of the panic's location, when the panic record carries one.
    template <class Info> std::uint32_t panic_column(const Info& info)
    {
        if constexpr (requires { info.column; })
            return static_cast<std::uint32_t>(info.column);
        else
            return 0;
    }

    IssueEvent panic_event(const AppConfig& config, const PanicInfo& info)
    {
        const std::string thread_text
            = info.thread_name ? "thread '" + *info.thread_name + "'" : "unnamed thread";
        const std::string line = std::to_string(info.line);
        const std::string column = std::to_string(panic_column(info));

        std::map<std::string, std::string> tags {
            { "component", "desktop_shell" },
            { "action", "panic" },
            { "panic_line", line },
            { "panic_column", column },
        };
        if (info.thread_name)
            tags["thread_name"] = *info.thread_name;

        std::string detail = thread_text + " panicked: " + info.message + " at line " + line
            + ", column " + column;
        return IssueEvent(unix_seconds_now(), IssueSeverity::Fatal,
            IssueEventKind::Crash { "desktop_shell", std::string(kPanicEventCode) },
            std::string(kPanicEventMessage), std::move(detail), std::move(tags),
            default_runtime_metadata(config), {}, kpi_stats::snapshot_best_effort(config));
    }

    // Runs on the panicking thread, before the panic unwinds. The event is sent before this
    // returns, since the panic may be about to end the process; the default hook then prints the
    // panic in every case, also when the settings cannot be loaded.
    void record_panic(const PanicInfo& info)
    {
        try {
            auto config = load_or_create_from(default_vexmold_home());
            if (config) {
                emit_issue_event_with_local_diagnostics(*config, kPanicHookSource,
                    panic_event(*config, info), IssueDelivery::BeforeReturning);
            }
        } catch (...) {
            // Recording is best-effort; the panic is still printed below.
        }
        default_panic_hook(info);
    }

} // namespace

void emit_issue_event_with_local_diagnostics(
    const AppConfig& config, std::string_view source, IssueEvent event, IssueDelivery delivery)
{
    // The id is taken in the order events happen, sent or not, and kept with the stored event, so
    // the id shown for the newest stored event is the one its envelope carries, after a restart
    // too.
    append_event_best_effort(config, event, allocate_event_id_hex(event));
    const IssueReportingStatus status = sentry_config_health_now(config);
    if (!status.reporter_active) {
        log_report_drop(source, status, event);
        return;
    }
    auto reporter = build_issue_reporter_from_env();
    if (delivery == IssueDelivery::BeforeReturning)
        reporter->report_before_exit(std::move(event));
    else
        reporter->report(std::move(event));
}

void report_actionable_command_failure(const AppConfig& config, std::string_view component,
    std::string_view action, std::string_view error, std::map<std::string, std::string> extra_tags)
{
    extra_tags["component"] = std::string(component);
    extra_tags["action"] = std::string(action);
    const std::uint64_t now = unix_seconds_now();
    IssueEvent event(now, IssueSeverity::Error,
        IssueEventKind::Crash { std::string(component), std::string(action) + "_failed" },
        "Desktop command '" + std::string(action) + "' failed.", std::string(error),
        std::move(extra_tags), default_runtime_metadata(config), {},
        kpi_stats::snapshot_best_effort(config));
    emit_issue_event_with_local_diagnostics(config, kCommandFailureSource, std::move(event));
}

void install_issue_reporting_panic_hook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        set_panic_hook(record_panic);
        install_terminate_backstop();
    });
}

} // namespace brx
