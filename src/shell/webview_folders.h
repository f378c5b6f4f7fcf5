// The web context of the window with this application's own WebKit cache and data folders (see
// platform::webview_cache_dir / webview_data_dir). Naming them explicitly keeps the webview's
// storage apart from other WebKitGTK applications, and it is exactly what the "clear webview
// cache" clean-up removes.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace brx::shell {

// A new web context; without a home directory, one with WebKit's default folders.
WebKitWebContext* new_web_context_with_app_folders();

} // namespace brx::shell
