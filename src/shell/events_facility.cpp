/*
 * Answers the page library's event commands in place. listen hands out ids counting up from 1
 * without recording them, unlisten always succeeds, and emit or emit_to pass the event to the
 * delivery callback.
 */
#include "shell/events_facility.h"

#include "commands/dispatcher.h"

namespace brx::shell {

std::optional<Result<Json>> EventsFacility::handle(const std::string& cmd, const Json& args)
{
    if (cmd == "plugin:event|listen")
        return Result<Json>(Json(m_next_listener_id++));
    if (cmd == "plugin:event|unlisten")
        return Result<Json>(Json(nullptr));
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
        auto event = json_field::string(args, "event");
        if (!event)
            return Result<Json>(fail(commands::missing_key_text(cmd, "event")));
        auto payload = args.find("payload");
        // A missing payload is delivered as null.
        m_deliver(*event, payload == args.end() ? Json(nullptr) : *payload);
        return Result<Json>(Json(nullptr));
    }
    return std::nullopt;
}

} // namespace brx::shell
