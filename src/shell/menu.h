// The menu bar as data: the application describes its submenus and items, the Application builds
// the GTK menu bar from it and reports activations of the items that carry an identifier. Standard
// items (Quit, Copy, Full Screen, ...) do the platform's standard action and report nothing.
#pragma once

#include <string>
#include <vector>

namespace brx::shell {

enum class StandardItem {
    About,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Fullscreen,
};

struct MenuItem {
    enum class Kind { Custom, Standard, Separator };
    Kind kind = Kind::Custom;
    std::string id;
    std::string label;
    // "CmdOrCtrl+=" style; empty for none.
    std::string accelerator;
    StandardItem standard = StandardItem::About;

    static MenuItem custom(std::string id, std::string label, std::string accelerator = {})
    {
        return { Kind::Custom, std::move(id), std::move(label), std::move(accelerator),
            StandardItem::About };
    }
    static MenuItem predefined(StandardItem item) { return { Kind::Standard, {}, {}, {}, item }; }
    static MenuItem separator() { return { Kind::Separator, {}, {}, {}, StandardItem::About }; }
};

struct Submenu {
    std::string label;
    std::vector<MenuItem> items;
};

using MenuBar = std::vector<Submenu>;

// GTK accelerator text for "CmdOrCtrl+=" ("<Control>equal"); empty when it cannot be expressed.
std::string gtk_accelerator(const std::string& accelerator);

} // namespace brx::shell
