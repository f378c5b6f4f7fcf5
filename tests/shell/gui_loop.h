// What the web view's window tests share: the GTK loop run until a condition holds, and a click
// at a point of a widget as GTK hands it on, for tests under a real X server (run_with_xvfb.sh).
#pragma once

#include <chrono>
#include <functional>
#include <gtk/gtk.h>
#include <string>

namespace brx::shell::gui_test {

// Runs the GTK loop until `done` holds; 60 s is only a safety bound.
inline bool run_until(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    guint wake = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return done();
}

// The pointer moves to (x, y) of the widget's window, and `button` is pressed and released there.
inline void click_at(GtkWidget* widget, double x, double y, guint button)
{
    GdkWindow* target = gtk_widget_get_window(widget);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    for (GdkEventType type : { GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE }) {
        GdkEvent* event = gdk_event_new(type);
        if (type == GDK_MOTION_NOTIFY) {
            event->motion.window = GDK_WINDOW(g_object_ref(target));
            event->motion.x = x;
            event->motion.y = y;
            event->motion.time = GDK_CURRENT_TIME;
        } else {
            event->button.window = GDK_WINDOW(g_object_ref(target));
            event->button.x = x;
            event->button.y = y;
            event->button.button = button;
            event->button.time = GDK_CURRENT_TIME;
            if (type == GDK_BUTTON_RELEASE)
                event->button.state = button == 3 ? GDK_BUTTON3_MASK : GDK_BUTTON1_MASK;
        }
        gdk_event_set_device(event, gdk_seat_get_pointer(seat));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

// `keyval` with the modifiers in `state` is pressed and released on the widget's window, as the
// keyboard hands it on: to the window's focus.
inline void press_key(GtkWidget* widget, guint keyval, guint state)
{
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n_keys);
    for (GdkEventType type : { GDK_KEY_PRESS, GDK_KEY_RELEASE }) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window
            = GDK_WINDOW(g_object_ref(gtk_widget_get_window(gtk_widget_get_toplevel(widget))));
        event->key.keyval = keyval;
        event->key.state = state;
        event->key.time = GDK_CURRENT_TIME;
        event->key.hardware_keycode = n_keys > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}

inline constexpr const char* kFrameAllow
    = "autoplay; fullscreen; microphone; display-capture; clipboard-read; clipboard-write";

// A script for the page: the page's own steps for the web UI's frame (the address first, then the
// permissions), on a copy of its "web-frame" element with every attribute the page gives it, the
// sandbox among them. The copy, named `id`, lies over the page's top left corner.
inline std::string web_ui_frame_script(
    const std::string& id, const std::string& address, int width, int height)
{
    return "const f = document.getElementById('web-frame').cloneNode(false);"
           "f.id = '"
        + id + "';f.style.cssText = 'position:fixed;left:0;top:0;width:" + std::to_string(width)
        + "px;height:" + std::to_string(height)
        + "px;z-index:2147483647;border:0;background:#fff';"
          "document.body.appendChild(f);"
          "f.src = '"
        + address + "';f.setAttribute('allow', '" + kFrameAllow + "');";
}

} // namespace brx::shell::gui_test
