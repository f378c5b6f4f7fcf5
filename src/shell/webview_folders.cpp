/*
 * Creates the web view's WebKit context with its cache and data storage in the application's own
 * folders when both are known, and with WebKit's default folders otherwise.
 */
#include "shell/webview_folders.h"

#include "platform/system_info.h"

#include <webkit2/webkit2.h>

namespace brx::shell {

WebKitWebContext* new_web_context_with_app_folders()
{
    const auto cache = platform::webview_cache_dir();
    const auto data = platform::webview_data_dir();
    if (!cache || !data)
        return webkit_web_context_new();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-cache-directory",
        cache->c_str(), "base-data-directory", data->c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

} // namespace brx::shell
