// The feedback, support-report and log commands: user feedback to Sentry, the id of the latest
// local issue event, the exported support bundle, the support report sent (or queued) at once, the
// logs folder in the file manager, and the web UI's console lines in "browser-console.log".
//
// Blocking work (the feedback upload, the report with its bundle and the queue's sends) runs on the
// blocking pool and is awaited, so the command workers stay free for quick commands. The browser
// console log is written by the web UI, which is outside input: line breaks in its level and
// message become blanks (so it cannot forge lines of its own), each part is cut to a fixed length,
// and the file is rotated to "browser-console.log.1" before it would pass its size limit.
#include "commands/blocking.h"
#include "commands/dispatcher.h"
#include "commands/live_report.h"
#include "commands/settings_reports.h"
#include "config/app_config.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/os_error.h"
#include "core/panic.h"
#include "core/task_runtime.h"
#include "core/text.h"
#include "diagnostics/bundle.h"
#include "issues/kpi_stats.h"
#include "issues/sentry.h"
#include "issues/support_report_queue.h"
#include "issues/user_feedback.h"

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace brx::commands {

namespace {

    namespace fs = std::filesystem;

    constexpr std::string_view kBrowserConsoleLogName = "browser-console.log";
    constexpr std::size_t kMaxBrowserLevelChars = 32;
    constexpr std::size_t kMaxBrowserMessageChars = 8192;
    constexpr std::uint64_t kMaxBrowserConsoleLogBytes = 8 * 1024 * 1024;

    fs::path logs_folder(const AppConfig& settings)
    {
        return settings.vexmold_home / "logs";
    }

    // ---- feedback -----------------------------------------------------------------------------

    Result<Json> send_user_feedback(CommandContext& ctx)
    {
        TRY_ASSIGN(Json argument, ctx.object_arg("feedback"));
        auto feedback = UserFeedback::from_json(argument);
        if (!feedback)
            return fail("invalid args `feedback` for command `send_user_feedback`: "
                + feedback.error());
        // Nothing of the feedback path is ever reported: a failure goes back to the user only.
        // The record is loaded for its errors (and made when there is none); consent is then read
        // from the file at each step, once more right before the request.
        TRY_ASSIGN(AppConfig settings, load_or_create_from(default_vexmold_home()));
        TRY_ASSIGN(std::string id,
            run_blocking<std::string>(std::string(ctx.command()) + " task failed: ",
                [home = settings.vexmold_home, feedback = std::move(*feedback)]() mutable {
                    return send_feedback(
                        std::move(feedback), [&home] { return issue_reporting_opt_in_now(home); });
                }));
        Json answer = Json::object();
        answer["message"] = std::string(kFeedbackSentMessage);
        answer["report_id"] = id;
        answer["sent"] = true;
        return answer;
    }

    Result<Json> get_last_event_id(CommandContext&)
    {
        TRY_ASSIGN(AppConfig settings, load_settings_or_report("settings", "get_last_event_load_config"));
        auto id = last_event_id_hex(settings);
        if (!id)
            return Json(nullptr);
        return Json(std::move(*id));
    }

    // ---- diagnostics ------------------------------------------------------------------------------

    Result<Json> export_diagnostics_bundle(CommandContext& ctx)
    {
        TRY_ASSIGN(AppConfig settings, load_settings_or_report("diagnostics", "export_load_config"));
        kpi_stats::record_diagnostics_export(settings);
        // The export's own errors go back to the user without a report.
        return with_live_diagnostics_report(ctx, settings, "export_state_lock",
            [](const AppConfig& copy, diagnostics::DiagnosticsReport report) -> Result<Json> {
                TRY_ASSIGN(fs::path file, diagnostics::export_bundle(report, logs_folder(copy)));
                return Json(path_text(file));
            });
    }

    Result<Json> send_diagnostics_now(CommandContext& ctx)
    {
        TRY_ASSIGN(AppConfig settings, load_settings_or_report("diagnostics", "send_load_config"));
        // The queue's own errors (consent off among them) go back to the user without a report.
        return with_live_diagnostics_report(ctx, settings, "send_state_lock",
            [](const AppConfig& copy, diagnostics::DiagnosticsReport report) -> Result<Json> {
                TRY_ASSIGN(SupportReportResult result,
                    enqueue_and_try_send(copy, diagnostics::support_report_source(report)));
                return result.to_json();
            });
    }

    // ---- logs ---------------------------------------------------------------------------------

    Result<Json> open_logs_folder(CommandContext& ctx)
    {
        TRY_ASSIGN(AppConfig settings, load_settings_or_report("system", "open_logs_load_config"));
        const fs::path folder = logs_folder(settings);
        if (auto made = create_dir_all(folder); !made)
            return fail(report_failure(settings, "system", "open_logs_mkdir", made.error()));
        if (auto opened = require_app(ctx).open_path(folder); !opened)
            return fail(report_failure(settings, "system", "open_logs_opener", opened.error()));
        return Json(nullptr);
    }

    bool is_line_break(char32_t c)
    {
        return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028
            || c == 0x2029;
    }

    // One field of a console line: line breaks become blanks, then the text is cut to `max_chars`.
    std::string console_field(std::string_view text, std::size_t max_chars)
    {
        std::string out;
        out.reserve(std::min(text.size(), max_chars * 4));
        std::size_t pos = 0;
        std::size_t count = 0;
        while (pos < text.size() && count < max_chars) {
            const char32_t c = decode_utf8_at(text, pos);
            append_utf8(out, is_line_break(c) ? U' ' : c);
            ++count;
        }
        return out;
    }

    std::mutex& console_log_lock()
    {
        static std::mutex lock;
        return lock;
    }

    // Appends one entry; every failure loses the entry and nothing else.
    void append_console_entry(const fs::path& folder, const std::string& entry)
    {
        (void)create_dir_all(folder);
        const fs::path file = folder / kBrowserConsoleLogName;
        std::lock_guard guard(console_log_lock());
        auto open_log = [&] {
            return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        };
        int fd = open_log();
        if (fd < 0)
            return;
        struct stat st { };
        if (::fstat(fd, &st) == 0
            && static_cast<std::uint64_t>(st.st_size) + entry.size() > kMaxBrowserConsoleLogBytes
            && st.st_size > 0) {
            ::close(fd);
            const fs::path older = folder / (std::string(kBrowserConsoleLogName) + ".1");
            if (::rename(file.c_str(), older.c_str()) != 0)
                return;
            fd = open_log();
            if (fd < 0)
                return;
        }
        (void)write_all_fd(fd, entry);
        ::close(fd);
    }

    Result<Json> log_browser_event(CommandContext& ctx)
    {
        TRY_ASSIGN(std::string level, ctx.string_arg("level"));
        TRY_ASSIGN(std::string message, ctx.string_arg("message"));
        TRY_ASSIGN(AppConfig settings, load_settings_or_report("system", "log_browser_load_config"));
        const std::string entry = "[" + local_timestamp_millis() + "] ["
            + console_field(level, kMaxBrowserLevelChars) + "] "
            + console_field(message, kMaxBrowserMessageChars) + "\n";
        append_console_entry(logs_folder(settings), entry);
        return Json(nullptr);
    }

} // namespace

void register_support_commands(CommandTable& table)
{
    table.add("send_user_feedback", send_user_feedback);
    table.add("get_last_event_id", get_last_event_id);
    table.add("export_diagnostics_bundle", export_diagnostics_bundle);
    table.add("send_diagnostics_now", send_diagnostics_now);
    table.add("open_logs_folder", open_logs_folder);
    table.add("log_browser_event", log_browser_event);
}

} // namespace brx::commands
