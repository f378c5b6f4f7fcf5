// The window operations the page may call ("plugin:window|..."): queries of size, position, scale
// and state, and the five setters the page is granted (resizable, minimum size, size, centre,
// maximise). Sizes the page sets are logical pixels; sizes and positions it reads are physical.
// Main thread only.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <gtk/gtk.h>
#include <optional>
#include <string>

namespace brx::shell {

// Answers a window command, or nullopt when `cmd` is not one. Without a window every window
// command fails with "window not found".
std::optional<Result<Json>> window_command(
    GtkWidget* window, const std::string& cmd, const Json& args);

void apply_min_size(GtkWindow* window, int width, int height);
// Centres the window on the work area of its monitor, by the size it is being given when a
// "set_size" has not been applied yet.
void center_window(GtkWidget* window);

} // namespace brx::shell
