// The storage section: the disk usage of the data directory in eight fixed areas plus their total.
// One walk serves the whole section: the top levels that decide which area an entry belongs to are
// listed once, and every subtree below them is measured once and attributed to its area, so no
// file is visited twice. Symbolic links count 0 and are never followed below the measured roots
// (link cycles cannot make the walk endless). Whatever cannot be read counts 0; nothing fails.
#pragma once

#include "config/app_config.h"
#include "diagnostics/report.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/types.h>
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

// The storage section for the diagnostics screen, which asks for a report every 3 seconds while it
// is shown. The walk costs about 3 microseconds of CPU per file (some 0.6 s for a library of
// 200,000 files), for figures that barely move between two refreshes; so the refreshes in between
// reuse the last walk, and the figures are measured afresh whenever the user can expect them to
// be exact:
// - when asked for a fresh section (the screen opened, the user asked for a refresh);
// - after a clean-up (invalidate());
// - on the first request after a pause (the screen was away: no request within kPollGap);
// - when the walk is older than kMaxAge, so a screen left open still follows growth;
// - when one of the areas' top folders changed (a jam opened, a payload downloaded, the logs or
//   the database folder changed its entries, as a database reset does), which eight stat calls
//   tell;
// - for another data directory.
// Every walk runs outside the lock, so two reports never wait for each other's walk; a walk that
// began before an invalidation is never reused.
class StorageSectionCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kMaxAge = std::chrono::minutes(5);
    static constexpr Clock::duration kPollGap = std::chrono::seconds(10);

    StorageDiagnostics get(const AppConfig& config, bool fresh, Clock::time_point now);
    // The data directory was changed on purpose (a clean-up): the next get walks. Never waits:
    // callable from any task.
    void invalidate() { m_generation.fetch_add(1, std::memory_order_acq_rel); }

private:
    // What eight stat calls know of the areas' top folders: identity, last change, and the link
    // count and size, which move with the entries even within one tick of the file system clock.
    struct RootStamp {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t changed_ns = 0;
        nlink_t links = 0;
        off_t size = 0;
        bool operator==(const RootStamp&) const = default;
    };
    using RootStamps = std::array<RootStamp, 8>;
    static RootStamps stamp_roots(const AppConfig& config);

    struct Snapshot {
        std::filesystem::path home;
        std::uint64_t generation = 0;
        RootStamps roots {};
        Clock::time_point taken {};
        StorageDiagnostics section;
    };

    std::atomic<std::uint64_t> m_generation { 0 };
    std::mutex m_mutex;
    std::optional<Snapshot> m_snapshot;
    std::optional<Clock::time_point> m_last_request;
};

// The one cache of this process, shared by the diagnostics command and the clean-ups.
StorageSectionCache& storage_section_cache();

} // namespace brx::diagnostics
