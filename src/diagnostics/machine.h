// The machine and library sections. Machine facts come from the platform seam (operating system,
// processors, memory, and the free space of the file system that holds the data directory). Library
// metrics read the analysis service's SQLite database "db/vex_mold.sqlite3" strictly read-only: the
// file is never created, nothing of the backend's is written or rolled back, and a locked database
// waits at most the busy time-out. Neither section fails: what cannot be read stays 0, empty or null.
#pragma once

#include "diagnostics/report.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace brx::diagnostics {

inline constexpr std::chrono::milliseconds kLibraryBusyTimeout { 5000 };

MachineDiagnostics collect_machine_diagnostics(const std::filesystem::path& data_dir);
LibraryMetrics collect_library_metrics(const std::filesystem::path& data_dir);
// The same with a chosen busy time-out (tests).
LibraryMetrics collect_library_metrics(
    const std::filesystem::path& data_dir, std::chrono::milliseconds busy_timeout);

// Whole seconds from `started_at` to `finished_at` ("YYYY-MM-DD HH:MM:SS" with an optional "T" for
// the blank and an optional fraction); none when either does not parse or the difference is
// negative.
std::optional<std::uint64_t> job_duration_seconds(
    std::string_view started_at, std::string_view finished_at);

} // namespace brx::diagnostics
