// The failure path of the shell's commands, bound to the real settings file and issue reporter:
// settings from `load_or_create_from(default_vexmold_home())`, defaults from AppConfig::defaults(),
// reports through report_actionable_command_failure.
//
//   TRY_ASSIGN(auto path, CommandFailurePath::standard(command_failure_bindings(), "settings",
//                                                      "get_consent_load_config"));
//   ...
//   return fail(path.report("settings", "get_consent", error));
#pragma once

#include "commands/failure_path.h"
#include "config/app_config.h"

namespace brx::commands {

using CommandFailurePath = FailurePath<AppConfig>;

CommandFailurePath::Bindings command_failure_bindings();

} // namespace brx::commands
