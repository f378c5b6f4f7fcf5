/*
 * Builds the GTK menu bar from the menu data and runs the standard items' own actions.
 * build_menu_bar() makes one mnemonic top item per submenu and connects each non-separator item to
 * `activated` through a heap-held copy of the item, which GTK frees with the handler. It also
 * registers the items' accelerators in the given group. Each widget is named by its identifier or
 * its standard label, and activate_menu_item() matches that name to fire the item as a click
 * would. run_standard_item() maps a standard item to a window action, a WebKit editing command or
 * the `quit` callback.
 */
#include "shell/menu_bar.h"

#include <webkit2/webkit2.h>

namespace brx::shell {

namespace {

    // The underscore marks the mnemonic letter. For standard items this exact text, underscores
    // included, is also the widget's name that activate_menu_item() compares against.
    const char* standard_label(StandardItem item)
    {
        switch (item) {
        case StandardItem::About:
            return "_About Brivantix";
        case StandardItem::Hide:
            return "_Hide Brivantix";
        case StandardItem::HideOthers:
            return "Hide _Others";
        case StandardItem::ShowAll:
            return "Show _All";
        case StandardItem::Quit:
            return "_Quit Brivantix";
        case StandardItem::Undo:
            return "_Undo";
        case StandardItem::Redo:
            return "_Redo";
        case StandardItem::Cut:
            return "Cu_t";
        case StandardItem::Copy:
            return "_Copy";
        case StandardItem::Paste:
            return "_Paste";
        case StandardItem::SelectAll:
            return "Select _All";
        case StandardItem::Fullscreen:
            return "_Full Screen";
        }
        // Reached only for a value outside the enum.
        return "";
    }

    // These are already in GTK's syntax, so they skip gtk_accelerator(). About, HideOthers and
    // ShowAll get the empty text, and add_accelerator() adds nothing for them.
    const char* standard_accelerator(StandardItem item)
    {
        switch (item) {
        case StandardItem::Quit:
            return "<Control>q";
        case StandardItem::Hide:
            return "<Control>h";
        case StandardItem::Undo:
            return "<Control>z";
        case StandardItem::Redo:
            return "<Control><Shift>z";
        case StandardItem::Cut:
            return "<Control>x";
        case StandardItem::Copy:
            return "<Control>c";
        case StandardItem::Paste:
            return "<Control>v";
        case StandardItem::SelectAll:
            return "<Control>a";
        case StandardItem::Fullscreen:
            return "F11";
        default:
            return "";
        }
    }

    void add_accelerator(GtkWidget* item, GtkAccelGroup* accelerators, const std::string& text)
    {
        if (text.empty())
            return;
        guint key = 0;
        GdkModifierType modifiers = GdkModifierType(0);
        // gtk_accelerator_parse leaves key at zero when it cannot read the text, and then no
        // accelerator is added.
        gtk_accelerator_parse(text.c_str(), &key, &modifiers);
        if (key != 0)
            gtk_widget_add_accelerator(
                item, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
    }

    // Owns copies of both the callback and the item, so the handler stays valid after the caller's
    // MenuBar and function are gone. One is allocated per connected item.
    struct MenuActivation {
        std::function<void(const MenuItem&)> activated;
        MenuItem item;
    };

} // namespace

GtkWidget* build_menu_bar(const MenuBar& spec, GtkAccelGroup* accelerators,
    std::function<void(const MenuItem& item)> activated)
{
    GtkWidget* menu_bar = gtk_menu_bar_new();
    for (const auto& submenu : spec) {
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(submenu.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        // The menu uses the same group the items register their accelerators in.
        gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
        for (const auto& item : submenu.items) {
            GtkWidget* widget = nullptr;
            std::string accelerator;
            // A separator gets no handler, name or accelerator.
            if (item.kind == MenuItem::Kind::Separator) {
                widget = gtk_separator_menu_item_new();
            } else if (item.kind == MenuItem::Kind::Standard) {
                widget = gtk_menu_item_new_with_mnemonic(standard_label(item.standard));
                accelerator = standard_accelerator(item.standard);
            } else {
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                // Custom accelerators are converted. An inexpressible one yields empty text and so
                // no accelerator.
                accelerator = gtk_accelerator(item.accelerator);
            }
            if (item.kind != MenuItem::Kind::Separator) {
                // The captureless lambda converts to a plain function pointer. The destroy-notify
                // deletes the MenuActivation when GTK drops the handler. Standard items are
                // connected too; the item passed carries its kind.
                g_signal_connect_data(widget, "activate",
                    G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                        auto* a = static_cast<MenuActivation*>(data);
                        a->activated(a->item);
                    }),
                    new MenuActivation { activated, item },
                    [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
                    GConnectFlags(0));
                // This name is what activate_menu_item() compares against. If two items share a
                // name, the first in bar order wins.
                gtk_widget_set_name(widget,
                    item.kind == MenuItem::Kind::Custom ? item.id.c_str()
                                                        : standard_label(item.standard));
                add_accelerator(widget, accelerators, accelerator);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        // The submenu and the top item are taken in by their containers, so the returned bar owns
        // every widget built here.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar), top);
    }
    return menu_bar;
}

// Searches one level only: each top item's submenu and its direct children. It stops after the
// first match.
bool activate_menu_item(GtkWidget* menu_bar, const std::string& id)
{
    if (!menu_bar)
        return false;
    bool found = false;
    // The returned list is new and must be freed. Its widgets are not referenced, hence only
    // g_list_free.
    GList* tops = gtk_container_get_children(GTK_CONTAINER(menu_bar));
    for (GList* t = tops; t && !found; t = t->next) {
        GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
        if (!submenu)
            continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
        for (GList* i = items; i; i = i->next) {
            if (id == gtk_widget_get_name(GTK_WIDGET(i->data))) {
                // Emits the same "activate" signal a click does, so the handler connected in
                // build_menu_bar() runs.
                gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
                found = true;
                break;
            }
        }
        g_list_free(items);
    }
    g_list_free(tops);
    return found;
}

void run_standard_item(StandardItem item, const StandardItemTarget& target)
{
    WebKitWebView* view = target.view;
    // With no view, the editing items do nothing.
    auto edit = [view](const char* command) {
        if (view)
            webkit_web_view_execute_editing_command(view, command);
    };
    switch (item) {
    case StandardItem::About: {
        // The dialog is non-modal. Its "response" handler destroys it, so nothing here keeps it.
        GtkWidget* about = gtk_about_dialog_new();
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), target.product_name.c_str());
        gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), target.version.c_str());
        gtk_window_set_transient_for(GTK_WINDOW(about), target.window);
        g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show_all(about);
        break;
    }
    case StandardItem::Hide:
        if (target.window)
            gtk_window_iconify(target.window);
        break;
    // These two have no action here.
    case StandardItem::HideOthers:
    case StandardItem::ShowAll:
        break;
    // Calling an empty std::function throws std::bad_function_call, so `quit` must be set whenever
    // Quit is run.
    case StandardItem::Quit:
        target.quit();
        break;
    case StandardItem::Undo:
        edit(WEBKIT_EDITING_COMMAND_UNDO);
        break;
    case StandardItem::Redo:
        edit(WEBKIT_EDITING_COMMAND_REDO);
        break;
    case StandardItem::Cut:
        edit(WEBKIT_EDITING_COMMAND_CUT);
        break;
    case StandardItem::Copy:
        edit(WEBKIT_EDITING_COMMAND_COPY);
        break;
    case StandardItem::Paste:
        edit(WEBKIT_EDITING_COMMAND_PASTE);
        break;
    case StandardItem::SelectAll:
        edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
    case StandardItem::Fullscreen: {
        if (!target.window)
            break;
        // The GDK window is null until the window is realized. In that case the window counts as
        // not full screen, and full screen is asked for.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(target.window));
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(target.window);
        else
            gtk_window_fullscreen(target.window);
        break;
    }
    }
}

} // namespace brx::shell
