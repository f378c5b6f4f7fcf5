#include "platform/quarantine.h"

namespace brx::platform {

// Files unpacked on Linux carry no quarantine attribute, so there is nothing to clear.
void remove_quarantine_mark(const std::filesystem::path&)
{
}

void remove_quarantine_mark_recursive(const std::filesystem::path&)
{
}

} // namespace brx::platform
