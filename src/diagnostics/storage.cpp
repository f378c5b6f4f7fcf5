#include "diagnostics/storage.h"

#include "core/fs.h"
#include "core/text.h"
#include "diagnostics/dir_stream.h"
#include "diagnostics/tree_walk.h"
#include "payload/bootability.h"
#include "payload/payload_pointer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace brx::diagnostics {

namespace {

    namespace fs = std::filesystem;

    std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
    {
        return a > std::numeric_limits<std::uint64_t>::max() - b
            ? std::numeric_limits<std::uint64_t>::max()
            : a + b;
    }

    using Counter = std::atomic<std::uint64_t>;

    void add_to(Counter& counter, std::uint64_t bytes)
    {
        std::uint64_t current = counter.load(std::memory_order_relaxed);
        while (!counter.compare_exchange_weak(
            current, saturating_add(current, bytes), std::memory_order_relaxed)) {
        }
    }

    // One walk over any number of subtrees, each counted into the counter of the area it belongs
    // to. The calling thread walks depth-first with descriptors; while other workers are idle, a
    // subdirectory is handed to them (as an open descriptor) instead, so a large tree is measured
    // by a few threads at once. Only a bounded number of handed-over descriptors is open at any
    // time. Links count 0 and are never entered (O_NOFOLLOW at every level).
    class SizeWalk {
    public:
        // Counts the entry `name` of `dir_fd` (AT_FDCWD with a path for a root) into `sink`: a
        // file now, a directory's contents during run(). `type` is the listing's d_type when known.
        void add(int dir_fd, const char* name, unsigned char type, Counter& sink)
        {
            if (type == DT_LNK)
                return;
            if (type != DT_DIR) {
                struct stat st { };
                if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return;
                if (S_ISREG(st.st_mode))
                    add_to(sink, static_cast<std::uint64_t>(st.st_size));
                if (!S_ISDIR(st.st_mode))
                    return;
            }
            int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return;
            std::unique_lock lock(m_mutex);
            if (m_queue.size() < kMaxQueued) {
                m_queue.push_back({ fd, &sink });
                return;
            }
            lock.unlock();
            add_to(sink, walk(fd, sink));
        }

        // Measures everything added; returns when every subtree has been counted.
        void run()
        {
            if (m_queue.empty())
                return;
            const unsigned helpers
                = std::min(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency())) - 1;
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(m_mutex);
                m_workers = helpers + 1;
            }
            for (unsigned i = 0; i < helpers; ++i) {
                try {
                    threads.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                    std::lock_guard lock(m_mutex);
                    m_workers = static_cast<unsigned>(threads.size()) + 1;
                    break; // fewer helpers; the walk still completes
                }
            }
            work();
            for (auto& thread : threads)
                thread.join();
        }

    private:
        struct Task {
            int fd;
            Counter* sink;
        };
        static constexpr unsigned kMaxWorkers = 4;
        static constexpr std::size_t kMaxQueued = 64;

        void work()
        {
            for (;;) {
                Task task {};
                {
                    std::unique_lock lock(m_mutex);
                    ++m_idle;
                    m_wake.wait(lock, [&] { return !m_queue.empty() || m_busy == 0; });
                    --m_idle;
                    if (m_queue.empty()) {
                        m_wake.notify_all();
                        return;
                    }
                    task = m_queue.back();
                    m_queue.pop_back();
                    ++m_busy;
                }
                add_to(*task.sink, walk(task.fd, *task.sink));
                std::lock_guard lock(m_mutex);
                if (--m_busy == 0 && m_queue.empty())
                    m_wake.notify_all();
            }
        }

        // Hands a subdirectory to an idle worker; false when none waits or the queue is full.
        bool share(int fd, Counter& sink)
        {
            std::lock_guard lock(m_mutex);
            if (m_idle == 0 || m_queue.size() >= m_workers)
                return false;
            m_queue.push_back({ fd, &sink });
            m_wake.notify_one();
            return true;
        }

        // Takes the descriptor over; answers the bytes not handed to other workers. The walk
        // is walk_tree's, so a deep tree costs neither stack nor more than a few descriptors; what
        // cannot be listed counts 0.
        std::uint64_t walk(int dir_fd, Counter& sink)
        {
            std::uint64_t total = 0;
            TreeWalkHooks hooks;
            hooks.entry = [&](int parent_fd, const char* name, unsigned char type) -> Result<int> {
                if (type == DT_LNK)
                    return -1;
                if (type != DT_DIR) {
                    struct stat st { };
                    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                        return -1;
                    if (S_ISREG(st.st_mode))
                        total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
                    if (!S_ISDIR(st.st_mode))
                        return -1;
                }
                // O_NOFOLLOW: a directory swapped for a link since the listing is not entered.
                const int fd
                    = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0 || share(fd, sink))
                    return -1;
                return fd;
            };
            (void)walk_tree(dir_fd, hooks);
            return total;
        }

        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::vector<Task> m_queue;
        unsigned m_busy = 0;
        unsigned m_idle = 0;
        unsigned m_workers = 1;
    };

    // Opens a root directory, following a link at the root itself (as the areas are defined).
    int open_root_following(const fs::path& root)
    {
        return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }

    struct AreaText {
        std::string_view key;
        std::string_view label;
        std::string_view detail;
        std::string_view cleanup;
    };

    constexpr std::array<AreaText, 8> kAreas { {
        { "analysis_artifacts", "Total opened jams size",
            "Waveforms, proxies, and per-jam analysis outputs saved under the app artifacts "
            "folder.",
            "This grows as you analyze more jams. Clear analysis data for specific jams to "
            "reclaim it." },
        { "exports", "Exports", "Rendered previews and exported packs created from BRIVANTIX.",
            "These are kept until you delete them manually outside the app." },
        { "other_artifacts", "Other artifacts",
            "Anything else left in the artifacts tree that is not a jam analysis output or "
            "export.",
            "This should normally stay small. If it grows, something is accumulating "
            "unexpectedly." },
        { "runtime_in_use", "Runtime in use",
            "The active Node/Python/models runtime the desktop shell is using right now.",
            "This is expected baseline disk usage and is required for the app to run." },
        { "inactive_payload_cache", "Inactive payload cache",
            "Downloaded or extracted runtime payload versions that are no longer active.",
            "Startup prunes bundled leftovers automatically, and the updater keeps only one "
            "previous downloaded version by default." },
        { "database", "Database",
            "SQLite metadata for your library, tracks, segments, and analysis records.",
            "This persists across restarts and usually grows slowly with your archive." },
        { "logs", "Logs",
            "Desktop, analysis, control-plane, and web log files used for debugging and support.",
            "These can accumulate over time; open the Logs folder if they start getting large." },
        { "other_app_files", "Other app files",
            "Small config, key, temp state, and other files stored in the app data root.",
            "This should normally stay small. Growth here usually means a new file category was "
            "introduced." },
    } };

    // `path` lies inside `base` (or is it), component by component.
    bool path_starts_with(const fs::path& path, const fs::path& base)
    {
        auto p = path.begin();
        for (auto b = base.begin(); b != base.end(); ++b, ++p) {
            if (p == path.end() || *p != *b)
                return false;
        }
        return true;
    }

    // Lists a directory (following a link at the directory itself, as the areas are defined) and
    // hands each entry to `visit(dir_fd, entry)`; nothing when it cannot be listed.
    template <class Visit> void for_each_entry(const fs::path& dir_path, Visit&& visit)
    {
        DirStream dir(open_root_following(dir_path));
        while (dir) {
            dirent* entry = dir.next();
            if (!entry)
                break;
            visit(dir.fd(), *entry);
        }
    }

    struct AreaCounters {
        std::array<Counter, 8> bytes {};
    };

    enum Area : std::size_t {
        kJams,
        kExports,
        kOtherArtifacts,
        kRuntimeInUse,
        kInactivePayloads,
        kDatabase,
        kLogs,
        kOtherAppFiles,
    };

    // runtime and runtime/payloads: every payload directory is measured once and counted in at
    // most one of the two areas.
    void add_runtime_areas(
        SizeWalk& walk, AreaCounters& areas, const AppConfig& config, const fs::path& active)
    {
        const fs::path runtime = runtime_dir(config);
        const fs::path payloads = runtime_payloads_dir(config);
        const bool active_in_payloads = path_starts_with(active, payloads);
        const bool active_is_payload_entry
            = active_in_payloads && active.parent_path() == payloads && active.has_filename();
        const std::optional<std::string> active_version = active_payload_version(config);

        bool payloads_listed = false;
        for_each_entry(runtime, [&](int dir_fd, const dirent& entry) {
            if (std::string_view(entry.d_name) == "payloads") {
                payloads_listed = true;
                return;
            }
            walk.add(dir_fd, entry.d_name, entry.d_type, areas.bytes[kRuntimeInUse]);
        });
        if (!payloads_listed)
            return;
        if (active_in_payloads && !active_is_payload_entry)
            walk.add(AT_FDCWD, active.c_str(), DT_UNKNOWN, areas.bytes[kRuntimeInUse]);

        for_each_entry(payloads, [&](int dir_fd, const dirent& entry) {
            // The entry's own type, never following a link.
            bool is_dir = entry.d_type == DT_DIR;
            if (entry.d_type == DT_UNKNOWN) {
                struct stat st { };
                is_dir = ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                    && S_ISDIR(st.st_mode);
            }
            const std::string name = utf8_lossy(entry.d_name);
            if (active_is_payload_entry && active.filename() == fs::path(entry.d_name)) {
                walk.add(dir_fd, entry.d_name, entry.d_type, areas.bytes[kRuntimeInUse]);
                return;
            }
            if (is_dir && !name.starts_with(payload::kStagingPrefix)
                && !(active_version && name == *active_version))
                walk.add(dir_fd, entry.d_name, entry.d_type, areas.bytes[kInactivePayloads]);
        });
    }

} // namespace

std::uint64_t path_size_bytes(const fs::path& path)
{
    SizeWalk walk;
    Counter total { 0 };
    walk.add(AT_FDCWD, path.c_str(), DT_UNKNOWN, total);
    walk.run();
    return total.load();
}

std::uint64_t directory_size_bytes_excluding(
    const fs::path& root, const std::vector<fs::path>& excluded)
{
    SizeWalk walk;
    Counter total { 0 };
    for_each_entry(root, [&](int dir_fd, const dirent& entry) {
        const fs::path full = root / entry.d_name;
        if (std::find(excluded.begin(), excluded.end(), full) == excluded.end())
            walk.add(dir_fd, entry.d_name, entry.d_type, total);
    });
    walk.run();
    return total.load();
}

StorageDiagnostics collect_storage_diagnostics(const AppConfig& config)
{
    const fs::path home = config.vexmold_home;
    const fs::path artifacts = home / "artifacts";
    const fs::path active = payload::resolve_runtime_dir_for_services(config);

    // One walk: the deciding top levels are listed here, every subtree below them is measured once
    // by the walk, into the counter of its area.
    SizeWalk walk;
    AreaCounters areas;
    // Subdirectories are opened as they are listed, so a listing can close before the walk runs.
    auto list_into = [&](const fs::path& dir_path, auto&& area_of) {
        for_each_entry(dir_path, [&](int dir_fd, const dirent& entry) {
            if (auto area = area_of(std::string_view(entry.d_name)))
                walk.add(dir_fd, entry.d_name, entry.d_type, areas.bytes[*area]);
        });
    };
    // artifacts: a jams or exports that is a link counts 0 and still stays out of the rest.
    list_into(artifacts, [](std::string_view name) -> std::optional<Area> {
        if (name == "jams")
            return kJams;
        if (name == "exports")
            return kExports;
        return kOtherArtifacts;
    });
    // The data directory: runtime and artifacts are measured by their own listings.
    list_into(home, [](std::string_view name) -> std::optional<Area> {
        if (name == "db")
            return kDatabase;
        if (name == "logs")
            return kLogs;
        if (name == "runtime" || name == "artifacts")
            return std::nullopt;
        return kOtherAppFiles;
    });
    if (struct stat st { }; ::stat(runtime_dir(config).c_str(), &st) == 0)
        add_runtime_areas(walk, areas, config, active);
    walk.run();

    const std::array<fs::path, 8> paths { artifacts / "jams", artifacts / "exports", artifacts,
        active, runtime_payloads_dir(config), home / "db", home / "logs", home };
    StorageDiagnostics out;
    for (std::size_t i = 0; i < kAreas.size(); ++i) {
        const std::uint64_t size = areas.bytes[i].load();
        out.items.push_back({ std::string(kAreas[i].key), std::string(kAreas[i].label),
            path_text(paths[i]), size, std::string(kAreas[i].detail),
            std::string(kAreas[i].cleanup) });
        out.total_bytes = saturating_add(out.total_bytes, size);
    }
    return out;
}

StorageSectionCache::RootStamps StorageSectionCache::stamp_roots(const AppConfig& config)
{
    const fs::path home = config.vexmold_home;
    const std::array<fs::path, 8> roots { home, home / "artifacts", home / "artifacts" / "jams",
        home / "artifacts" / "exports", runtime_dir(config), runtime_payloads_dir(config),
        home / "db", home / "logs" };
    RootStamps stamps {};
    for (std::size_t i = 0; i < roots.size(); ++i) {
        struct stat st { };
        if (::stat(roots[i].c_str(), &st) != 0)
            continue;
        stamps[i] = { true, st.st_dev, st.st_ino,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            st.st_nlink, st.st_size };
    }
    return stamps;
}

StorageDiagnostics StorageSectionCache::get(
    const AppConfig& config, bool fresh, Clock::time_point now)
{
    const std::uint64_t generation = m_generation.load(std::memory_order_acquire);
    const RootStamps roots = stamp_roots(config);
    {
        std::lock_guard lock(m_mutex);
        const bool polling = m_last_request && now - *m_last_request < kPollGap;
        m_last_request = now;
        if (!fresh && polling && m_snapshot && m_snapshot->home == config.vexmold_home
            && m_snapshot->generation == generation && m_snapshot->roots == roots
            && now - m_snapshot->taken < kMaxAge)
            return m_snapshot->section;
    }
    StorageDiagnostics section = collect_storage_diagnostics(config);
    std::lock_guard lock(m_mutex);
    // Of two walks at once, the one that began later is kept.
    if (!m_snapshot || m_snapshot->taken <= now)
        m_snapshot = Snapshot { config.vexmold_home, generation, roots, now, section };
    return section;
}

StorageSectionCache& storage_section_cache()
{
    static StorageSectionCache cache;
    return cache;
}

} // namespace brx::diagnostics
