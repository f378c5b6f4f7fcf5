// Rules for paths and names that come from outside into the runtime payloads directory: manifest
// file paths, chunk paths, archive entry names and payload directory names. Every such path must
// stay inside the directory it is joined to, so the normalisers refuse absolute paths and ".."
// instead of resolving them, and directory names keep only a small set of safe characters.
//
// A component that holds a control character is refused by every rule: the system cuts a name at
// its first NUL, so "..\0" would act as "..", and the other control characters make names that no
// listing or error shows as they are.
#pragma once

#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace brx::payload {

// What one component of a path from outside names.
enum class PathComponent {
    // "" (from "a//b" or a trailing "/") or ".": nothing.
    Nothing,
    // "..".
    Parent,
    // A name holding a control character (U+0000-U+001F, U+007F).
    ControlCharacter,
    // A name.
    Name,
};
// The one rule for components, shared by the normalisers below, the payload tree writer and the
// archive extractors.
PathComponent classify_path_component(std::string_view component);
// The text of a path for an error, with every control character written as "\u00XX".
std::string path_text_for_error(std::string_view text);

// Drops "." components; refuses absolute paths ("Payload path must be relative"), ".."
// ("Payload path may not contain '..'"), components with control characters ("Payload path may not
// contain control characters: " and the path as `path_text_for_error` shows it) and paths with
// nothing left ("Payload path may not be empty").
Result<std::filesystem::path> normalized_relative_path_from_path(const std::filesystem::path& path);
// The same for a text; the first two errors carry ": " and the text that was passed in.
Result<std::filesystem::path> normalized_relative_path(std::string_view text);

// The directory-name rule: ASCII letters, ASCII digits, "-", "." and "_" stay, every other
// character becomes "_".
std::string sanitize_payload_name(std::string_view text);
// A name that can be joined to the payloads directory and names a child of it: one non-empty
// component without a separator or control character, neither "." nor "..". The pointer file's
// reader accepts every such name, so a name written here always reads back.
bool is_payload_name(std::string_view name);

} // namespace brx::payload
