#include "payload/staging.h"

#include "core/clock.h"
#include "core/fs.h"
#include "core/os_error.h"
#include "core/sha256.h"
#include "core/text.h"
#include "payload/downloads.h"
#include "payload/package_archive.h"
#include "payload/path_rules.h"
#include "payload/payload_pointer.h"
#include "payload/reuse_pass.h"
#include "payload/tree_writer.h"
#include "payload/update_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

namespace brx::payload {

namespace {

std::atomic<std::uint64_t> g_staging_dir_counter { 0 };

bool status_readable(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Status open_staging_tree(const std::filesystem::path& staging, std::optional<PayloadTree>& tree)
{
    auto opened = PayloadTree::open(staging);
    if (!opened)
        return fail("Failed to open staging dir " + path_text(staging) + ": " + opened.error());
    tree.emplace(std::move(*opened));
    return ok();
}

// Checks a staged file against its manifest entry and gives it the listed mode, both on the file
// opened inside the tree: a listed path that is a link (or runs through one) is refused, so
// neither the check nor the mode ever reaches a file outside the payload.
Status finish_listed_file(PayloadTree& tree, const TreePath& relative, const PayloadManifestFile& file)
{
    auto opened = tree.open_file(relative);
    if (!opened)
        return fail("Failed to stat payload file " + file.path + ": " + opened.error());
    TRY(ensure_fd_matches_entry(opened->get(), file));
    if (file.mode_unix) {
        if (auto set = set_mode_on_fd(opened->get(), static_cast<mode_t>(*file.mode_unix)); !set)
            return fail("Failed to apply mode on " + path_text(tree.full_path(relative)) + ": " + set.error());
    }
    return ok();
}

// Stages every manifest file: copied from the active payload when its bytes still match (the
// reuse pass, on worker threads), downloaded otherwise, in manifest order.
Status stage_files(const PayloadManifest& manifest, const std::filesystem::path& staging,
    const std::filesystem::path& reuse_source, const HttpClient& client, const EventEmitter* emitter,
    ApplyPayloadSummary& summary)
{
    // Every file's directory exists before the workers start writing into the tree. Paths are
    // distinct: the manifest's validation refuses a path listed twice.
    std::optional<PayloadTree> tree;
    TRY(open_staging_tree(staging, tree));
    std::vector<ReuseCandidate> candidates;
    std::unordered_set<std::string> made_dirs;
    candidates.reserve(manifest.files.size());
    for (const auto& file : manifest.files) {
        TRY_ASSIGN(const auto normalized, normalized_relative_path(file.path));
        TreePath relative = *tree_path(normalized);
        if (relative.size() > 1 && made_dirs.insert(normalized.parent_path().string()).second) {
            TreePath parent(relative.begin(), relative.end() - 1);
            if (auto made = tree->make_dir(parent, InTheWay::Refuse); !made)
                return fail("Failed to create payload subdirectory " + path_text((staging / normalized).parent_path())
                    + ": " + made.error());
        }
        candidates.push_back({&file, normalized, std::move(relative)});
    }

    ReusePass reuse(reuse_source, staging, candidates);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const auto& file = manifest.files[i];
        TRY_ASSIGN(const auto outcome, reuse.wait(i));
        if (outcome == ReuseOutcome::Reused) {
            // Its size, digest and modes were settled on the very bytes staged.
            summary.reused_files.push_back(file.path);
            continue;
        }
        // Only this process writes into a files-only staging tree, and it plants no links, so the
        // download may name its destination by path.
        const auto job = download_artifact_from_file(file);
        emit_step(emitter, "runtime-update-stage", "active", "Updating runtime payload", "Downloading " + file.path);
        TRY(download_with_resume(client, job, staging / candidates[i].normalized));
        summary.downloaded_files.push_back(file.path);
        TRY(finish_listed_file(*tree, candidates[i].relative, file));
    }
    return ok();
}

Status stage_packages_into(const PayloadManifest& manifest, const std::filesystem::path& staging,
    const std::filesystem::path& cache, const HttpClient& client, const EventEmitter* emitter,
    ApplyPayloadSummary& summary)
{
    for (const auto& package : manifest.packages) {
        const auto work = cache / sanitize_payload_name(package.id);
        (void)remove_all_no_follow(work);
        if (auto made = create_dir_all(work); !made)
            return fail("Failed to create package work directory: " + made.error());
        auto chunks = package.chunks;
        std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
        TRY_ASSIGN(const auto chunk_paths, download_package_chunks(work, chunks, client, summary.downloaded_files, emitter));
        TRY_ASSIGN(const auto archive_relative, normalized_relative_path(package.archive_path));
        const auto archive = work / archive_relative;
        TRY(assemble_archive_from_chunks(chunk_paths, archive, package.archive_size_bytes, package.archive_sha256));
        TRY(extract_package_archive(archive, staging));
    }
    std::optional<PayloadTree> tree;
    TRY(open_staging_tree(staging, tree));
    for (const auto& file : manifest.files) {
        TRY_ASSIGN(const auto normalized, normalized_relative_path(file.path));
        TRY(finish_listed_file(*tree, *tree_path(normalized), file));
    }
    return ok();
}

Status stage_packages(const PayloadManifest& manifest, const std::filesystem::path& staging, const HttpClient& client,
    const EventEmitter* emitter, ApplyPayloadSummary& summary)
{
    const auto cache = staging / ".package-cache";
    if (auto made = create_dir_all(cache); !made)
        return fail("Failed to create package cache directory: " + made.error());
    auto result = stage_packages_into(manifest, staging, cache, client, emitter, summary);
    (void)remove_all_no_follow(cache);
    return result;
}

Status stage_attempt(const PayloadManifest& manifest, const std::filesystem::path& staging,
    const std::filesystem::path& reuse_source, const HttpClient& client, const EventEmitter* emitter,
    ApplyPayloadSummary& summary)
{
    summary.downloaded_files.clear();
    summary.reused_files.clear();
    // The manifest's pretty form (large for a runtime of tens of thousands of files) is made while
    // the files are staged; when no thread can be started for it, it is made once they are.
    const auto pretty = [&manifest] { return manifest_pretty_json(manifest); };
    std::future<std::string> manifest_json;
    try {
        manifest_json = std::async(std::launch::async, pretty);
    } catch (const std::system_error&) {
        manifest_json = std::async(std::launch::deferred, pretty);
    }
    if (!manifest.packages.empty()) {
        TRY(stage_packages(manifest, staging, client, emitter, summary));
    } else {
        TRY(stage_files(manifest, staging, reuse_source, client, emitter, summary));
    }
    std::optional<PayloadTree> tree;
    TRY(open_staging_tree(staging, tree));
    // Every staged byte reaches the disk before the marker says the tree is complete; otherwise a
    // power loss could leave a "complete" tree of empty files behind the pointer.
    if (auto flushed = tree->sync_file_system(); !flushed)
        return fail("Failed to flush staged payload files: " + flushed.error());
    if (auto written = tree->write_file_atomic({ std::string(kManifestCopyName) }, manifest_json.get());
        !written)
        return fail("Failed to persist payload manifest cache: " + written.error());
    if (auto written = tree->write_file_atomic({ std::string(kReadyMarkerName) }, "1"); !written)
        return fail("Failed to write payload ready marker: " + written.error());
    return ok();
}

// Puts the finished staging directory at the target's name. An incomplete directory already
// there is moved aside first and removed only once the new one stands in its place.
Status move_into_place(const std::filesystem::path& staging, const std::filesystem::path& target,
    const std::filesystem::path& payloads_dir, std::string_view version)
{
    std::optional<std::filesystem::path> aside;
    if (path_exists_no_follow(target)) {
        aside = next_staging_dir(payloads_dir, std::string(version) + "-replaced");
        if (::rename(target.c_str(), aside->c_str()) != 0)
            return fail("Failed to activate staged payload directory: " + last_os_error_text());
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        const std::string error = last_os_error_text();
        if (aside)
            (void)::rename(aside->c_str(), target.c_str());
        return fail("Failed to activate staged payload directory: " + error);
    }
    // The new name is on disk before the pointer names it.
    (void)sync_directory(payloads_dir);
    if (aside)
        (void)remove_all_no_follow(*aside);
    return ok();
}

Status activate_and_prune(const AppConfig& config, std::string_view version, std::uint64_t keep_versions)
{
    TRY(set_active_payload_version(config.vexmold_home, version));
    // The new payload is active: a pruning failure leaves old directories behind but does not
    // undo the update.
    if (auto pruned = prune_old_payloads(config, keep_versions); !pruned)
        std::fprintf(stderr, "[payload_updater] prune_old_payloads_failed payload_version=%.*s error=%s\n",
            static_cast<int>(version.size()), version.data(), pruned.error().c_str());
    return ok();
}

} // namespace

bool is_launcher_managed_path(const std::filesystem::path& relative)
{
    const auto text = relative.lexically_normal().string();
    if (text == "venv/pyvenv.cfg")
        return true;
    return relative.parent_path().lexically_normal() == "venv/bin" && relative.filename().string().rfind("python", 0) == 0;
}

Result<bool> payload_dir_is_complete(const std::filesystem::path& dir, const std::vector<PayloadManifestFile>& files)
{
    if (!status_readable(dir) || !status_readable(dir / ".payload-ready"))
        return false;
    for (const auto& file : files) {
        TRY_ASSIGN(const auto relative, normalized_relative_path(file.path));
        const auto path = dir / relative;
        if (is_launcher_managed_path(relative)) {
            // Launcher repair rewrites these after installation; what matters is that they exist.
            if (!path_exists_no_follow(path))
                return false;
            continue;
        }
        if (!status_readable(path))
            return false;
        TRY_ASSIGN(const std::string digest, sha256_file(path));
        if (digest != to_lower_ascii(file.sha256))
            return false;
    }
    return true;
}

std::filesystem::path next_staging_dir(const std::filesystem::path& payloads_dir, std::string_view version)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const auto counter = g_staging_dir_counter.fetch_add(1);
    return payloads_dir
        / (std::string(kStagingPrefix) + sanitize_payload_name(version) + "-" + std::to_string(::getpid()) + "-"
            + std::to_string(nanos) + "-" + std::to_string(counter));
}

Status ensure_fd_matches_entry(int fd, const PayloadManifestFile& entry)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail("Failed to stat payload file " + entry.path + ": " + last_os_error_text());
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length != entry.size_bytes)
        return fail("Payload file " + entry.path + " size mismatch: expected " + std::to_string(entry.size_bytes)
            + ", got " + std::to_string(length));
    TRY_ASSIGN(const std::string digest, sha256_fd_hex(fd));
    if (digest != to_lower_ascii(entry.sha256))
        return fail("Payload file " + entry.path + " hash mismatch: expected " + entry.sha256 + ", got " + digest);
    return ok();
}

Status ensure_file_matches_entry(const std::filesystem::path& path, const PayloadManifestFile& entry)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("Failed to stat payload file " + entry.path + ": " + last_os_error_text());
    auto matches = ensure_fd_matches_entry(fd, entry);
    ::close(fd);
    return matches;
}

namespace {

// Sets the mode of the file at `path` on the opened file itself; a link there is refused, never
// followed.
Status set_mode_no_follow(const std::filesystem::path& path, mode_t mode)
{
    TRY_ASSIGN(auto tree, PayloadTree::open(path.parent_path().empty() ? "." : path.parent_path()));
    return tree.set_mode({ path.filename().string() }, mode);
}

} // namespace

Status copy_permissions(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        return fail("Failed to read permissions for " + path_text(source) + ": " + last_os_error_text());
    if (auto set = set_mode_no_follow(destination, st.st_mode); !set)
        return fail("Failed to set permissions for " + path_text(destination) + ": " + set.error());
    return ok();
}

Status apply_mode_if_present(const std::filesystem::path& path, std::optional<std::uint32_t> mode)
{
    if (!mode)
        return ok();
    // Only permission bits: a manifest never makes a payload file set-user-id or set-group-id.
    if (auto set = set_mode_no_follow(path, static_cast<mode_t>(*mode)); !set)
        return fail("Failed to apply mode on " + path_text(path) + ": " + set.error());
    return ok();
}

bool should_retry_payload_stage_error(std::string_view error)
{
    const std::string lower = to_lower_ascii(error);
    return lower.find("failed to extract archive entry") != std::string::npos
        || lower.find("failed to unpack") != std::string::npos || lower.find("failed to extract:") != std::string::npos;
}

Result<ApplyPayloadSummary> apply_payload_manifest(const AppConfig& config, const PayloadManifest& manifest,
    std::uint64_t keep_versions, const HttpClient& client, const EventEmitter* emitter)
{
    TRY(validate_manifest(manifest));
    const auto payloads = runtime_payloads_dir(config);
    if (auto made = create_dir_all(payloads); !made)
        return fail("Failed to create payload directory: " + made.error());
    const std::string& version = manifest.payload_version;
    if (!is_payload_name(version))
        return fail("Invalid payload_version " + version + " in runtime payload manifest: not a directory name");
    const auto target = payloads / version;

    ApplyPayloadSummary summary;
    summary.payload_version = version;
    TRY_ASSIGN(const bool complete, payload_dir_is_complete(target, manifest.files));
    if (complete) {
        TRY(activate_and_prune(config, version, keep_versions));
        return summary;
    }

    // The reuse source is settled before anything on disk changes; the target, even when it is an
    // incomplete copy of this version, is only replaced once the new directory is complete.
    const auto reuse_source = active_runtime_dir(config);
    const auto staging = next_staging_dir(payloads, version);
    if (auto made = create_dir_all(staging); !made)
        return fail("Failed to create staging dir: " + made.error());
    // Pruning by another start in this process must not remove the directory while it fills.
    PayloadDirPin pin(staging);

    for (int attempt = 1;; ++attempt) {
        auto staged = stage_attempt(manifest, staging, reuse_source, client, emitter, summary);
        if (staged)
            break;
        const bool retryable = should_retry_payload_stage_error(staged.error());
        std::fprintf(stderr,
            "[payload_updater] apply_payload_manifest_failed payload_version=%s attempt=%d retryable=%s error=%s\n",
            version.c_str(), attempt, retryable ? "true" : "false", staged.error().c_str());
        (void)remove_all_no_follow(staging);
        if (attempt == 1 && retryable) {
            if (auto made = create_dir_all(staging); !made)
                return fail("Failed to recreate staging dir for retry: " + made.error());
            pin = PayloadDirPin(staging);
            continue;
        }
        return fail(staged.error());
    }
    TRY(move_into_place(staging, target, payloads, version));
    TRY(activate_and_prune(config, version, keep_versions));
    return summary;
}

} // namespace brx::payload
