// Removal of the download-quarantine mark from freshly unpacked runtime files, so the system lets
// the bundled interpreters run without asking. Linux keeps no such mark: both calls do nothing.
// They are best-effort on every platform: a failure never reaches the caller.
#pragma once

#include <filesystem>

namespace brx::platform {

// Clears the mark of one file (following a final symbolic link).
void remove_quarantine_mark(const std::filesystem::path& path);
// Clears the mark of a directory and everything below it.
void remove_quarantine_mark_recursive(const std::filesystem::path& path);

} // namespace brx::platform
