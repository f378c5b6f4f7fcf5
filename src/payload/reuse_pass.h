// The reuse pass of an update: files of the new version whose bytes the active payload already
// holds are copied from it into the staging directory instead of being downloaded.
//
// Each candidate is read once: the bytes are hashed as they are written into the staging copy (or,
// where the file system shares extents, the copy is cloned and the clone is hashed), so the digest
// that decides the reuse is the digest of exactly the bytes staged. A source rewritten while it is
// read therefore gives a digest that does not match, and the file is downloaded instead. Candidates
// are handled by a small pool of worker threads while the caller goes through the manifest in order
// and waits for each candidate's outcome when it reaches it, so downloads keep manifest order.
//
// Failure rule: a source that cannot be opened or read, is not a regular file, or does not match is
// simply not reused (its staging copy is removed); a staging copy that cannot be written is an
// error of the update, answered when the caller reaches that file.
#pragma once

#include "core/result.h"
#include "payload/manifest.h"
#include "payload/tree_writer.h"

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace brx::payload {

struct ReuseCandidate {
    const PayloadManifestFile* entry = nullptr;
    std::filesystem::path normalized; // the file's place below the source and the staging roots
    TreePath relative; // the same, as components of the staging tree
};

enum class ReuseOutcome {
    Reused,
    NotReused,
};

// Reuses one file: `source_root`/normalized into the staging tree. The staging copy carries the
// source's permission bits, then the entry's `mode_unix` when given.
Result<ReuseOutcome> reuse_file(
    const std::filesystem::path& source_root, PayloadTree& staging, const ReuseCandidate& candidate);

class ReusePass {
public:
    // Starts the workers at once. The candidates must outlive the pass. `workers` 0 picks the
    // machine's cores, capped. Workers whose threads cannot be created are done without; when not
    // one can be, the first wait does the whole pass on the caller's thread.
    ReusePass(std::filesystem::path source_root, std::filesystem::path staging_root,
        std::span<const ReuseCandidate> candidates, unsigned workers = 0);
    // Stops handing out candidates and joins the workers; copies in flight finish first.
    ~ReusePass();
    ReusePass(const ReusePass&) = delete;
    ReusePass& operator=(const ReusePass&) = delete;

    // Blocks until candidate `index` (its position in the constructor's list) is done.
    Result<ReuseOutcome> wait(std::size_t index);

    static unsigned default_workers();

private:
    void run_worker();

    std::filesystem::path m_source_root;
    std::filesystem::path m_staging_root;
    std::span<const ReuseCandidate> m_candidates;
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::size_t m_next = 0;
    bool m_stopping = false;
    std::vector<std::optional<Result<ReuseOutcome>>> m_results;
    std::vector<std::thread> m_workers;
};

} // namespace brx::payload
