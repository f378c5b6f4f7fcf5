// The preparation step of every start attempt: make the data directory's working folders, drop a
// legacy folder, activate the shipped payload, repair the Python launchers of the active runtime,
// refuse to go on without a bootable runtime, write the ready marker and record the first run as
// complete in the settings. Each failure ends the step with one error text; what was done before
// stays (created folders, an activated payload, repaired launchers).
//
// Two start attempts of this process never prepare at the same time: they would unpack into the
// same staging directory and prune each other's work. The second waits for the first.
#pragma once

#include "config/app_config.h"
#include "core/result.h"
#include "payload/runtime_host.h"

namespace brx::payload {

inline constexpr const char* kNoRuntimePayloadError
    = "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.";

// Changes `config` (sets `first_run_complete`) and saves it.
Status ensure_runtime_ready(AppConfig& config, const RuntimeHost& host);

} // namespace brx::payload
