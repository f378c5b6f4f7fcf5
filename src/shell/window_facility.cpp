#include "shell/window_facility.h"

#include "commands/dispatcher.h"
#include "shell/ipc.h"

#include <algorithm>

namespace brx::shell {

namespace {

    Json size_json(int width, int height)
    {
        Json size = Json::object();
        size["width"] = width;
        size["height"] = height;
        return size;
    }

    Result<std::pair<int, int>> logical_size_arg(const Json& args, const std::string& cmd)
    {
        auto value = args.find("value");
        if (value == args.end() || !value->is_object())
            return fail(commands::missing_key_text(cmd, "value"));
        Json size = *value;
        // Accept both {width, height} and the tagged form {Logical: {width, height}}.
        if (size.contains("Logical") && size["Logical"].is_object())
            size = size["Logical"];
        auto width = json_field::number(size, "width");
        auto height = json_field::number(size, "height");
        if (!width || !height)
            return fail(commands::invalid_type_text(cmd, "value", "a size", *value));
        return std::pair<int, int> { static_cast<int>(*width + 0.5),
            static_cast<int>(*height + 0.5) };
    }

} // namespace

void apply_min_size(GtkWindow* window, int width, int height)
{
    GdkGeometry hints {};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void center_window(GtkWidget* window)
{
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* gdk = gtk_widget_get_window(window);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                              : gdk_display_get_primary_monitor(display);
    if (!monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    gtk_window_move(
        GTK_WINDOW(window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

std::optional<Result<Json>> window_command(
    GtkWidget* window, const std::string& cmd, const Json& args)
{
    if (cmd.rfind("plugin:window|", 0) != 0)
        return std::nullopt;
    GtkWindow* gtk_window = window ? GTK_WINDOW(window) : nullptr;
    int scale = window ? gtk_widget_get_scale_factor(window) : 1;
    if (!gtk_window)
        return Result<Json>(fail("window not found"));
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window, &width, &height);
    GdkWindow* gdk = gtk_widget_get_window(window);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (cmd == "plugin:window|inner_size")
        return Result<Json>(size_json(width * scale, height * scale));
    if (cmd == "plugin:window|outer_size") {
        GdkRectangle frame {
            0,
            0,
            width,
            height,
        };
        if (gdk)
            gdk_window_get_frame_extents(gdk, &frame);
        return Result<Json>(size_json(frame.width * scale, frame.height * scale));
    }
    if (cmd == "plugin:window|inner_position" || cmd == "plugin:window|outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(gtk_window, &x, &y);
        Json position = Json::object();
        position["x"] = x * scale;
        position["y"] = y * scale;
        return Result<Json>(position);
    }
    if (cmd == "plugin:window|scale_factor")
        return Result<Json>(Json(static_cast<double>(scale)));
    if (cmd == "plugin:window|is_maximized")
        return Result<Json>(Json(gtk_window_is_maximized(gtk_window) == TRUE));
    if (cmd == "plugin:window|is_minimized")
        return Result<Json>(Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
    if (cmd == "plugin:window|is_fullscreen")
        return Result<Json>(Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
    if (cmd == "plugin:window|is_focused")
        return Result<Json>(Json(gtk_window_is_active(gtk_window) == TRUE));
    if (cmd == "plugin:window|is_decorated")
        return Result<Json>(Json(gtk_window_get_decorated(gtk_window) == TRUE));
    if (cmd == "plugin:window|is_resizable")
        return Result<Json>(Json(gtk_window_get_resizable(gtk_window) == TRUE));
    if (cmd == "plugin:window|is_visible")
        return Result<Json>(Json(gtk_widget_get_visible(window) == TRUE));
    if (cmd == "plugin:window|is_maximizable" || cmd == "plugin:window|is_minimizable"
        || cmd == "plugin:window|is_closable" || cmd == "plugin:window|is_enabled")
        return Result<Json>(Json(true));
    if (cmd == "plugin:window|is_always_on_top")
        return Result<Json>(Json(false));
    if (cmd == "plugin:window|title")
        return Result<Json>(Json(std::string(gtk_window_get_title(gtk_window))));
    if (cmd == "plugin:window|theme")
        return Result<Json>(Json("light"));
    if (cmd == "plugin:window|set_resizable") {
        auto value = json_field::boolean(args, "value");
        if (!value)
            return Result<Json>(fail(commands::missing_key_text(cmd, "value")));
        gtk_window_set_resizable(gtk_window, *value);
        return Result<Json>(Json(nullptr));
    }
    if (cmd == "plugin:window|set_min_size") {
        auto value = args.find("value");
        if (value == args.end() || value->is_null()) {
            gtk_window_set_geometry_hints(gtk_window, nullptr, nullptr, GdkWindowHints(0));
            return Result<Json>(Json(nullptr));
        }
        auto size = logical_size_arg(args, cmd);
        if (!size)
            return Result<Json>(fail(size.error()));
        apply_min_size(gtk_window, size->first, size->second);
        return Result<Json>(Json(nullptr));
    }
    if (cmd == "plugin:window|set_size") {
        auto size = logical_size_arg(args, cmd);
        if (!size)
            return Result<Json>(fail(size.error()));
        gtk_window_resize(gtk_window, std::max(size->first, 1), std::max(size->second, 1));
        return Result<Json>(Json(nullptr));
    }
    if (cmd == "plugin:window|center") {
        center_window(window);
        return Result<Json>(Json(nullptr));
    }
    if (cmd == "plugin:window|maximize") {
        gtk_window_maximize(gtk_window);
        return Result<Json>(Json(nullptr));
    }
    if (cmd == "plugin:window|internal_toggle_maximize") {
        if (gtk_window_is_maximized(gtk_window))
            gtk_window_unmaximize(gtk_window);
        else
            gtk_window_maximize(gtk_window);
        return Result<Json>(Json(nullptr));
    }
    return Result<Json>(fail(not_found_text(cmd)));
}

} // namespace brx::shell
