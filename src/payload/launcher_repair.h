// Points a runtime's Python environment at the interpreter that ships inside the runtime. The
// environment's "pyvenv.cfg" names, in its "home" line, the interpreter directory it was made
// from, which is wrong as soon as the runtime was unpacked somewhere else; and its launcher
// "venv/bin/python" may be a dangling link. The repair rewrites the home line when the runtime's
// own interpreter is present and recreates a missing or dangling launcher (with its "python3" and
// "python3.X" aliases) as relative links. The first failure ends the repair with its text; what was
// done before stays. A missing environment, interpreter or home value is not a failure.
#pragma once

#include "core/result.h"

#include <filesystem>
#include <string_view>

namespace brx::payload {

Status repair_runtime_python_launchers(const std::filesystem::path& runtime_dir);
// Replaces every "home = " line of `text` with one naming `python_home_bin`; writes the file (in
// place, lines joined by line feeds plus a final one) only when a line actually changed.
Status rewrite_pyvenv_home_if_needed(const std::filesystem::path& cfg_path, std::string_view text,
    const std::filesystem::path& python_home_bin);
// Removes a file, a link (not its target) or a whole directory; nothing there is success.
Status remove_path_if_present(const std::filesystem::path& path);

} // namespace brx::payload
