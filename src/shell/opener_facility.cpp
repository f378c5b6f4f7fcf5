#include "shell/opener_facility.h"

#include "commands/dispatcher.h"
#include "shell/access.h"

#include <gio/gio.h>

namespace brx::shell {

Status open_with_default_handler(const std::string& uri)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        return fail("Failed to open " + uri + ": " + text);
    }
    return ok();
}

Status open_path_with_default_handler(const std::filesystem::path& path)
{
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string text = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return open_with_default_handler(text);
}

Status reveal_in_file_manager(const std::filesystem::path& path)
{
    // The file manager's own interface selects the item; a session without one (or without a
    // session bus) gets the item's folder opened instead.
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        GFile* file = g_file_new_for_path(path.c_str());
        char* uri = g_file_get_uri(file);
        const char* uris[] = { uri, nullptr };
        GVariant* result = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
            g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            &error);
        g_free(uri);
        g_object_unref(file);
        g_object_unref(bus);
        if (result) {
            g_variant_unref(result);
            return ok();
        }
    }
    if (error)
        g_error_free(error);
    std::error_code ec;
    std::filesystem::path folder
        = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
    return open_path_with_default_handler(folder);
}

std::optional<Result<Json>> opener_command(const std::string& cmd, const Json& args)
{
    if (cmd == "plugin:opener|open_url") {
        auto url = json_field::string(args, "url");
        if (!url)
            return Result<Json>(fail(commands::missing_key_text(cmd, "url")));
        if (!opener_url_allowed(*url))
            return Result<Json>(fail("Not allowed to open url " + *url));
        if (auto opened = open_with_default_handler(*url); !opened)
            return Result<Json>(fail(opened.error()));
        return Result<Json>(Json(nullptr));
    }
    if (cmd == "plugin:opener|reveal_item_in_dir") {
        auto path = json_field::string(args, "path");
        if (!path)
            return Result<Json>(fail(commands::missing_key_text(cmd, "path")));
        if (auto revealed = reveal_in_file_manager(*path); !revealed)
            return Result<Json>(fail(revealed.error()));
        return Result<Json>(Json(nullptr));
    }
    return std::nullopt;
}

} // namespace brx::shell
