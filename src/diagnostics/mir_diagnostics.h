// The analysis-backend section: whether the Beat This checkpoint lies in the runtime's model cache
// and whether the runtime's Python can import librosa. The librosa probe starts an interpreter, so
// the section is cached for 60 seconds per runtime directory; the cache lock is held only to copy
// records, never while probing.
//
// The probe is bounded: it is killed after `probe_timeout` (10 seconds by default) and its output
// is read with a cap, so a hung or chatty interpreter cannot hold up the diagnostics screen, which
// polls every 3 seconds. A probe that timed out counts as failed.
#pragma once

#include "config/app_config.h"
#include "diagnostics/report.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace brx::diagnostics {

inline constexpr std::chrono::seconds kMirCacheLifetime { 60 };
inline constexpr std::chrono::seconds kLibrosaProbeTimeout { 10 };
inline constexpr std::size_t kLibrosaProbeOutputCap = 4096;

// The two records for one runtime directory, computed afresh (no cache).
MirDiagnostics probe_mir_diagnostics(
    const std::filesystem::path& runtime_dir, std::chrono::milliseconds probe_timeout);

class MirDiagnosticsCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Probe = std::function<MirDiagnostics(const std::filesystem::path& runtime_dir)>;

    // Defaults: the monotonic clock and probe_mir_diagnostics with kLibrosaProbeTimeout.
    MirDiagnosticsCache(Clock clock = {}, Probe probe = {});

    // The cached records when they were computed for `runtime_dir` less than 60 seconds before
    // now; otherwise probes and stores (the expiry counts from before the probe).
    MirDiagnostics get(const std::filesystem::path& runtime_dir);

private:
    struct Entry {
        std::filesystem::path runtime_dir;
        MirDiagnostics records;
        std::chrono::steady_clock::time_point expires_at;
    };
    Clock m_clock;
    Probe m_probe;
    std::mutex m_mutex;
    std::optional<Entry> m_entry;
};

// The process-wide cache, keyed by the runtime directory the services resolve to.
MirDiagnostics collect_mir_diagnostics(const AppConfig& config);

} // namespace brx::diagnostics
