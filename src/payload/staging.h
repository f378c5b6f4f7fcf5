// Staging and activation of a verified runtime payload manifest.
//
// A new version is built in a private ".staging-..." directory beside the installed payloads: files
// unchanged since the active payload are copied from it, the others downloaded (or the chunked
// packages fetched, assembled and unpacked), and every file is verified against the manifest.
// Only a complete directory is renamed into place and named by the pointer; until that single
// rename the active payload and the pointer stay exactly as they were, so a failed or killed
// update never leaves the machine without a payload that boots.
#pragma once

#include "config/app_config.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/result.h"
#include "payload/manifest.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brx::payload {

struct ApplyPayloadSummary {
    std::string payload_version;
    std::vector<std::string> downloaded_files;
    std::vector<std::string> reused_files;
};

Result<ApplyPayloadSummary> apply_payload_manifest(const AppConfig& config, const PayloadManifest& manifest,
    std::uint64_t keep_versions, const HttpClient& client, const EventEmitter* emitter);

Result<bool> payload_dir_is_complete(const std::filesystem::path& dir, const std::vector<PayloadManifestFile>& files);
std::filesystem::path next_staging_dir(const std::filesystem::path& payloads_dir, std::string_view version);
Status ensure_file_matches_entry(const std::filesystem::path& path, const PayloadManifestFile& entry);
// The same check on an opened file (read from its current position to the end).
Status ensure_fd_matches_entry(int fd, const PayloadManifestFile& entry);
// Both set the mode on the file itself and refuse a symbolic link at `destination` / `path`.
Status copy_permissions(const std::filesystem::path& source, const std::filesystem::path& destination);
Status apply_mode_if_present(const std::filesystem::path& path, std::optional<std::uint32_t> mode);
bool should_retry_payload_stage_error(std::string_view error);

// Files that launcher repair rewrites after installation (the virtual environment's settings and
// its launcher links); they count as present whatever their content now is.
bool is_launcher_managed_path(const std::filesystem::path& relative);

} // namespace brx::payload
