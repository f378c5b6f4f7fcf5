// The reference of the start-up benchmark: the smallest WebKitGTK window that loads a one-line
// page, reporting its first paint exactly as the shell does ("first-paint" on standard output
// after the first frame that follows the load).
#include <cstdio>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_after_paint(GdkFrameClock* clock, gpointer)
{
    std::fputs("first-paint\n", stdout);
    std::fflush(stdout);
    g_signal_handlers_disconnect_by_func(
        clock, reinterpret_cast<gpointer>(on_after_paint), nullptr);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    g_signal_handlers_disconnect_by_func(
        view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view)))
        g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), nullptr);
    gtk_widget_queue_draw(GTK_WIDGET(view));
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>ready</p>", nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
