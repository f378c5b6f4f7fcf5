// The storage section: the disk usage of the data directory in eight fixed areas plus their total.
// One walk serves the whole section: the top levels that decide which area an entry belongs to are
// listed once, and every subtree below them is measured once and attributed to its area, so no
// file is visited twice. Symbolic links count 0 and are never followed below the measured roots
// (link cycles cannot make the walk endless). Whatever cannot be read counts 0; nothing fails.
#pragma once

#include "config/app_config.h"
#include "diagnostics/report.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace brx::diagnostics {

// The path's own size without following a link: a file its length, a directory the sum of its
// entries, anything else 0; saturating at the largest 64-bit value.
std::uint64_t path_size_bytes(const std::filesystem::path& path);
// The sizes of the entries of `root` (following a link at the root itself) whose full paths are not
// among `excluded`.
std::uint64_t directory_size_bytes_excluding(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& excluded);

StorageDiagnostics collect_storage_diagnostics(const AppConfig& config);

} // namespace brx::diagnostics
