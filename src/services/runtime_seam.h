// The start-up's one door to the runtime payload manager: make the runtime ready, and the
// read-only answers about it (which directory the services start from, whether a first run is
// pending, whether the application shipped a payload).
#pragma once

#include "config/app_config.h"
#include "core/events.h"
#include "core/result.h"

#include <filesystem>
#include <functional>

namespace brx::runtime_seam {

struct RuntimeAccess {
    std::function<Result<std::filesystem::path>()> resource_dir;
    EventEmitter emit;
};

// The stage where a failure is classified as runtime preparation.
Status prepare_runtime(AppConfig& config, const RuntimeAccess& access);
std::filesystem::path resolve_runtime_dir_for_services(const AppConfig& config);
bool needs_first_run(const AppConfig& config);
bool has_bundled_payload(const RuntimeAccess& access);

} // namespace brx::runtime_seam
