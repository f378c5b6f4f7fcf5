// The update sections of the diagnostics report: the runtime payload updater's state, the shell
// update waiting for a restart, and the combined user-facing verdict. They only read (the
// settings, the updater's state file and origin, one metadata file of the active payload) and
// never fail.
#pragma once

#include "config/app_config.h"
#include "core/semver.h"
#include "diagnostics/report.h"

#include <compare>
#include <string>
#include <string_view>

namespace brx::diagnostics {

RuntimeUpdateDiagnostic collect_runtime_update_diagnostics(const AppConfig& config);
ShellUpdateDiagnostic collect_shell_update_diagnostics(const AppConfig& config);
AppUpdateDiagnostic collect_app_update_diagnostics(bool shell_attempted, bool payload_attempted,
    const RuntimeUpdateDiagnostic& runtime, const ShellUpdateDiagnostic& shell);

// Orders version texts: every semantic version above every text that is not one; semantic
// versions by precedence, then build metadata; then the base texts byte by byte.
struct VersionSortKey {
    bool parsed = false;
    SemVer version;
    std::string base;

    std::strong_ordering operator<=>(const VersionSortKey& other) const;
    bool operator==(const VersionSortKey& other) const
    {
        return (*this <=> other) == std::strong_ordering::equal;
    }
};

// Trims, strips every trailing " (bundled)", trims again, and parses what is left.
VersionSortKey version_sort_key(std::string_view text);

} // namespace brx::diagnostics
