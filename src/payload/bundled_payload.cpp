/*
 * Makes the shipped payload archive the running runtime unless an online payload is kept.
 * ensure_payload_uptodate fingerprints the archive and goes straight to activation when the
 * fingerprinted directory already carries both markers. Otherwise it clears abandoned staging
 * directories, unpacks into a freshly created owned staging directory with at most one retry,
 * clears quarantine marks on known executables, and writes the markers. It then renames the
 * staging directory onto the target, and only after that rewrites the active pointer and prunes.
 * One ExtractHeartbeat shared by both attempts drives the repeated step events, and the retry loop
 * reports to standard error in single lines.
 */
#include "payload/bundled_payload.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "core/semver.h"
#include "core/sha256.h"
#include "core/text.h"
#include "payload/archive_extract.h"
#include "payload/bootability.h"
#include "payload/path_rules.h"
#include "payload/payload_pointer.h"
#include "payload/tree_writer.h"
#include "payload/update_config.h"
#include "platform/platform.h"
#include "platform/quarantine.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brx::payload {

namespace fs = std::filesystem;

namespace {

    // Total attempts, the first included; a second one happens only for errors that is_retryable
    // accepts.
    constexpr int kExtractAttempts = 2;

    // The step is dropped when the host set no emit callback.
    void emit_extract_step(const RuntimeHost& host, const char* status)
    {
        Json payload = Json::object();
        payload["status"] = status;
        payload["step"] = "extracting-payload";
        if (host.emit)
            host.emit(kStartupStepEvent, payload);
    }

    // Repeats the "active" step event while the unpacking makes progress, never more often than
    // the host's interval. Both attempts share one, so a retry does not restart the count.
    class ExtractHeartbeat {
    public:
        explicit ExtractHeartbeat(const RuntimeHost& host)
            : m_host(host)
            , m_last(host.steady_now())
        {
        }

        // Example: with a 5 second interval, progress at 1 s and 4 s after the last event emits
        // nothing, while progress at 6 s emits and restarts the clock. The first emit can come no
        // sooner than one interval after construction.
        void progressed()
        {
            const auto now = m_host.steady_now();
            if (now - m_last < m_host.extract_heartbeat_interval)
                return;
            m_last = now;
            emit_extract_step(m_host, "active");
        }

    private:
        const RuntimeHost& m_host;
        std::chrono::steady_clock::time_point m_last;
    };

    // One line in one write, so lines of concurrent threads do not interleave.
    void log_line(const std::string& line)
    {
        const std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    // Case-insensitive match on the texts extract_attempt builds. Only Unpack failures get the
    // "Failed to extract: " prefix, and Open failures read "Failed to open payload". Reader and
    // Refused texts pass unprefixed, so they are retried only if their own text contains one of
    // the two phrases.
    bool is_retryable(std::string_view error)
    {
        const std::string lower = to_lower_ascii(error);
        return lower.find("failed to extract") != std::string::npos
            || lower.find("failed to unpack") != std::string::npos;
    }

    Status extract_attempt(const fs::path& archive, const fs::path& staging,
        const RuntimeHost& host, ExtractHeartbeat& heartbeat)
    {
        ExtractOptions options;
        // Both callbacks capture host and heartbeat by reference; both outlive the call to
        // extract_tar_gz.
        options.on_entry = [&](std::uint64_t entries) {
            if (host.on_entry_extracted)
                host.on_entry_extracted(entries);
            heartbeat.progressed();
        };
        options.on_data_block = [&] { heartbeat.progressed(); };
        auto extracted = extract_tar_gz(archive, staging, options);
        if (extracted)
            return ok();
        // The failure kind picks the message prefix, which in turn decides retryability in
        // extract_with_retry.
        switch (extracted.error().kind) {
        case ExtractFailure::Open:
            return fail("Failed to open payload: " + extracted.error().error);
        case ExtractFailure::Reader:
        case ExtractFailure::Refused:
            return fail(extracted.error().error);
        case ExtractFailure::Unpack:
            break;
        }
        return fail("Failed to extract: " + extracted.error().error);
    }

    // Two attempts when the unpacking itself failed (a disk hiccup, a file briefly in use); a
    // reader failure on a damaged archive would only fail again.
    Status extract_with_retry(const fs::path& archive, const fs::path& staging,
        const RuntimeHost& host, ExtractHeartbeat& heartbeat)
    {
        std::string last_error;
        for (int attempt = 1; attempt <= kExtractAttempts; ++attempt) {
            // Before a second attempt, whatever the first one left is removed without following
            // links and the directory is created again, so the retry starts from an empty tree. If
            // recreating fails, the partial directory is removed before returning.
            if (attempt > 1) {
                log_line("[bootstrap] extract_payload retry attempt=" + std::to_string(attempt)
                    + " runtime_dir=" + path_text(staging));
                if (path_exists_no_follow(staging))
                    (void)remove_all_no_follow(staging);
                if (auto created = create_dir_all(staging); !created) {
                    (void)remove_all_no_follow(staging);
                    return fail("Failed to recreate runtime dir for retry: " + created.error());
                }
            }
            auto result = extract_attempt(archive, staging, host, heartbeat);
            if (result)
                return ok();
            last_error = result.error();
            const bool retryable = is_retryable(last_error);
            log_line("[bootstrap] extract_payload_failed attempt=" + std::to_string(attempt)
                + " runtime_dir=" + path_text(staging)
                + " retryable=" + (retryable ? "true" : "false") + " error=" + last_error);
            // A non-retryable error ends the loop at once; the last error is returned in either
            // case.
            if (!retryable)
                break;
        }
        return fail(last_error);
    }

    void remove_quarantine_marks(const fs::path& staging)
    {
        static constexpr std::array<std::string_view, 6> kExecutables = {
            "node",
            "npm",
            "ffmpeg",
            "venv/bin/python",
            "venv/bin/python3",
            "venv/bin/python3.12",
        };
        // Only paths that exist are touched; the listed executables are cleared one by one, and
        // the python-home tree recursively.
        for (const std::string_view name : kExecutables) {
            const fs::path path = staging / name;
            if (path_exists(path))
                platform::remove_quarantine_mark(path);
        }
        const fs::path python_home = staging / "python-home";
        if (path_exists(python_home))
            platform::remove_quarantine_mark_recursive(python_home);
    }

    // Writes the two marker files through the payload tree writer, after every unpacked byte is
    // on disk: a power loss then leaves either an incomplete tree (unpacked again at the next
    // start) or a complete one, never a "complete" tree of empty files.
    Status mark_staging_complete(const fs::path& staging, const std::string& fingerprint)
    {
        auto tree = PayloadTree::open(staging);
        if (!tree)
            return fail("Failed to write payload fingerprint: " + tree.error());
        if (auto flushed = tree->sync_file_system(); !flushed)
            return fail("Failed to write payload fingerprint: " + flushed.error());
        // The fingerprint goes in before the ready marker; ensure_payload_uptodate treats a target
        // as complete only when both exist.
        if (auto written = tree->write_file_atomic({ std::string(kFingerprintName) }, fingerprint + "\n"); !written)
            return fail("Failed to write payload fingerprint: " + written.error());
        if (auto written = tree->write_file_atomic({ std::string(kReadyMarkerName) }, "1"); !written)
            return fail("Failed to write bundled payload ready marker: " + written.error());
        return ok();
    }

    // Seconds first, then nanoseconds.
    bool is_later(const struct timespec& a, const struct timespec& b)
    {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    }

} // namespace

// Reads until read returns 0 and retries reads interrupted by a signal; on any other read error
// the descriptor is closed before returning. An empty archive still yields a digest, that of zero
// bytes.
Result<std::string> bundled_payload_fingerprint(const fs::path& archive)
{
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("Failed to open payload: " + last_os_error_text());
    Sha256 digest;
    std::array<char, 8192> buffer {};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const std::string error = last_os_error_text();
            ::close(fd);
            return fail("Failed to read payload: " + error);
        }
        if (n == 0)
            break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return to_hex(digest.finish());
}

std::string bundled_payload_name(std::string_view fingerprint)
{
    return kBundledPayloadPrefix + sanitize_payload_name(fingerprint);
}

fs::path bundled_staging_dir(const AppConfig& config, std::string_view fingerprint)
{
    // The process id keeps two processes unpacking the same archive from sharing a staging
    // directory; process 4242, for example, appends "-4242" after the sanitized fingerprint.
    return runtime_payloads_dir(config)
        / (std::string(kStagingPrefix) + sanitize_payload_name(fingerprint) + "-"
            + std::to_string(::getpid()));
}

// Checks run in order. No update config, no active version, or an active bundled payload each let
// the shipped archive win. An active version or shell version that does not parse as semver keeps
// the active payload if its directory boots. Otherwise a lower active version loses, and a higher
// one stays if bootable.
bool keep_active_payload(const AppConfig& config, const fs::path& archive)
{
    if (!resolve_runtime_update_config())
        return false;
    const auto version = active_payload_version(config);
    if (!version)
        return false;
    if (version->starts_with(kBundledPayloadPrefix))
        return false;
    const fs::path dir = runtime_payloads_dir(config) / *version;
    auto active = parse_semver(*version);
    if (!active)
        return runtime_dir_is_bootable(dir);
    auto shell = parse_semver(platform::kShellVersion);
    if (!shell)
        return runtime_dir_is_bootable(dir);
    const auto order = compare_total(*active, *shell);
    if (order < 0)
        return false;
    if (order > 0)
        return runtime_dir_is_bootable(dir);
    // Same version as the shell: the newer of the two trees wins, so an archive shipped after the
    // online payload of the same version replaces it.
    struct stat dir_st { };
    struct stat archive_st { };
    // If either timestamp is unavailable, bootability alone decides.
    if (::stat(dir.c_str(), &dir_st) != 0 || ::stat(archive.c_str(), &archive_st) != 0)
        return runtime_dir_is_bootable(dir);
    // Example: archive modified at 100 s + 5 ns and directory at 100 s + 3 ns makes the archive
    // later, so the shipped payload takes over; equal times keep the active one when it boots.
    if (is_later(archive_st.st_mtim, dir_st.st_mtim))
        return false;
    return runtime_dir_is_bootable(dir);
}

Status activate_bundled_payload_if_needed(
    const AppConfig& config, std::string_view name, bool keep_active)
{
    // With keep_active nothing is written, so the current pointer stays and nothing is pruned.
    if (keep_active)
        return ok();
    auto written = write_active_payload_pointer(config.vexmold_home, name);
    if (!written) {
        switch (written.error().stage) {
        case PointerWriteStage::CreateParent:
            return fail("Failed to create runtime dir: " + written.error().error);
        case PointerWriteStage::WriteTemporary:
            return fail("Failed to write bundled payload pointer: " + written.error().error);
        case PointerWriteStage::Rename:
            return fail("Failed to activate bundled payload: " + written.error().error);
        }
    }
    // The pointer must be written before pruning runs, so the newly named payload is the active
    // one when the others are pruned.
    return prune_old_payloads(config, 0);
}

Status ensure_payload_uptodate(const RuntimeHost& host, const AppConfig& config)
{
    if (!host.resource_dir)
        return fail("No resource dir: the application has no resource directory");
    auto resources = host.resource_dir();
    if (!resources)
        return fail("No resource dir: " + resources.error());
    const fs::path archive = *resources / kBundledPayloadFileName;
    // A missing archive is not an error: the application then ships no payload to activate.
    if (!path_exists(archive))
        return ok();

    TRY_ASSIGN(const std::string fingerprint, bundled_payload_fingerprint(archive));
    const std::string name = bundled_payload_name(fingerprint);
    const fs::path target = runtime_payloads_dir(config) / name;
    const fs::path staging = bundled_staging_dir(config, fingerprint);
    // Decided before any unpacking, from the archive's timestamp and the active payload as they
    // stand at this moment.
    const bool keep_active = keep_active_payload(config, archive);

    // Both markers present means an earlier run finished this fingerprint, so no unpacking is
    // needed and only the pointer may change.
    if (path_exists(target / kFingerprintName) && path_exists(target / kReadyMarkerName))
        return activate_bundled_payload_if_needed(config, name, keep_active);

    emit_extract_step(host, "active");
    ExtractHeartbeat heartbeat(host);

    // Leftovers of unpacks that a killed shell abandoned (this one's own name included) would
    // otherwise take the room this unpack needs, at every start.
    remove_abandoned_staging_dirs(runtime_payloads_dir(config));
    if (path_exists_no_follow(staging))
        remove_owned_staging_dir(staging);
    if (auto created = create_owned_staging_dir(staging); !created)
        return fail("Failed to create bundled payload staging dir: " + created.error());
    // Nothing in this process may prune the directory while it is being filled.
    PayloadDirPin staging_pin(staging);

    // The resource directory and the archive are checked again once the staging directory exists;
    // each failure here removes the staging directory before returning.
    auto resources_again = host.resource_dir();
    if (!resources_again) {
        remove_owned_staging_dir(staging);
        return fail("No resource dir: " + resources_again.error());
    }
    if (!path_exists(archive)) {
        remove_owned_staging_dir(staging);
        return fail("Payload not found at " + path_text(archive));
    }

    if (auto extracted = extract_with_retry(archive, staging, host, heartbeat); !extracted) {
        remove_owned_staging_dir(staging);
        return extracted;
    }
    // The retry may have recreated the directory: pin the one that is filled now.
    staging_pin = PayloadDirPin(staging);

    remove_quarantine_marks(staging);

    // The markers go in while the tree still carries the staging name, so the bundled name only
    // ever appears on a complete tree.
    TRY(mark_staging_complete(staging, fingerprint));

    // An incomplete tree of an earlier attempt may stand in the way.
    if (path_exists_no_follow(target))
        (void)remove_all_no_follow(target);
    // Renaming within runtime/payloads moves the whole tree in one step, so the target name
    // appears only with its full contents.
    if (::rename(staging.c_str(), target.c_str()) != 0)
        return fail("Failed to move bundled payload into place: " + last_os_error_text());
    // The directory now lives under the target name, so the staging name's ownership record is
    // dropped.
    forget_staging_owner(staging);
    // The new name is on disk before the pointer names it.
    (void)sync_directory(runtime_payloads_dir(config));

    TRY(activate_bundled_payload_if_needed(config, name, keep_active));
    // "done" is sent only after activation succeeds; every earlier failure returns without it.
    emit_extract_step(host, "done");
    return ok();
}

} // namespace brx::payload
