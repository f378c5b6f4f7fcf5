// The payload updater's persistent state ("runtime/runtime-update-state.json") and the helpers the
// update check, the staging and the downloads share: the start-up step event, the ready-version
// normalisation and the comparison of a manifest with the installed payload.
//
// The state file is replaced atomically (unique temporary sibling + rename), so a reader never sees
// half a record; a damaged or missing file simply reads as the default state.
#pragma once

#include "config/app_config.h"
#include "core/events.h"
#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brx::payload {

// Read bounds of the update state record and of a payload's metadata file, both small JSON
// objects.
inline constexpr std::uint64_t kUpdateStateMaxBytes = 1 << 20;
inline constexpr std::string_view kPayloadMetadataFileName = "brivanta-payload-metadata.json";
inline constexpr std::uint64_t kPayloadMetadataMaxBytes = 1 << 20;

struct RuntimePayloadUpdateState {
    bool configured = false;
    std::string status = "disabled";
    std::optional<std::string> detail;
    std::optional<std::string> active_payload_version;
    std::optional<std::string> latest_payload_version;
    std::optional<std::uint64_t> last_checked_unix_seconds;
    std::optional<std::string> last_error;

    Json to_json() const;
};

Result<RuntimePayloadUpdateState> parse_update_state(std::string_view text);
std::filesystem::path update_state_path(const std::filesystem::path& home);

RuntimePayloadUpdateState load_update_state(const AppConfig& config);
Status save_update_state(const std::filesystem::path& home, const RuntimePayloadUpdateState& state);

std::uint64_t now_unix_seconds();

// Emits "brivanta://startup-step" with "detail", "label", "status", "step" in that order; does
// nothing without an emitter.
void emit_step(const EventEmitter* emitter, std::string_view step, std::string_view status, std::string_view label,
    std::optional<std::string_view> detail);

std::optional<std::string> normalized_ready_payload_version(const std::filesystem::path& home,
    const std::optional<std::string>& version);

struct InstalledPayloadComparison {
    enum class Kind { AlreadyInstalled, OlderThanInstalled, NeedsInstall };
    Kind kind = Kind::NeedsInstall;
    std::string installed_version; // for AlreadyInstalled and OlderThanInstalled
};

InstalledPayloadComparison compare_manifest_to_installed_payload(const std::filesystem::path& home,
    const std::optional<std::string>& installed, std::string_view manifest_version);

} // namespace brx::payload
