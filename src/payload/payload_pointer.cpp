#include "payload/payload_pointer.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "payload/path_rules.h"
#include "platform/process_stat.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <limits>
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

namespace {

    // An owner record holds one short identity line.
    constexpr std::uint64_t kOwnerRecordMaxBytes = 4096;

    fs::path owner_record_path(const fs::path& staging)
    {
        fs::path record = staging;
        record += ".owner";
        return record;
    }

    // The process number of a bundled unpack's staging name, ".staging-<fingerprint>-<pid>" with
    // a hexadecimal fingerprint; none for any other name (an online update's staging folders
    // carry more parts and are never judged here).
    std::optional<pid_t> bundled_staging_pid(std::string_view name)
    {
        if (!name.starts_with(kStagingPrefix))
            return std::nullopt;
        name.remove_prefix(kStagingPrefix.size());
        const auto dash = name.find('-');
        if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()
            || name.size() - dash > 10)
            return std::nullopt;
        if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash),
                [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
            return std::nullopt;
        long value = 0;
        for (const char c : name.substr(dash + 1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value <= 0 || value > std::numeric_limits<pid_t>::max())
            return std::nullopt;
        return static_cast<pid_t>(value);
    }

    bool has_live_owner(const fs::path& staging)
    {
        if (payload_dir_is_pinned(staging))
            return true;
        if (auto text = read_text_file(owner_record_path(staging), kOwnerRecordMaxBytes)) {
            if (auto recorded = platform::process_identity_from_text(*text))
                return platform::read_process_identity(recorded->pid) == recorded;
        }
        const auto pid = bundled_staging_pid(path_text(staging.filename()));
        if (!pid)
            return true; // not a name of ours: left to the prune after an activation
        const auto stat = platform::read_process_stat(*pid);
        return stat && !stat->has_exited();
    }

} // namespace

Status create_owned_staging_dir(const fs::path& staging)
{
    TRY(create_dir_all(staging.parent_path()));
    // A plain write: a torn record reads as no record, and no temporary file can be left behind.
    if (auto self = platform::read_process_identity(::getpid()))
        TRY(write_file(owner_record_path(staging), platform::process_identity_to_text(*self)));
    return create_dir_all(staging);
}

void remove_owned_staging_dir(const fs::path& staging)
{
    (void)remove_all_no_follow(staging);
    forget_staging_owner(staging);
}

void forget_staging_owner(const fs::path& staging)
{
    (void)::unlink(owner_record_path(staging).c_str());
}

void remove_abandoned_staging_dirs(const fs::path& payloads_dir)
{
    std::error_code ec;
    fs::directory_iterator it(payloads_dir, ec);
    std::vector<fs::path> folders;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (!name.starts_with(kStagingPrefix))
            continue;
        // A record whose folder is gone stands for that folder.
        if (name.ends_with(".owner"))
            name.resize(name.size() - std::string_view(".owner").size());
        else if (std::error_code type_ec;
                 it->symlink_status(type_ec).type() != fs::file_type::directory)
            continue;
        folders.push_back(payloads_dir / name);
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const auto& staging : folders) {
        if (!has_live_owner(staging))
            remove_owned_staging_dir(staging);
    }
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
