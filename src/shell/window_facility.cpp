/*
 * Answers the page's window commands against one GTK window. Queries read GTK's logical sizes and
 * positions and multiply them by the widget's scale factor, while setters take logical sizes
 * clamped to what the monitor's work area can hold. GTK applies a resize only in a later layout
 * pass, so request_size stores the asked-for size as object data on the window, and a
 * configure-event handler clears it once the window reports that size. Centring places the window
 * by this pending size, raised to any minimum that apply_min_size stored beside GTK's geometry
 * hint.
 */
#include "shell/window_facility.h"

#include "commands/dispatcher.h"
#include "shell/ipc.h"

#include <algorithm>

namespace brx::shell {

namespace {

    // The {width, height} object the page receives for inner and outer sizes.
    Json size_json(int width, int height)
    {
        Json size = Json::object();
        size["width"] = width;
        size["height"] = height;
        return size;
    }

    // The most logical pixels a side may have when the window's monitor is not known (X11's own
    // bound on a window's size).
    constexpr double kMaxSide = 32767;

    // Logical size within [1, the bound] on each side, for any number (a stored size of 1e10 is
    // not undefined behaviour on the way to an int).
    struct SizeBound {
        // Both sides default to the X11 bound, which is what inner_bound returns when no monitor
        // is found.
        int width = static_cast<int>(kMaxSide);
        int height = static_cast<int>(kMaxSide);
    };

    int clamp_side(double value, int bound)
    {
        // A negative NaN comparison is false, so NaN, 0.4 and -5 all become 1.
        if (!(value >= 1)) // below one and NaN alike
            return 1;
        // Comparing as a double before any conversion means a value such as 1e10 never reaches the
        // int cast.
        if (value >= bound)
            return bound;
        // Rounds half up, so 799.5 becomes 800 and 799.4 becomes 799.
        return std::min(bound, static_cast<int>(value + 0.5));
    }

    // Reads args["value"] as a size. A missing or non-object value fails with the missing-key
    // text, and a value whose sides are not both numbers fails with a type error.
    Result<std::pair<int, int>> logical_size_arg(
        const Json& args, const std::string& cmd, SizeBound bound)
    {
        auto value = args.find("value");
        if (value == args.end() || !value->is_object())
            return fail(commands::missing_key_text(cmd, "value"));
        // This is a copy, so unwrapping "Logical" leaves *value as the page sent it, and the type
        // error below quotes that original.
        Json size = *value;
        // Accept both {width, height} and the tagged form {Logical: {width, height}}.
        if (size.contains("Logical") && size["Logical"].is_object())
            size = size["Logical"];
        auto width = json_field::number(size, "width");
        auto height = json_field::number(size, "height");
        if (!width || !height)
            return fail(commands::invalid_type_text(cmd, "value", "a size", *value));
        // For example, {width: 5000.6, height: 0} with a bound of 1918 x 1013 gives 1918 x 1. Each
        // side is clamped on its own.
        return std::pair<int, int> { clamp_side(*width, bound.width),
            clamp_side(*height, bound.height) };
    }

    // GTK applies a resize later, in its next layout pass. Until the window reports the size it
    // was asked for, that size (within the minimum size) is the one to place the window by.
    constexpr const char* kRequestedSizeKey = "brx-requested-size";
    constexpr const char* kMinSizeKey = "brx-min-size";

    struct Size {
        int width = 0;
        int height = 0;
    };

    // The window owns a heap copy under the key. Storing again, or storing nullopt, which removes
    // the key, runs the delete on the previous copy, and the last copy is freed with the window.
    void store_size(GtkWindow* window, const char* key, std::optional<Size> size)
    {
        g_object_set_data_full(G_OBJECT(window), key, size ? new Size(*size) : nullptr,
            [](gpointer data) { delete static_cast<Size*>(data); });
    }

    // Returns null when nothing is stored under the key. The pointer is valid only until the next
    // store_size on that key.
    const Size* stored_size(GtkWindow* window, const char* key)
    {
        return static_cast<const Size*>(g_object_get_data(G_OBJECT(window), key));
    }

    // The pending size is raised to the stored minimum on each side, because GTK will not make the
    // window smaller than its minimum hint. For example, a request of 300 x 200 with a minimum of
    // 400 x 150 gives 400 x 200.
    std::optional<Size> requested_size(GtkWindow* window)
    {
        const Size* requested = stored_size(window, kRequestedSizeKey);
        if (!requested)
            return std::nullopt;
        Size size = *requested;
        if (const Size* min = stored_size(window, kMinSizeKey)) {
            size.width = std::max(size.width, min->width);
            size.height = std::max(size.height, min->height);
        }
        return size;
    }

    // Returning FALSE lets the configure event go on to GTK's own handling.
    gboolean on_configure_settle_request(GtkWidget* widget, GdkEvent*, gpointer)
    {
        GtkWindow* window = GTK_WINDOW(widget);
        auto requested = requested_size(window);
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        // The comparison uses the size raised to the minimum, since that is what the window
        // actually reaches. Any other size keeps the request pending.
        if (requested && requested->width == width && requested->height == height)
            store_size(window, kRequestedSizeKey, std::nullopt);
        return FALSE;
    }

    void request_size(GtkWindow* window, int width, int height)
    {
        // The flag makes the handler connect only once per window, however many resizes are asked
        // for.
        if (!g_object_get_data(G_OBJECT(window), "brx-size-watch")) {
            g_object_set_data(G_OBJECT(window), "brx-size-watch", GINT_TO_POINTER(1));
            g_signal_connect(
                window, "configure-event", G_CALLBACK(on_configure_settle_request), nullptr);
        }
        // The size is stored before the resize, so a centre that follows at once already sees the
        // new size.
        store_size(window, kRequestedSizeKey, Size { width, height });
        gtk_window_resize(window, width, height);
    }

} // namespace

void apply_min_size(GtkWindow* window, int width, int height)
{
    // The hints are zero-initialised, and only the minimum fields count under GDK_HINT_MIN_SIZE.
    GdkGeometry hints {};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // The minimum is kept so that requested_size can raise pending requests to it.
    store_size(window, kMinSizeKey, Size { width, height });
}

namespace {

    // Uses the monitor of the realized window, else the primary monitor, else the display's first
    // monitor. Returns nullopt when none is found.
    std::optional<GdkRectangle> work_area_of(GtkWidget* window)
    {
        GdkDisplay* display = gtk_widget_get_display(window);
        GdkWindow* gdk = gtk_widget_get_window(window);
        // gtk_widget_get_window is null until the widget is realized, which is why the primary
        // monitor stands in.
        GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                                  : gdk_display_get_primary_monitor(display);
        if (!monitor)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor)
            return std::nullopt;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        return area;
    }

    // The largest inner size that fits the work area of the window's monitor with the window's
    // frame around it: a size stored on a larger screen is applied as much as this one holds.
    SizeBound inner_bound(GtkWidget* window)
    {
        SizeBound bound;
        auto area = work_area_of(window);
        // Without a monitor, each side keeps the kMaxSide bound.
        if (!area)
            return bound;
        int frame_width = 0, frame_height = 0;
        // The frame can only be measured on a realized window; before that, it counts as zero on
        // both sides.
        if (GdkWindow* gdk = gtk_widget_get_window(window)) {
            int width = 0, height = 0;
            gtk_window_get_size(GTK_WINDOW(window), &width, &height);
            GdkRectangle frame { 0, 0, width, height };
            gdk_window_get_frame_extents(gdk, &frame);
            // For example, an inner size of 800 x 600 in a 802 x 637 frame gives a frame of 2 x
            // 37. A 1920 x 1050 work area then bounds the inner size to 1918 x 1013.
            frame_width = std::max(0, frame.width - width);
            frame_height = std::max(0, frame.height - height);
        }
        // The clamp keeps each side at least 1 even when the frame is wider than the area, and at
        // most kMaxSide.
        bound.width = std::clamp(area->width - frame_width, 1, bound.width);
        bound.height = std::clamp(area->height - frame_height, 1, bound.height);
        return bound;
    }

} // namespace

void center_window(GtkWidget* window)
{
    auto area = work_area_of(window);
    if (!area)
        return;
    // When the work area is unknown the window is not moved; the early return above handles that.
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // For example, a 1920 x 1050 area at the origin with a 2000 x 800 size gives x = 0, because
    // the negative half-difference is clamped to 0, and y = 125.
    if (auto requested = requested_size(GTK_WINDOW(window))) {
        width = requested->width;
        height = requested->height;
    }
    // A window larger than the work area (its minimum size may be) keeps its top-left corner,
    // and with it the title bar, inside the area.
    gtk_window_move(GTK_WINDOW(window), area->x + std::max(0, (area->width - width) / 2),
        area->y + std::max(0, (area->height - height) / 2));
}

std::optional<Result<Json>> window_command(
    GtkWidget* window, const std::string& cmd, const Json& args)
{
    // rfind with position 0 only matches at the start, so this is a prefix test. Other commands
    // return nullopt and are left to other handlers.
    if (cmd.rfind("plugin:window|", 0) != 0)
        return std::nullopt;
    GtkWindow* gtk_window = window ? GTK_WINDOW(window) : nullptr;
    // The scale converts GTK's logical pixels to the physical pixels the page reads. For example,
    // 800 x 600 at scale 2 answers 1600 x 1200.
    int scale = window ? gtk_widget_get_scale_factor(window) : 1;
    if (!gtk_window)
        return Result<Json>(fail("window not found"));
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window, &width, &height);
    GdkWindow* gdk = gtk_widget_get_window(window);
    // An unrealized window has an empty state, so is_minimized and is_fullscreen answer false for
    // it.
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (cmd == "plugin:window|inner_size")
        return Result<Json>(size_json(width * scale, height * scale));
    if (cmd == "plugin:window|outer_size") {
        // The frame starts as the inner size, so without a GdkWindow the outer size equals the
        // inner size.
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
    // Both position commands answer the same GTK position, scaled.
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
    // These four queries are answered with a fixed true, and is_always_on_top below with a fixed
    // false, whatever the window's state.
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
        // Anything json_field::boolean does not yield as a boolean fails with the missing-key
        // text.
        auto value = json_field::boolean(args, "value");
        if (!value)
            return Result<Json>(fail(commands::missing_key_text(cmd, "value")));
        gtk_window_set_resizable(gtk_window, *value);
        return Result<Json>(Json(nullptr));
    }
    if (cmd == "plugin:window|set_min_size") {
        auto value = args.find("value");
        // An absent or null value clears the minimum. The hints are reset with an empty mask and
        // the stored minimum is dropped, so pending sizes are no longer raised to it.
        if (value == args.end() || value->is_null()) {
            gtk_window_set_geometry_hints(gtk_window, nullptr, nullptr, GdkWindowHints(0));
            store_size(gtk_window, kMinSizeKey, std::nullopt);
            return Result<Json>(Json(nullptr));
        }
        // The minimum is bounded by the current monitor, so a minimum saved on a larger screen
        // still fits this one.
        auto size = logical_size_arg(args, cmd, inner_bound(window));
        if (!size)
            return Result<Json>(fail(size.error()));
        apply_min_size(gtk_window, size->first, size->second);
        return Result<Json>(Json(nullptr));
    }
    if (cmd == "plugin:window|set_size") {
        auto size = logical_size_arg(args, cmd, inner_bound(window));
        if (!size)
            return Result<Json>(fail(size.error()));
        // The new size is applied in GTK's next layout pass; until then it stays pending for
        // center_window.
        request_size(gtk_window, size->first, size->second);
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
    // Toggles by GTK's current maximised state.
    if (cmd == "plugin:window|internal_toggle_maximize") {
        if (gtk_window_is_maximized(gtk_window))
            gtk_window_unmaximize(gtk_window);
        else
            gtk_window_maximize(gtk_window);
        return Result<Json>(Json(nullptr));
    }
    // A command with the window prefix but an unknown name fails here rather than returning
    // nullopt, so no other handler is asked about it.
    return Result<Json>(fail(not_found_text(cmd)));
}

} // namespace brx::shell
