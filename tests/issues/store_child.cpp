// A process that writes the local stores the way the shell does, for the tests of what a full disk
// or a kill leaves behind:
//   append-past-size-limit <home> <bytes>  appends one event with the file size limit set that many
//                                          bytes past the store's size, so the write is cut short
//   save-kpis <home>                       saves the KPI record again and again until killed
//   append-events <home>                   appends events (each one trims) until killed
//   last-event-id <home>                   prints the last event id, as a restarted shell shows it
#include "config/app_config.h"
#include "core/clock.h"
#include "issues/event_store.h"
#include "issues/kpi_stats.h"
#include "issues/sentry.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

brx::IssueEvent event_numbered(const brx::AppConfig& config, std::uint64_t n)
{
    return brx::IssueEvent(n, brx::IssueSeverity::Error,
        brx::IssueEventKind::Crash { "store_child", "write_failed" },
        "Grüße aus dem Kind " + std::to_string(n), std::string(200, 'd'), {},
        brx::default_runtime_metadata(config), {}, {});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: issues_store_child "
                   "append-past-size-limit|save-kpis|append-events|last-event-id <home> [bytes]\n",
            stderr);
        return 2;
    }
    const std::string_view mode = argv[1];
    brx::AppConfig config;
    config.vexmold_home = argv[2];

    if (mode == "append-past-size-limit" && argc > 3) {
        // Past the limit a write is cut short and the next one fails with EFBIG, as on a full disk;
        // the signal that would end the process instead is ignored.
        std::signal(SIGXFSZ, SIG_IGN);
        struct stat st { };
        const off_t size = ::stat(brx::event_store_path(config).c_str(), &st) == 0 ? st.st_size : 0;
        const rlim_t limit = static_cast<rlim_t>(size) + std::stoul(argv[3]);
        const rlimit bound { limit, limit };
        if (::setrlimit(RLIMIT_FSIZE, &bound) != 0)
            return 3;
        brx::append_event_best_effort(config, event_numbered(config, 999));
        return 0;
    }
    if (mode == "save-kpis") {
        for (;;)
            brx::kpi_stats::record_startup_attempt(config);
    }
    if (mode == "append-events") {
        for (std::uint64_t n = 0;; ++n)
            brx::append_event_best_effort(config, event_numbered(config, n));
    }
    if (mode == "last-event-id") {
        const auto id = brx::last_event_id_hex(config);
        std::fputs(id ? id->c_str() : "none", stdout);
        return 0;
    }
    return 2;
}
