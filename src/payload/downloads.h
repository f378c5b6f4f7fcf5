// Resumable downloads of the artifacts a runtime payload manifest lists (single files and package
// chunks). A download streams into "<name>.partial" beside its destination, resumes an existing
// partial file with an open-ended Range request, and renames the file into place only when its
// length is exactly the expected size; digests are checked by the callers. A server that sends
// more than the expected size is cut off there, and its partial file removed.
#pragma once

#include "core/events.h"
#include "core/http_client.h"
#include "core/result.h"
#include "payload/manifest.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brx::payload {

struct DownloadArtifact {
    std::string path;
    std::string sha256;
    std::string url;
    std::uint64_t size_bytes = 0;
};

// The updater's client: HTTP/1.1 only; the time-out bounds connecting and every wait for data (a
// stalled transfer fails), not the length of a steady transfer.
Result<HttpClient> build_runtime_update_client_with_timeout(std::uint64_t seconds);

Result<std::string> sha256_file(const std::filesystem::path& path);

DownloadArtifact download_artifact_from_file(const PayloadManifestFile& file);
DownloadArtifact download_artifact_from_chunk(const PayloadPackageChunk& chunk);

std::filesystem::path partial_path_for(const std::filesystem::path& destination);

Status download_with_resume(const HttpClient& client, const DownloadArtifact& job,
    const std::filesystem::path& destination);
Status ensure_downloaded_artifact_matches(const std::filesystem::path& path, const DownloadArtifact& job);

Result<std::vector<std::filesystem::path>> download_package_chunks(const std::filesystem::path& work_dir,
    const std::vector<PayloadPackageChunk>& chunks, const HttpClient& client,
    std::vector<std::string>& downloaded_files, const EventEmitter* emitter);

} // namespace brx::payload
