// Loopback ports for services a test starts itself.
#pragma once

#include "config/app_config.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace brx::test {

// Distinct loopback ports that are free now and stay out of every other test's hands for the rest
// of this process. They come from outside the kernel's ephemeral range where it leaves room, so
// neither a port-0 listener nor an outgoing connection of a test running beside this one can take
// a port between its pick and the moment the service binds it; a lock file per port keeps two test
// processes from picking the same one. The locks go when the process ends.
std::vector<std::uint16_t> reserve_loopback_ports(std::size_t count);

// Stores settings in the data directory `home` whose three service ports are reserved as above, so
// a start-up from it never races a test running beside it for the usual ports. Answers the record.
AppConfig save_settings_with_reserved_ports(const std::filesystem::path& home);

} // namespace brx::test
