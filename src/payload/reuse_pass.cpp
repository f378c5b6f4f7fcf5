#include "payload/reuse_pass.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "core/sha256.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brx::payload {

namespace {

constexpr std::size_t kBlockSize = 1 << 20;
constexpr unsigned kMaxWorkers = 8;

// The worker's block buffer: one per thread, allocated once.
char* block_buffer()
{
    thread_local std::unique_ptr<char[]> buffer(new char[kBlockSize]);
    return buffer.get();
}

enum class CopyEnd {
    Copied,
    SourceUnreadable,
};

// Copies `source` into `destination` while hashing what was read; a clone shares the source's
// extents and is hashed from the clone itself.
Result<CopyEnd> copy_and_hash(int source, int destination, Sha256& hash, std::uint64_t& length)
{
    char* buffer = block_buffer();
    if (::ioctl(destination, FICLONE, source) == 0) {
        for (;;) {
            const ssize_t got = ::pread(destination, buffer, kBlockSize, static_cast<off_t>(length));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return fail(last_os_error_text());
            if (got == 0)
                return CopyEnd::Copied;
            hash.update(buffer, static_cast<std::size_t>(got));
            length += static_cast<std::uint64_t>(got);
        }
    }
    for (;;) {
        const ssize_t got = ::read(source, buffer, kBlockSize);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return CopyEnd::SourceUnreadable;
        if (got == 0)
            return CopyEnd::Copied;
        hash.update(buffer, static_cast<std::size_t>(got));
        TRY(write_all_fd(destination, std::string_view(buffer, static_cast<std::size_t>(got))));
        length += static_cast<std::uint64_t>(got);
    }
}

} // namespace

Result<ReuseOutcome> reuse_file(
    const std::filesystem::path& source_root, PayloadTree& staging, const ReuseCandidate& candidate)
{
    const PayloadManifestFile& entry = *candidate.entry;
    // The active payload is our own tree; a link in it is read through as before. A fifo standing
    // where a file was does not block the open and is not reused.
    auto opened = open_regular_file_for_reading(source_root / candidate.normalized);
    if (!opened)
        return ReuseOutcome::NotReused;
    const struct stat& st = opened->status;
    // Equal bytes have equal lengths: a copy of another length cannot match the digest.
    if (static_cast<std::uint64_t>(st.st_size) != entry.size_bytes)
        return ReuseOutcome::NotReused;

    const auto reuse_error = [&](const std::string& error) {
        return fail("Failed to reuse unchanged payload file " + entry.path + ": " + error);
    };
    auto copy = staging.create_file(candidate.relative, InTheWay::Refuse);
    if (!copy)
        return reuse_error(copy.error());
    Sha256 hash;
    std::uint64_t length = 0;
    auto copied = copy_and_hash(opened->fd.get(), copy->get(), hash, length);
    if (!copied || *copied == CopyEnd::SourceUnreadable || length != entry.size_bytes
        || to_hex(hash.finish()) != to_lower_ascii(entry.sha256)) {
        // Not the bytes the manifest names (changed, or rewritten while it was read): the staging
        // copy goes and the file is downloaded. A copy that could not be written fails the update.
        copy->reset();
        (void)staging.remove(candidate.relative);
        if (!copied)
            return reuse_error(copied.error());
        return ReuseOutcome::NotReused;
    }
    const auto destination = [&] { return path_text(staging.full_path(candidate.relative)); };
    if (auto set = set_mode_on_fd(copy->get(), st.st_mode); !set)
        return fail("Failed to set permissions for " + destination() + ": " + set.error());
    if (entry.mode_unix) {
        if (auto set = set_mode_on_fd(copy->get(), static_cast<mode_t>(*entry.mode_unix)); !set)
            return fail("Failed to apply mode on " + destination() + ": " + set.error());
    }
    return ReuseOutcome::Reused;
}

unsigned ReusePass::default_workers()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, kMaxWorkers);
}

ReusePass::ReusePass(std::filesystem::path source_root, std::filesystem::path staging_root,
    std::span<const ReuseCandidate> candidates, unsigned workers)
    : m_source_root(std::move(source_root))
    , m_staging_root(std::move(staging_root))
    , m_candidates(candidates)
    , m_results(m_candidates.size())
{
    if (workers == 0)
        workers = default_workers();
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, m_candidates.size()));
    m_workers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        try {
            m_workers.emplace_back([this] { run_worker(); });
        } catch (const std::system_error&) {
            // The system's limit on threads is reached: fewer workers do the same pass, and with
            // none at all the caller's own thread does it at its first wait.
            break;
        }
    }
}

ReusePass::~ReusePass()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    for (auto& worker : m_workers)
        worker.join();
}

void ReusePass::run_worker()
{
    // A tree of its own: the writer keeps the directory chain of its last call.
    auto staging = PayloadTree::open(m_staging_root);
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping || m_next == m_candidates.size())
                return;
            index = m_next++;
        }
        auto outcome = staging ? reuse_file(m_source_root, *staging, m_candidates[index])
                               : fail("Failed to reuse unchanged payload file " + m_candidates[index].entry->path
                                   + ": " + staging.error());
        {
            std::lock_guard lock(m_mutex);
            m_results[index] = std::move(outcome);
        }
        m_done.notify_all();
    }
}

Result<ReuseOutcome> ReusePass::wait(std::size_t index)
{
    if (m_workers.empty())
        run_worker();
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return m_results[index].has_value(); });
    return *m_results[index];
}

} // namespace brx::payload
