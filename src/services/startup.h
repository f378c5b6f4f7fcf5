// The start-up sequence behind the page's "start_services": load the settings, count the attempt,
// make the runtime ready, stop what this process or an earlier run still has running, allocate the
// loopback ports, find the workspace, launch the services, hand a health wait to a blocking worker,
// store the manager in the shared slot and start its crash monitor.
//
// Start-ups are serialised: a page reload or a retry waits for the one in progress, then stops the
// manager it left before launching anew. The settings are loaded once at the start, but the
// sequence writes back only its own fields (the first-run mark, the ports) into the record as it
// stands then, so what the user changes meanwhile stays changed. The two failures the user can act
// on (the runtime cannot be prepared, a service cannot be started) become a failed step event, a
// KPI update and an issue event, classified by the stage that failed; every other failure is
// answered as its text alone. Once the exit path has closed the slot, a start-up launches nothing,
// and one that launched its services meanwhile stops them again instead of storing them. So does
// one whose health wait or crash monitor cannot be started (the system's limit on threads reached):
// it answers the reason, and no service is left running that nothing watches and the page counts as
// not started.
#pragma once

#include "config/app_config.h"
#include "core/events.h"
#include "core/result.h"
#include "services/service_manager.h"
#include "services/service_slot.h"
#include "services/service_types.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brx {

struct StartupFailureStep {
    std::string_view step;
    std::string_view label;
    std::string_view message;
    std::string_view code;
};

// Classifies an error text by the phrases of archive and activation failures.
StartupFailureStep startup_failure_step_metadata(std::string_view error_text);
// The class of a failure of a known stage: "prepare_runtime" is runtime preparation whatever its
// text says, "start_all" a service start.
StartupFailureStep startup_failure_step_for_stage(std::string_view stage);
void emit_startup_failure_step(const EventEmitter& emit, const StartupFailureStep& step);
void emit_startup_failure_step(const EventEmitter& emit, std::string_view error_text);

Result<std::filesystem::path> detect_workspace_root(const AppConfig& config);

// What the sequence needs of the application. The shell fills it from the window and the task
// runtime; tests fill it with recorders and their own data directory.
struct StartupHost {
    std::filesystem::path home; // the data directory (default_vexmold_home() in the shell)
    EventEmitter emit;
    // Hands a task to a blocking worker without waiting for it; an error with the reason when no
    // worker can take it (no thread could be started).
    std::function<Status(std::function<void()>)> spawn_blocking;
    std::function<Result<std::filesystem::path>()> resource_dir;
    std::function<void(const std::string&)> log_line; // standard error when empty
    std::chrono::seconds health_limit { 90 };
    std::chrono::milliseconds health_poll_interval { 500 };
    std::chrono::milliseconds crash_monitor_interval { 5000 };
    SupervisorTiming timing;
    // The page's name for this start-up; the health reports of its wait carry it (see
    // health::HealthWaitOptions::run_id). None when the page gave none.
    std::optional<std::string> run_id;

    // The host of the running shell: default data directory, the global task runtime and the
    // platform's resource directory.
    static StartupHost application(EventEmitter emit);
};

Result<std::vector<ServiceInfo>> start_services(
    const StartupHost& host, const std::shared_ptr<ServiceManagerSlot>& slot);

// The background health wait of a start-up. `superseded` answers true once the services it
// watches have been stopped or replaced, which ends this wait quietly; `run_id` goes into each of
// its health reports.
void wait_for_startup_health(const EventEmitter& emit, const AppConfig& config,
    std::chrono::seconds limit, std::chrono::milliseconds poll_interval,
    std::function<bool()> superseded, std::optional<std::string> run_id = std::nullopt);

// "http://" + web host + ":" + web port.
Result<std::string> get_web_url(const std::filesystem::path& home);

struct StartupInfo {
    AppConfig config;
    bool needs_first_run = true;
    bool bundled = false;
    StartupRecoveryInfo startup_recovery;

    Json to_json() const;
};

Result<StartupInfo> get_startup_info(const std::filesystem::path& home,
    const std::function<Result<std::filesystem::path>()>& resource_dir);

} // namespace brx
