#include "config/app_config.h"
#include "issues/issue_event.h"
#include "platform/platform.h"

namespace brx {

RuntimeMetadata default_runtime_metadata(const AppConfig& config)
{
    RuntimeMetadata runtime;
    runtime.shell_version = std::string(platform::kShellVersion);
    runtime.payload_version = active_payload_version(config);
    runtime.platform = std::string(platform::kPlatform);
    runtime.arch = std::string(platform::kArch);
    runtime.backend_available = { { "beat_this", false } };
    return runtime;
}

} // namespace brx
