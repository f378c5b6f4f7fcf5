// Who may call what. Every call from a webview is checked here before any handler runs: the
// application's permission manifest (an allow and a deny permission per command) and the access
// list of the window "main" (which commands, for which window, from which execution context).
// A call is allowed only when the access list holds its key with an entry matching the caller; a
// call that does not come from the app's own top-level page counts as remote and matches nothing.
#pragma once

#include "shell/ipc.h"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brx::shell {

// The 52 commands the shell's command surface declares, in their area order.
std::span<const std::string_view> application_command_names();

// "get_startup_info" -> "get-startup-info".
std::string command_slug(std::string_view command);

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
};

// The application permission manifest: "allow-<slug>" and "deny-<slug>" for every command, keyed
// and ordered by identifier. No permission sets, no default set, no scopes, no platforms.
std::map<std::string, Permission> application_permission_manifest();

enum class ExecutionContext { Local, Remote };

struct CommandGrant {
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
};

enum class AccessDecision { Allowed, Refused };

class AccessList {
public:
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;

    AccessDecision check(std::string_view key, std::string_view window_label,
        std::string_view webview_label, CallOrigin origin) const;
};

// The framework commands the window "main" is granted (106 keys, see ipc.h for their form).
std::span<const std::string_view> granted_framework_commands();

// The access list of the window "main": 51 application commands (every declared one except
// `audio_recover_output`) and the framework commands, one local entry each for the label "main".
AccessList main_window_access_list();

// Glob match with "*" (any run of characters) and "?" (one character), as grant patterns use.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's global scope: URLs the page may hand to the system's default handler.
std::span<const std::string_view> opener_url_scope();
bool opener_url_allowed(std::string_view url);

} // namespace brx::shell
