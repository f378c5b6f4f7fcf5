/*
 * Builds the two analysis-backend records for a runtime directory and keeps them in a one-entry
 * cache. probe_mir_diagnostics pairs a plain file check for the Beat This checkpoint with a
 * librosa import probe run by the first venv interpreter found. MirDiagnosticsCache wraps an
 * injectable clock and probe around that call. collect_mir_diagnostics feeds one process-wide
 * cache with the runtime directory resolved from the settings.
 */
#include "diagnostics/mir_diagnostics.h"

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "payload/bootability.h"

#include <array>
#include <system_error>
#include <utility>

namespace brx::diagnostics {

namespace {

    namespace fs = std::filesystem;

    // The probe prints librosa's version to stdout; that text, trimmed, becomes the detail of the
    // Present record.
    constexpr std::string_view kProbeScript = "import librosa; print(librosa.__version__)";

    // Metadata readable, following links (a directory of that name counts too).
    bool exists_following(const fs::path& path)
    {
        // The error_code overload turns a permission or I/O error into "does not exist" instead of
        // throwing, so every such case reads as Missing.
        std::error_code ec;
        return fs::exists(path, ec);
    }

    BackendDiagnostic beat_this_record(const fs::path& runtime_dir)
    {
        const fs::path checkpoint = runtime_dir / "model-cache" / "torch" / "hub" / "checkpoints"
            / "beat_this-final0.ckpt";
        if (exists_following(checkpoint))
            return { "Beat This", "Present", std::string("pytorch"),
                "Selected backend beat_this_pytorch using " + path_text(checkpoint) };
        return { "Beat This", "Missing", std::nullopt,
            std::string("Model file beat_this-final0.ckpt not found in model-cache") };
    }

    std::optional<fs::path> find_interpreter(const fs::path& runtime_dir)
    {
        // Checked in this order and the first that exists wins: the runtime's venv before the
        // workspace's .venv, and "python" before "python3".
        const std::array<fs::path, 4> candidates {
            runtime_dir / "venv" / "bin" / "python",
            runtime_dir / "venv" / "bin" / "python3",
            runtime_dir / "workspace" / ".venv" / "bin" / "python",
            runtime_dir / "workspace" / ".venv" / "bin" / "python3",
        };
        for (const auto& candidate : candidates) {
            if (exists_following(candidate))
                return candidate;
        }
        return std::nullopt;
    }

    BackendDiagnostic librosa_record(
        const fs::path& runtime_dir, std::chrono::milliseconds probe_timeout)
    {
        auto interpreter = find_interpreter(runtime_dir);
        if (!interpreter)
            return { "Librosa", "Missing", std::nullopt,
                std::string("Python venv not found in runtime directory") };
        // The shell's own environment and working directory; stdin is empty. A probe that cannot
        // start, fails, is killed by a signal or runs past its limit (then it is killed) counts as
        // not importable.
        auto probe = run_and_capture({ interpreter->string(), "-c", std::string(kProbeScript) }, {},
            probe_timeout, kLibrosaProbeOutputCap);
        if (!probe || !probe->status.success())
            return { "Librosa", "Missing", std::nullopt,
                std::string("librosa package not importable in the Python venv") };
        // Lossy decoding and trimming drop the newline that print adds, so output "0.10.2\n"
        // becomes the detail "librosa 0.10.2".
        std::string version(trim_whitespace(utf8_lossy(probe->stdout_text)));
        return { "Librosa", "Present", std::string("python"), "librosa " + version };
    }

} // namespace

MirDiagnostics probe_mir_diagnostics(
    const fs::path& runtime_dir, std::chrono::milliseconds probe_timeout)
{
    return { beat_this_record(runtime_dir), librosa_record(runtime_dir, probe_timeout) };
}

// An empty Clock or Probe falls back to the default, so a test can inject one of them and leave
// the other empty.
MirDiagnosticsCache::MirDiagnosticsCache(Clock clock, Probe probe)
    : m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
    , m_probe(probe ? std::move(probe) : Probe([](const fs::path& dir) {
        return probe_mir_diagnostics(dir, kLibrosaProbeTimeout);
    }))
{
}

MirDiagnostics MirDiagnosticsCache::get(const fs::path& runtime_dir)
{
    // The time is read before the lock and before any probe. A probe that runs 10 seconds
    // therefore leaves its entry valid for only about 50 more.
    const auto now = m_clock();
    {
        std::lock_guard lock(m_mutex);
        // There is only one entry, so a different directory misses and its later store replaces
        // the old entry. The comparison is strict, so at exactly expires_at the directory is
        // probed again.
        if (m_entry && m_entry->runtime_dir == runtime_dir && m_entry->expires_at > now)
            return m_entry->records;
    }
    // This runs outside the lock, so two callers that miss at the same time both probe, and the
    // last store wins.
    MirDiagnostics records = m_probe(runtime_dir);
    {
        std::lock_guard lock(m_mutex);
        m_entry = Entry { runtime_dir, records, now + kMirCacheLifetime };
    }
    return records;
}

MirDiagnostics collect_mir_diagnostics(const AppConfig& config)
{
    // A function-local static is initialised once, even with concurrent first calls, and is shared
    // by every caller.
    static MirDiagnosticsCache cache;
    return cache.get(payload::resolve_runtime_dir_for_services(config));
}

} // namespace brx::diagnostics
