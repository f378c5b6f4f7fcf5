#include "diagnostics/storage.h"

#include "core/fs.h"
#include "core/text.h"
#include "payload/bootability.h"
#include "payload/payload_pointer.h"

#include <array>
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

    bool is_dot(const char* name)
    {
        return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    }

    // A directory stream over a descriptor we own.
    class DirStream {
    public:
        explicit DirStream(int fd)
        {
            if (fd >= 0) {
                m_dir = ::fdopendir(fd);
                if (!m_dir)
                    ::close(fd);
            }
        }
        ~DirStream()
        {
            if (m_dir)
                ::closedir(m_dir);
        }
        DirStream(const DirStream&) = delete;
        DirStream& operator=(const DirStream&) = delete;
        explicit operator bool() const { return m_dir != nullptr; }
        int fd() const { return ::dirfd(m_dir); }
        // The next entry other than "." and ".."; null at the end or on a listing error (the rest
        // of an unreadable listing is skipped).
        dirent* next()
        {
            for (;;) {
                dirent* entry = ::readdir(m_dir);
                if (!entry || !is_dot(entry->d_name))
                    return entry;
            }
        }

    private:
        DIR* m_dir = nullptr;
    };

    std::uint64_t directory_contents_size(int dir_fd);

    // The size of the entry `name` of `dir_fd` (AT_FDCWD with a path for a root), never following
    // a link. `type` is the listing's d_type when known, which spares a stat for directories and
    // links.
    std::uint64_t entry_size(int dir_fd, const char* name, unsigned char type = DT_UNKNOWN)
    {
        if (type == DT_LNK)
            return 0;
        if (type != DT_DIR) {
            struct stat st { };
            if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return 0;
            if (S_ISREG(st.st_mode))
                return static_cast<std::uint64_t>(st.st_size);
            if (!S_ISDIR(st.st_mode))
                return 0;
        }
        // O_NOFOLLOW: a directory swapped for a link since the listing is not entered.
        int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return 0;
        return directory_contents_size(fd);
    }

    // Takes the descriptor over.
    std::uint64_t directory_contents_size(int dir_fd)
    {
        DirStream dir(dir_fd);
        if (!dir)
            return 0;
        std::uint64_t total = 0;
        while (dirent* entry = dir.next())
            total = saturating_add(total, entry_size(dir.fd(), entry->d_name, entry->d_type));
        return total;
    }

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

    struct RuntimeSizes {
        std::uint64_t in_use = 0;
        std::uint64_t inactive = 0;
    };

    // One listing of "runtime" and one of "runtime/payloads": every payload directory is measured
    // at most once and counted in at most one of the two areas.
    RuntimeSizes runtime_sizes(const AppConfig& config, const fs::path& active)
    {
        RuntimeSizes sizes;
        const fs::path runtime = runtime_dir(config);
        const fs::path payloads = runtime_payloads_dir(config);
        const bool active_in_payloads = path_starts_with(active, payloads);
        const bool active_is_payload_entry = active_in_payloads
            && active.parent_path() == payloads && active.has_filename();
        const std::optional<std::string> active_version = active_payload_version(config);

        // Payloads first: its entries serve both areas.
        std::uint64_t active_size = 0;
        bool active_measured = false;
        {
            int fd = open_root_following(payloads);
            DirStream dir(fd);
            while (dir) {
                dirent* entry = dir.next();
                if (!entry)
                    break;
                // The entry's own type, never following a link.
                bool is_dir = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st { };
                    is_dir = ::fstatat(dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                        && S_ISDIR(st.st_mode);
                }
                const std::string name = utf8_lossy(entry->d_name);
                const bool counts_inactive = is_dir && !name.starts_with(payload::kStagingPrefix)
                    && !(active_version && name == *active_version);
                const bool is_active_entry
                    = active_is_payload_entry && active.filename() == fs::path(entry->d_name);
                if (!is_active_entry && !counts_inactive)
                    continue;
                const std::uint64_t size = entry_size(dir.fd(), entry->d_name, entry->d_type);
                if (is_active_entry) {
                    active_size = size;
                    active_measured = true;
                }
                if (counts_inactive)
                    sizes.inactive = saturating_add(sizes.inactive, size);
            }
        }
        if (active_in_payloads && !active_measured)
            active_size = entry_size(AT_FDCWD, active.c_str());

        int fd = open_root_following(runtime);
        DirStream dir(fd);
        while (dir) {
            dirent* entry = dir.next();
            if (!entry)
                break;
            if (std::string_view(entry->d_name) == "payloads") {
                if (active_in_payloads)
                    sizes.in_use = saturating_add(sizes.in_use, active_size);
                continue;
            }
            sizes.in_use
                = saturating_add(sizes.in_use, entry_size(dir.fd(), entry->d_name, entry->d_type));
        }
        return sizes;
    }

    // Sizes of the entries of `root` (following a link at the root), split by name: each name of
    // `split` gets its own figure, everything else goes to `rest`.
    template <std::size_t N>
    std::uint64_t split_directory_sizes(const fs::path& root,
        const std::array<std::string_view, N>& split, std::array<std::uint64_t, N>* split_sizes)
    {
        std::uint64_t rest = 0;
        int fd = open_root_following(root);
        DirStream dir(fd);
        while (dir) {
            dirent* entry = dir.next();
            if (!entry)
                break;
            std::string_view name = entry->d_name;
            std::size_t i = 0;
            while (i < N && split[i] != name)
                ++i;
            if (i < N) {
                if (split_sizes)
                    (*split_sizes)[i] = entry_size(dir.fd(), entry->d_name, entry->d_type);
                continue;
            }
            rest = saturating_add(rest, entry_size(dir.fd(), entry->d_name, entry->d_type));
        }
        return rest;
    }

} // namespace

std::uint64_t path_size_bytes(const fs::path& path) { return entry_size(AT_FDCWD, path.c_str()); }

std::uint64_t directory_size_bytes_excluding(
    const fs::path& root, const std::vector<fs::path>& excluded)
{
    int fd = open_root_following(root);
    DirStream dir(fd);
    std::uint64_t total = 0;
    while (dir) {
        dirent* entry = dir.next();
        if (!entry)
            break;
        const fs::path full = root / entry->d_name;
        bool skip = false;
        for (const auto& path : excluded)
            skip = skip || full == path;
        if (!skip)
            total = saturating_add(total, entry_size(dir.fd(), entry->d_name, entry->d_type));
    }
    return total;
}

StorageDiagnostics collect_storage_diagnostics(const AppConfig& config)
{
    const fs::path home = config.vexmold_home;
    const fs::path artifacts = home / "artifacts";
    const fs::path active = payload::resolve_runtime_dir_for_services(config);

    // artifacts: jams and exports are measured as entries of the one listing; a jams or exports
    // that is a link counts 0 there and is still left out of the rest.
    std::array<std::uint64_t, 2> artifact_parts {};
    const std::uint64_t other_artifacts = split_directory_sizes<2>(
        artifacts, { "jams", "exports" }, &artifact_parts);
    const RuntimeSizes runtime = runtime_sizes(config, active);
    // The data directory: db and logs by their own figures, runtime and artifacts measured above.
    std::array<std::uint64_t, 4> home_parts {};
    const std::uint64_t other_app_files = split_directory_sizes<4>(
        home, { "db", "logs", "runtime", "artifacts" }, &home_parts);
    // db and logs are measured without following a link at their own root (a link counts 0), as
    // their path sizes; the listing above already did that. When the data directory cannot be
    // listed, nothing below it can be either.

    const std::array<std::uint64_t, 8> sizes { artifact_parts[0], artifact_parts[1],
        other_artifacts, runtime.in_use, runtime.inactive, home_parts[0], home_parts[1],
        other_app_files };
    const std::array<fs::path, 8> paths { artifacts / "jams", artifacts / "exports", artifacts,
        active, runtime_payloads_dir(config), home / "db", home / "logs", home };

    StorageDiagnostics out;
    for (std::size_t i = 0; i < kAreas.size(); ++i) {
        out.items.push_back({ std::string(kAreas[i].key), std::string(kAreas[i].label),
            path_text(paths[i]), sizes[i], std::string(kAreas[i].detail),
            std::string(kAreas[i].cleanup) });
        out.total_bytes = saturating_add(out.total_bytes, sizes[i]);
    }
    return out;
}

} // namespace brx::diagnostics
