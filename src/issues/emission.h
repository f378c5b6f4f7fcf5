// Where issue events come from and how they leave: every event is first appended to the local
// store, then handed to the Sentry reporter when remote reporting is active, or else announced on
// standard error as kept local. Failed commands report through report_actionable_command_failure;
// panics through the hook that install_issue_reporting_panic_hook puts in place. None of these
// report an error to their caller: the caller's own work always goes on.
#pragma once

#include "issues/issue_event.h"

#include <map>
#include <string>
#include <string_view>

namespace brx {

struct AppConfig;

// The source name under which failed commands are reported (shown in the drop line only).
inline constexpr std::string_view kCommandFailureSource = "desktop-command";
inline constexpr std::string_view kPanicHookSource = "panic-hook";
inline constexpr std::string_view kPanicEventCode = "unhandled_panic";
inline constexpr std::string_view kPanicEventMessage
    = "An unhandled panic occurred in the desktop shell.";

enum class IssueDelivery {
    // The send runs on a thread of its own; the caller never waits for the network.
    InBackground,
    // The send finishes (or gives up after its 3-second limit) before the call returns: for
    // events raised when the process may be about to end.
    BeforeReturning,
};

void emit_issue_event_with_local_diagnostics(const AppConfig& config, std::string_view source,
    IssueEvent event, IssueDelivery delivery = IssueDelivery::InBackground);

// Records a failed command as an error event of kind crash with the code "<action>_failed", the
// message "Desktop command '<action>' failed." and the error text as detail. `component` and
// `action` replace tags of the same names in `extra_tags`.
void report_actionable_command_failure(const AppConfig& config, std::string_view component,
    std::string_view action, std::string_view error, std::map<std::string, std::string> extra_tags);

// Installs, once per process, the panic hook that records every panic as a fatal event (sent
// before the hook returns) and then runs the default hook, plus the terminate backstop that sends
// uncaught exceptions the same way. Later calls do nothing.
void install_issue_reporting_panic_hook();

} // namespace brx
