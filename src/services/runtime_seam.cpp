/*
 * Forwards the start-up's runtime questions to the payload module. Calls that need host access
 * first build a RuntimeHost from the given RuntimeAccess.
 */
#include "services/runtime_seam.h"

#include "payload/bootability.h"
#include "payload/runtime_host.h"
#include "payload/runtime_prep.h"

namespace brx::runtime_seam {

namespace {
    payload::RuntimeHost host_of(const RuntimeAccess& access)
    {
        payload::RuntimeHost host;
        host.resource_dir = access.resource_dir;
        // An empty emitter becomes the null emitter, so payload code can emit without checking.
        host.emit = access.emit ? access.emit : null_event_emitter();
        return host;
    }
}

Status prepare_runtime(AppConfig& config, const RuntimeAccess& access)
{
    return payload::ensure_runtime_ready(config, host_of(access));
}

std::filesystem::path resolve_runtime_dir_for_services(const AppConfig& config)
{
    return payload::resolve_runtime_dir_for_services(config);
}

bool needs_first_run(const AppConfig& config)
{
    return payload::needs_first_run(config);
}

bool has_bundled_payload(const RuntimeAccess& access)
{
    return payload::has_bundled_payload(host_of(access));
}

} // namespace brx::runtime_seam
