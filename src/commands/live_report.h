// The diagnostics report with live service statuses, shared by the diagnostics commands
// (get_diagnostics, the bundle export, the manual support report).
//
// Flow: lock the service-manager slot only around ServiceManager::get_status (one pass of health
// checks); release it; build the report from copies on a blocking worker and hand it to the
// command's own last step in the same task, which the handler awaits.
//
// Failure rule: a poisoned slot is reported as ("diagnostics", <state_lock_action>) with the loaded
// settings while the lock is still held, and the call is rejected with the poisoned-lock text. A
// blocking task that panics or is dropped rejects with "Diagnostics task failed: ..." and is not
// reported; the last step's own error text is answered unchanged.
#pragma once

#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "core/json.h"
#include "core/result.h"
#include "diagnostics/report.h"

#include <functional>
#include <string_view>

namespace brx::commands {

using LiveReportStep
    = std::function<Result<Json>(const AppConfig& settings, diagnostics::DiagnosticsReport report)>;

// `storage` chooses where the storage section comes from (a fresh walk when empty).
Result<Json> with_live_diagnostics_report(CommandContext& ctx, const AppConfig& settings,
    std::string_view state_lock_action, LiveReportStep step,
    diagnostics::StorageSection storage = {});

} // namespace brx::commands
