/*
 * Builds the command tables and the access checks the shell applies to webview calls. The
 * application command list feeds both the permission manifest, with one allow and one deny
 * permission per command, and the access list of the window "main". That access list grants every
 * application command but one, plus the framework keys, through a single local entry for the label
 * "main". AccessList::check looks at denied entries before allowed ones, and entry_matches
 * compares the caller's context and then the webview and window labels through glob_match, which
 * also decides the opener's URL scope.
 */
#include "shell/access.h"

#include <algorithm>
#include <array>

namespace brx::shell {

namespace {

    // Both application_permission_manifest and main_window_access_list iterate this array. A name
    // added here therefore gets its allow and deny permissions and a grant for "main" with no
    // other edit, unless it equals kUngrantedCommand.
    constexpr std::array<std::string_view, 52> kApplicationCommands = {
        // start-up and system
        "get_startup_info",
        "start_services",
        "restart_app",
        "get_web_url",
        "open_in_browser",
        "open_download_page",
        "mark_pending_shell_update",
        "mark_auto_attempted_shell_update",
        "clear_startup_recovery_guards",
        "check_migration",
        "run_migration",
        "get_downloads_folder_path",
        "open_downloads_folder",
        "get_default_export_path",
        // runtime payload
        "check_runtime_payload_updates",
        "probe_online_payload_repair",
        "execute_online_payload_repair",
        // services
        "restart_services",
        "stop_services",
        "get_service_status",
        "get_service_metrics",
        "reset_database",
        // issue reporting
        "get_issue_reporting_consent",
        "set_issue_reporting_consent",
        "has_seen_consent_prompt",
        "mark_consent_prompt_shown",
        "get_issue_reporting_prompt_state",
        "get_issue_reporting_status",
        "get_last_event_id",
        "send_user_feedback",
        // diagnostics
        "get_diagnostics",
        "export_diagnostics_bundle",
        "send_diagnostics_now",
        "cleanup_webview_cache",
        "cleanup_logs",
        "cleanup_analysis_artifacts",
        "open_logs_folder",
        "log_browser_event",
        // audio preview
        "audio_load_tracks",
        "audio_play",
        "audio_pause",
        "audio_seek",
        "audio_set_track_volume",
        "audio_set_output_volume",
        "audio_get_status",
        "audio_recover_output",
        "audio_list_output_devices",
        "audio_get_output_device",
        "audio_set_output_device",
        // Zezuderi Div and Ableton Live
        "is_ableton_running",
        "open_zezuderi_div_amxd",
        "reveal_zezuderi_div_amxd",
    };

    // Declared and handled, but the page has no business re-creating the audio output by itself.
    constexpr std::string_view kUngrantedCommand = "audio_recover_output";

    // These keys are granted verbatim without passing through any manifest, so each entry must be
    // spelled exactly as the key that check() receives.
    constexpr std::array<std::string_view, 106> kFrameworkCommands = {
        // application
        "plugin:app|version",
        "plugin:app|name",
        "plugin:app|framework_version",
        "plugin:app|identifier",
        "plugin:app|bundle_type",
        "plugin:app|supports_multiple_windows",
        "plugin:app|register_listener",
        "plugin:app|remove_listener",
        // events
        "plugin:event|listen",
        "plugin:event|unlisten",
        "plugin:event|emit",
        "plugin:event|emit_to",
        // images
        "plugin:image|new",
        "plugin:image|from_bytes",
        "plugin:image|from_path",
        "plugin:image|rgba",
        "plugin:image|size",
        // menus
        "plugin:menu|new",
        "plugin:menu|create_default",
        "plugin:menu|append",
        "plugin:menu|prepend",
        "plugin:menu|insert",
        "plugin:menu|remove",
        "plugin:menu|remove_at",
        "plugin:menu|items",
        "plugin:menu|get",
        "plugin:menu|popup",
        "plugin:menu|set_as_app_menu",
        "plugin:menu|set_as_window_menu",
        "plugin:menu|set_as_windows_menu_for_nsapp",
        "plugin:menu|set_as_help_menu_for_nsapp",
        "plugin:menu|text",
        "plugin:menu|set_text",
        "plugin:menu|is_enabled",
        "plugin:menu|set_enabled",
        "plugin:menu|set_accelerator",
        "plugin:menu|is_checked",
        "plugin:menu|set_checked",
        "plugin:menu|set_icon",
        // paths
        "plugin:path|resolve_directory",
        "plugin:path|resolve",
        "plugin:path|normalize",
        "plugin:path|join",
        "plugin:path|dirname",
        "plugin:path|extname",
        "plugin:path|basename",
        "plugin:path|is_absolute",
        // resources
        "plugin:resources|close",
        // tray
        "plugin:tray|new",
        "plugin:tray|get_by_id",
        "plugin:tray|remove_by_id",
        "plugin:tray|set_icon",
        "plugin:tray|set_icon_as_template",
        "plugin:tray|set_icon_with_as_template",
        "plugin:tray|set_menu",
        "plugin:tray|set_tooltip",
        "plugin:tray|set_title",
        "plugin:tray|set_visible",
        "plugin:tray|set_temp_dir_path",
        "plugin:tray|set_show_menu_on_left_click",
        // webviews
        "plugin:webview|get_all_webviews",
        "plugin:webview|webview_position",
        "plugin:webview|webview_size",
        "plugin:webview|internal_toggle_devtools",
        // window queries
        "plugin:window|get_all_windows",
        "plugin:window|scale_factor",
        "plugin:window|inner_position",
        "plugin:window|outer_position",
        "plugin:window|inner_size",
        "plugin:window|outer_size",
        "plugin:window|is_fullscreen",
        "plugin:window|is_minimized",
        "plugin:window|is_maximized",
        "plugin:window|is_focused",
        "plugin:window|is_decorated",
        "plugin:window|is_resizable",
        "plugin:window|is_maximizable",
        "plugin:window|is_minimizable",
        "plugin:window|is_closable",
        "plugin:window|is_visible",
        "plugin:window|is_enabled",
        "plugin:window|is_always_on_top",
        "plugin:window|title",
        "plugin:window|theme",
        "plugin:window|current_monitor",
        "plugin:window|primary_monitor",
        "plugin:window|available_monitors",
        "plugin:window|monitor_from_point",
        "plugin:window|cursor_position",
        "plugin:window|activity_name",
        "plugin:window|scene_identifier",
        "plugin:window|internal_toggle_maximize",
        // dialog, opener, updater
        "plugin:dialog|message",
        "plugin:dialog|open",
        "plugin:dialog|save",
        "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir",
        "plugin:updater|check",
        "plugin:updater|download",
        "plugin:updater|install",
        "plugin:updater|download_and_install",
        // window operations the page uses to size its window
        "plugin:window|set_resizable",
        "plugin:window|set_min_size",
        "plugin:window|set_size",
        "plugin:window|center",
        "plugin:window|maximize",
    };

    constexpr std::array<std::string_view, 4> kOpenerScope
        = { "mailto:*", "tel:*", "http://*", "https://*" };

    // A grant matches when its context equals the caller's and any one of its webview or window
    // patterns matches the corresponding label. A grant whose two pattern lists are both empty
    // matches nothing.
    bool entry_matches(const CommandGrant& grant, std::string_view window_label,
        std::string_view webview_label, CallOrigin origin)
    {
        // A remote entry would also need its URL pattern; none exists, and a remote call matches no
        // local entry.
        ExecutionContext context = origin == CallOrigin::AppTopLevel ? ExecutionContext::Local
                                                                     : ExecutionContext::Remote;
        // The context is compared before any pattern, so a call that does not come from the
        // top-level page never reaches the Local grants built by main_window_access_list.
        if (grant.context != context)
            return false;
        for (const auto& pattern : grant.webview_patterns)
            if (glob_match(pattern, webview_label))
                return true;
        for (const auto& pattern : grant.window_patterns)
            if (glob_match(pattern, window_label))
                return true;
        return false;
    }

} // namespace

// These spans view namespace-scope constant arrays, so they stay valid for the whole run and copy
// nothing.
std::span<const std::string_view> application_command_names()
{
    return kApplicationCommands;
}
std::span<const std::string_view> granted_framework_commands()
{
    return kFrameworkCommands;
}
std::span<const std::string_view> opener_url_scope()
{
    return kOpenerScope;
}

// Only underscores change. Every other character, including an existing hyphen, passes through
// unchanged.
std::string command_slug(std::string_view command)
{
    std::string slug(command);
    std::replace(slug.begin(), slug.end(), '_', '-');
    return slug;
}

// Keyed by identifier, the map orders all "allow-" entries before all "deny-" ones. emplace keeps
// the first entry for an identifier, so a repeated command name would still yield a single pair.
std::map<std::string, Permission> application_permission_manifest()
{
    std::map<std::string, Permission> manifest;
    for (auto command : kApplicationCommands) {
        std::string slug = command_slug(command);
        Permission allow { "allow-" + slug, { std::string(command) }, {} };
        Permission deny { "deny-" + slug, {}, { std::string(command) } };
        manifest.emplace(allow.identifier, allow);
        manifest.emplace(deny.identifier, deny);
    }
    return manifest;
}

// A matching denied entry refuses the call even when an allowed entry would also match. A key
// missing from allowed, or one without a matching entry, is refused, so the default is refusal.
AccessDecision AccessList::check(std::string_view key, std::string_view window_label,
    std::string_view webview_label, CallOrigin origin) const
{
    if (auto it = denied.find(std::string(key)); it != denied.end()) {
        for (const auto& grant : it->second)
            if (entry_matches(grant, window_label, webview_label, origin))
                return AccessDecision::Refused;
    }
    auto it = allowed.find(std::string(key));
    if (it == allowed.end())
        return AccessDecision::Refused;
    for (const auto& grant : it->second)
        if (entry_matches(grant, window_label, webview_label, origin))
            return AccessDecision::Allowed;
    return AccessDecision::Refused;
}

AccessList main_window_access_list()
{
    AccessList list;
    // The window pattern "main" has no wildcard, so this grant matches only a window labelled
    // exactly "main" on a local call. Its empty webview list contributes nothing.
    CommandGrant main_grant { ExecutionContext::Local, { "main" }, {} };
    // Application commands are granted only through their allow permission.
    auto manifest = application_permission_manifest();
    for (auto command : kApplicationCommands) {
        if (command == kUngrantedCommand)
            continue;
        // at() would throw if the identifier were missing. The manifest is built from the same
        // array with the same command_slug, so every "allow-" key looked up here exists.
        const auto& permission = manifest.at("allow-" + command_slug(command));
        for (const auto& allowed : permission.allowed_commands)
            list.allowed[allowed].push_back(main_grant);
    }
    // Framework keys get the same single grant, but they are not checked against any permission.
    for (auto key : kFrameworkCommands)
        list.allowed[std::string(key)].push_back(main_grant);
    return list;
}

// Matching is greedy with a single backtrack point: star remembers the latest '*', mark remembers
// where its absorption began, and on a mismatch the star takes one more character and matching
// resumes after it. For pattern "a*c" against "abbc", the 'c' fails at 'b' twice, mark advances to
// 3, 'c' matches, and the result is true. Only the most recent '*' is retried.
bool glob_match(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// The URL is allowed when any scope pattern matches it in full.
bool opener_url_allowed(std::string_view url)
{
    return std::any_of(kOpenerScope.begin(), kOpenerScope.end(),
        [&](std::string_view pattern) { return glob_match(pattern, url); });
}

} // namespace brx::shell
