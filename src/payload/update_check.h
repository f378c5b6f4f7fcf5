// The online side of the runtime payload manager: the background update check, the start-up
// repair probe and the repair itself. The check and the repair are single-flight through one
// process-wide lock taken without waiting, so a second request is answered at once; the probe
// takes no lock and writes nothing.
#pragma once

#include "config/app_config.h"
#include "core/events.h"
#include "core/json.h"
#include "core/result.h"
#include "payload/update_state.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brx::payload {

struct PayloadRepairProbeResult {
    bool available = false;
    std::optional<std::string> payload_version;
    std::optional<std::string> detail;

    Json to_json() const;
};

// Every manifest request is bounded as a whole: by its operation's time limit (head and body,
// however slowly the bytes come) and by a size far above any real manifest, so a hostile or broken
// server can neither hold the update lock nor fill memory. Tests pass shorter limits.
inline constexpr std::uint64_t kManifestMaxBytes = 64ull * 1024 * 1024;
struct ManifestFetchLimits {
    std::chrono::milliseconds time_limit;
    std::uint64_t max_bytes = kManifestMaxBytes;
};
inline constexpr ManifestFetchLimits kProbeManifestLimits { std::chrono::seconds(5) };
inline constexpr ManifestFetchLimits kUpdateManifestLimits { std::chrono::seconds(30) };

Result<RuntimePayloadUpdateState> check_for_runtime_payload_updates(const AppConfig& config,
    const EventEmitter* emitter, const ManifestFetchLimits& limits = kUpdateManifestLimits);
Result<PayloadRepairProbeResult> probe_online_payload_repair(const AppConfig& config,
    const EventEmitter* emitter, const ManifestFetchLimits& limits = kProbeManifestLimits);
Result<RuntimePayloadUpdateState> execute_online_payload_repair(AppConfig& config,
    const EventEmitter* emitter, const ManifestFetchLimits& limits = kUpdateManifestLimits);
void log_runtime_update_degraded_mode(std::string_view status, std::string_view error, bool payload_available);

} // namespace brx::payload
