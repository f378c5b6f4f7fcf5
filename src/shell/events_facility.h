// The events facility ("plugin:event|..."): listener ids for the page-interface library and the
// page's own emits, which the shell hands back to the page as events. Main thread only.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brx::shell {

class EventsFacility {
public:
    using Deliver = std::function<void(std::string_view event, const Json& payload)>;
    explicit EventsFacility(Deliver deliver)
        : m_deliver(std::move(deliver))
    {
    }

    // Answers an events command, or nullopt when `cmd` is not one.
    std::optional<Result<Json>> handle(const std::string& cmd, const Json& args);

private:
    Deliver m_deliver;
    std::uint64_t m_next_listener_id = 1;
};

} // namespace brx::shell
