/*
 * Shows a modal message box, and its OK or close resolves the page's call with null. The reply is
 * kept on the heap for as long as the signal connection lives.
 */
#include "shell/dialog_facility.h"

namespace brx::shell {

void show_message_dialog(GtkWindow* parent, const std::string& default_title, const Json& args,
    const commands::Reply& reply)
{
    std::string message = args.value("message", std::string());
    std::string title = args.value("title", default_title);
    std::string kind = args.value("kind", std::string("info"));
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
        : kind == "error"                   ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    // The message goes through "%s", so a '%' in it is shown literally and not read as a format
    // directive.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* held = new commands::Reply(reply);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
            // Any response, including a close from the window manager, resolves with null before
            // the dialog is destroyed.
            static_cast<commands::Reply*>(data)->resolve(Json(nullptr));
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<commands::Reply*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

} // namespace brx::shell
