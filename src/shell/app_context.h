// The application context: the static configuration the window, the scheme and the access check
// run on. Every value is a constant of the build; it is made once at start-up on a thread of its
// own and then belongs to the Application.
#pragma once

#include "core/json.h"
#include "shell/access.h"
#include "shell/assets.h"

#include <span>
#include <string>
#include <vector>

namespace brx::shell {

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "BRIVANTIX";
    int width = 1440;
    int height = 900;
    int min_width = 800;
    int min_height = 600;
    bool centered = true;
    bool zoom_hotkeys = true;
    bool resizable = true;
};

struct PackageInfo {
    std::string name = "Brivantix";
    std::string version = "0.2.23";
    std::string authors = "you";
    std::string description = "BRIVANTIX desktop wrapper (macOS + Windows)";
    std::string crate_name = "brivanta_desktop";
};

// The window's default icon: RGBA pixels, row by row, held in the program's constant data and
// referred to in place (drawn in desktop/brivantix.svg, rendered by scripts/render-icons.sh).
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;
};
WindowIcon default_window_icon();

struct AppContext {
    std::string product_name = "Brivantix";
    std::string version = "0.2.23";
    std::string identifier = "com.brivanta.desktop";
    WindowConfig window;
    std::string configured_csp;
    PackageInfo package;
    WindowIcon window_icon = default_window_icon();
    std::map<std::string, Permission> app_manifest;
    AccessList access;
    std::span<const EmbeddedAsset> assets;
    std::span<const std::string_view> script_hashes;
    // {"endpoints": [feed URL], "pubkey": "<base64 minisign public key>"}
    Json updater_settings;
    // The policy an HTML answer carries.
    std::string served_csp() const { return content_security_policy(script_hashes); }
};

// The context over the page assets compiled into this build.
AppContext app_context();
// The same over another asset table (tests).
AppContext app_context(
    std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes);

// Runs `build` on a thread with an 8 MiB stack and joins it. A thread that cannot be created is a
// panic ("unable to create thread with 8MiB stack: <error>"); a panic inside `build` prints one
// line and ends the process with status 101.
AppContext build_app_context_on_large_stack(AppContext (*build)());

} // namespace brx::shell
