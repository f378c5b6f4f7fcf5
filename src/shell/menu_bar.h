// The GTK menu bar built from the menu data of menu.h, and the standard items' own actions.
//
// Flow: build_menu_bar() makes one menu per submenu, with mnemonics and accelerators in the
// window's accelerator group; each item is named by its identifier (custom items) or its label
// (standard items), so activate_menu_item() finds it as a click would. An activation goes to
// `activated`; a standard item's action is run_standard_item(). Main thread only.
//
// Failure rule: an accelerator GTK cannot parse leaves the item without one; an unknown
// identifier activates nothing.
#pragma once

#include "shell/menu.h"

#include <functional>
#include <gtk/gtk.h>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace brx::shell {

GtkWidget* build_menu_bar(const MenuBar& spec, GtkAccelGroup* accelerators,
    std::function<void(const MenuItem& item)> activated);

// Activates the item with this identifier; false when the bar has none.
bool activate_menu_item(GtkWidget* menu_bar, const std::string& id);

struct StandardItemTarget {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string product_name;
    std::string version;
    std::function<void()> quit;
};

void run_standard_item(StandardItem item, const StandardItemTarget& target);

} // namespace brx::shell
