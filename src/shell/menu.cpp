/*
 * Turns the menu data's accelerator text into the form GTK's accelerator parser reads. Each part
 * before a '+' becomes a modifier tag, and the last part becomes the key name.
 */
#include "shell/menu.h"

#include <cctype>

namespace brx::shell {

std::string gtk_accelerator(const std::string& accelerator)
{
    if (accelerator.empty())
        return {};
    std::string out;
    std::string rest = accelerator;
    // Takes off one modifier on each turn: "CmdOrCtrl+Shift+=" gives "<Control><Shift>" and leaves
    // "=" as the key.
    for (;;) {
        auto plus = rest.find('+');
        // A trailing "+" is the key itself ("CmdOrCtrl++").
        if (plus == std::string::npos || plus == rest.size() - 1)
            break;
        std::string modifier = rest.substr(0, plus);
        rest = rest.substr(plus + 1);
        // Any modifier outside these spellings makes the whole text inexpressible, so the result
        // is empty rather than partial.
        if (modifier == "CmdOrCtrl" || modifier == "Ctrl" || modifier == "Control"
            || modifier == "CommandOrControl")
            out += "<Control>";
        else if (modifier == "Shift")
            out += "<Shift>";
        else if (modifier == "Alt")
            out += "<Alt>";
        else
            return {};
    }
    // Punctuation keys need GTK's key names: "CmdOrCtrl++" ends with rest "+" and gives
    // "<Control>plus".
    static const struct {
        const char* key;
        const char* name;
    } kNames[] = { { "=", "equal" }, { "-", "minus" }, { "+", "plus" }, { "0", "0" } };
    for (const auto& entry : kNames)
        if (rest == entry.key)
            return out + entry.name;
    // A single letter is lowercased, so "CmdOrCtrl+Q" becomes "<Control>q". Longer keys such as
    // "F11" pass through unchanged.
    if (rest.size() == 1 && std::isalnum(static_cast<unsigned char>(rest[0])))
        return out + static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
    return out + rest;
}

} // namespace brx::shell
