// The support bundle: a small zip that a user can hand to support, holding the diagnostics report
// ("diagnostics.json") and the tails of the five log files, every text scrubbed of local paths,
// user names and secrets, the whole archive at most 2 MiB. It is built in memory; the
// support-report queue attaches it to a report, and export_bundle writes it for the user.
//
// Memory stays bounded whatever the logs weigh: only the last 100,001 bytes of a log are read.
// "diagnostics.json" stays valid JSON: each string value of the report is scrubbed on its own and
// the result is written in the pretty form.
//
// Failure rule: a missing log is left out and an unreadable one becomes an empty entry; the zip
// writer's messages, the size limit ("Support bundle too large (...)") and, on export, the system's
// text for the folder or the file are the only errors.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "diagnostics/report.h"
#include "issues/support_report_queue.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brx::diagnostics {

inline constexpr std::size_t kMaxSupportBundleBytes = 2097152;
inline constexpr std::size_t kLogTailBytes = 100000;
inline constexpr std::size_t kReportTextChars = 512000;
inline constexpr std::size_t kLogTextChars = 100256;
inline constexpr std::string_view kSupportBundleFileName = "brivanta-diagnostics.zip";
inline constexpr std::string_view kExportFolderPrefix = "brivanta-diagnostics-";
inline constexpr std::array<std::string_view, 5> kSupportBundleLogNames = {
    "analysis-api.log",
    "control-plane.log",
    "web-ui.log",
    "browser-console.log",
    "native-audio.log",
};

// A copy of a JSON value with every string scrubbed (secrets, then the text scrubber, each string
// cut to 512,000 characters); keys, numbers and the shape stay.
Json scrub_report_json(const Json& value);

// What a log contributes before scrubbing: nothing when the file does not exist; the whole text
// when it holds at most 100,000 bytes; else "... (truncated, N bytes total)\n\n" and its last
// 100,000 bytes from the first line that starts within them on (none, when no line does): a line
// cut in two may have lost the name of a secret it holds. Text that is not valid UTF-8, a folder
// or anything unreadable gives the empty text.
std::optional<std::string> read_log_tail(const std::filesystem::path& path);

// The audio log names the files it plays: every path, path list and track list in its lines
// becomes a placeholder.
std::string redact_audio_log_paths(std::string_view text);

// The archive for a report given as its JSON value.
Result<std::string> build_scrubbed_support_bundle_bytes(
    const Json& report, const std::filesystem::path& logs_dir);

// Writes the bundle as "brivanta-diagnostics.zip" in a fresh private folder (mode 0700, created
// anew under the temporary directory as "brivanta-diagnostics-<pid>-XXXXXX", never an existing
// folder or link) through a temporary file and a rename; answers the file's path. A later export
// replaces the earlier one: once the new file is written, this user's earlier export folders are
// removed (real folders under that name only, nothing followed): those of this process, of
// processes that have ended, and of others only once they are a day old, so that exports of two
// running shells never sweep each other's. Exports of one process run one at a time.
Result<std::filesystem::path> export_bundle(
    const Json& report, const std::filesystem::path& logs_dir);

Result<std::string> build_scrubbed_support_bundle_bytes(
    const DiagnosticsReport& report, const std::filesystem::path& logs_dir);
Result<std::filesystem::path> export_bundle(
    const DiagnosticsReport& report, const std::filesystem::path& logs_dir);

// What a manual support report takes from a report: its summary (the version and the status texts
// of the services, the runtime updates and the Beat This backend) and its bundle.
SupportReportSource support_report_source(const DiagnosticsReport& report);

} // namespace brx::diagnostics
