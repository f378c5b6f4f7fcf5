// Loopback port allocation before the services start: a configured port that cannot be bound on
// 127.0.0.1 right now is replaced by one the operating system picks. The three ports answered are
// always distinct, so two services never race for one port.
#pragma once

#include "config/app_config.h"
#include "core/result.h"

#include <cstdint>

namespace brx::ports {

bool is_port_available(std::uint16_t port);
Result<std::uint16_t> find_free_port();
// Changes the record in place; on failure, fields already replaced keep their new values.
Status allocate_ports(AppConfig& config);

} // namespace brx::ports
