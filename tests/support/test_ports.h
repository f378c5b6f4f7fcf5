// Loopback ports for services a test starts itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brx::test {

// Distinct loopback ports that are free now and stay out of every other test's hands for the rest
// of this process. They come from outside the kernel's ephemeral range where it leaves room, so
// neither a port-0 listener nor an outgoing connection of a test running beside this one can take
// a port between its pick and the moment the service binds it; a lock file per port keeps two test
// processes from picking the same one. The locks go when the process ends.
std::vector<std::uint16_t> reserve_loopback_ports(std::size_t count);

} // namespace brx::test
