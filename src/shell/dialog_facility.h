// The message dialog facility ("plugin:dialog|message"): a modal GTK message box over the window;
// the call answers null once the user closes it. Main thread only.
#pragma once

#include "commands/dispatcher.h"
#include "core/json.h"

#include <gtk/gtk.h>
#include <string>

namespace brx::shell {

// {message, title?, kind?: "info" | "warning" | "error"}; the title defaults to `default_title`.
void show_message_dialog(GtkWindow* parent, const std::string& default_title, const Json& args,
    const commands::Reply& reply);

} // namespace brx::shell
