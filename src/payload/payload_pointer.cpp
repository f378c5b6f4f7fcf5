#include "payload/payload_pointer.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "payload/path_rules.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brx::payload {

namespace fs = std::filesystem;

namespace {

    using DirId = std::pair<dev_t, ino_t>;

    struct PinRegistry {
        std::mutex mutex;
        std::map<DirId, int> counts;
    };

    PinRegistry& pins()
    {
        static PinRegistry registry;
        return registry;
    }

    std::optional<DirId> dir_id(const fs::path& dir)
    {
        struct stat st { };
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::nullopt;
        return DirId { st.st_dev, st.st_ino };
    }

    // Start-up activation of the shipped payload and the online updater both switch the pointer,
    // each under a lock of its own; this one lock orders every pointer write in the process.
    std::mutex& pointer_write_lock()
    {
        static std::mutex lock;
        return lock;
    }

    struct Candidate {
        std::string name;
        fs::path path;
        std::int64_t mtime = 0;
    };

} // namespace

fs::path active_payload_pointer_path(const fs::path& home)
{
    return home / "runtime" / "active-payload-version";
}

tl::expected<void, PointerWriteError> write_active_payload_pointer(
    const fs::path& home, std::string_view name)
{
    const fs::path pointer = active_payload_pointer_path(home);
    if (!is_payload_name(name))
        return tl::unexpected(PointerWriteError {
            PointerWriteStage::WriteTemporary, "Invalid payload name: " + std::string(name) });
    if (auto created = create_dir_all(pointer.parent_path()); !created)
        return tl::unexpected(
            PointerWriteError { PointerWriteStage::CreateParent, created.error() });
    std::string text(name);
    text += '\n';
    std::lock_guard lock(pointer_write_lock());
    // Each write goes through a temporary file of its own, so two writers never fill one file.
    if (auto written = write_file_atomic_unique_staged(pointer, text); !written) {
        const auto stage = written.error().stage == AtomicWriteStage::Rename
            ? PointerWriteStage::Rename
            : PointerWriteStage::WriteTemporary;
        return tl::unexpected(PointerWriteError { stage, written.error().error });
    }
    // The switch itself survives a power loss only once the directory entry is on disk.
    if (auto synced = sync_directory(pointer.parent_path()); !synced)
        return tl::unexpected(PointerWriteError { PointerWriteStage::Rename, synced.error() });
    return {};
}

Status set_active_payload_version(const fs::path& home, std::string_view version)
{
    auto written = write_active_payload_pointer(home, version);
    if (written)
        return ok();
    if (written.error().stage == PointerWriteStage::Rename)
        return fail("Failed to switch active runtime payload pointer: " + written.error().error);
    return fail(written.error().error);
}

Status prune_old_payloads(const AppConfig& config, std::uint64_t keep)
{
    const fs::path payloads = runtime_payloads_dir(config);
    struct stat st { };
    if (::stat(payloads.c_str(), &st) != 0)
        return ok();
    const std::optional<std::string> active = active_payload_version(config);

    std::error_code ec;
    fs::directory_iterator it(payloads, ec);
    if (ec)
        return fail(error_code_text(ec));
    std::vector<Candidate> candidates;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code type_ec;
        // The listing's own type, links not followed: a link to a directory is not a payload
        // directory.
        if (it->symlink_status(type_ec).type() != fs::file_type::directory)
            continue;
        Candidate c;
        c.path = it->path();
        c.name = path_text(c.path.filename());
        if (!c.name.starts_with(kStagingPrefix)) {
            struct stat cst { };
            if (::lstat(c.path.c_str(), &cst) == 0 && cst.st_mtim.tv_sec > 0)
                c.mtime = cst.st_mtim.tv_sec;
        }
        candidates.push_back(std::move(c));
    }
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });

    std::uint64_t kept = 0;
    for (const auto& c : candidates) {
        if (active && c.name == *active)
            continue;
        // In use by this process (running services, a staging directory being filled): neither
        // removed nor counted, like the active payload.
        if (payload_dir_is_pinned(c.path))
            continue;
        if (c.name.starts_with(kStagingPrefix)) {
            (void)remove_all_no_follow(c.path);
            continue;
        }
        if (kept < keep) {
            ++kept;
            continue;
        }
        (void)remove_all_no_follow(c.path);
    }
    return ok();
}

PayloadDirPin::PayloadDirPin(const fs::path& dir)
    : m_id(dir_id(dir))
{
    if (!m_id)
        return;
    std::lock_guard lock(pins().mutex);
    ++pins().counts[*m_id];
}

PayloadDirPin::~PayloadDirPin()
{
    release();
}

PayloadDirPin::PayloadDirPin(PayloadDirPin&& other) noexcept
    : m_id(std::exchange(other.m_id, std::nullopt))
{
}

PayloadDirPin& PayloadDirPin::operator=(PayloadDirPin&& other) noexcept
{
    if (this != &other) {
        release();
        m_id = std::exchange(other.m_id, std::nullopt);
    }
    return *this;
}

void PayloadDirPin::release()
{
    if (!m_id)
        return;
    std::lock_guard lock(pins().mutex);
    auto found = pins().counts.find(*m_id);
    if (found != pins().counts.end() && --found->second <= 0)
        pins().counts.erase(found);
    m_id.reset();
}

bool payload_dir_is_pinned(const fs::path& dir)
{
    const auto id = dir_id(dir);
    if (!id)
        return false;
    std::lock_guard lock(pins().mutex);
    return pins().counts.contains(*id);
}

} // namespace brx::payload
