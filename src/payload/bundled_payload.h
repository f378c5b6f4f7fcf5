// Activation of the payload archive shipped with the application ("payload.tar.gz" in the
// resource directory).
//
// Flow: fingerprint the archive (SHA-256), and unless "runtime/payloads/bundled-<digest>" is
// already complete, unpack the archive into ".staging-<digest>-<pid>" (two attempts when the
// unpacking itself fails), mark it complete ("payload.fingerprint", ".payload-ready") and rename
// it into place; then point "active-payload-version" at it and prune the others -- unless an
// online-updated payload that is at least as new as this shell stays active. A half-unpacked tree
// never carries the bundled name: a crash leaves only a staging directory, which a later prune
// removes. The page hears "active" and "done" on "brivanta://startup-step" around the unpacking,
// and "active" again every few seconds while a long unpacking moves on.
#pragma once

#include "config/app_config.h"
#include "core/result.h"
#include "payload/runtime_host.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace brx::payload {

inline constexpr const char* kStartupStepEvent = "brivanta://startup-step";
inline constexpr const char* kBundledPayloadPrefix = "bundled-";

// SHA-256 of the archive as 64 lower-case hexadecimal digits, read 8 KiB at a time.
Result<std::string> bundled_payload_fingerprint(const std::filesystem::path& archive);
std::string bundled_payload_name(std::string_view fingerprint);
std::filesystem::path bundled_staging_dir(const AppConfig& config, std::string_view fingerprint);

// Whether the currently active payload stays active instead of the shipped archive's.
bool keep_active_payload(const AppConfig& config, const std::filesystem::path& archive);

Status ensure_payload_uptodate(const RuntimeHost& host, const AppConfig& config);
Status activate_bundled_payload_if_needed(
    const AppConfig& config, std::string_view name, bool keep_active);

} // namespace brx::payload
