// What a command may use of the running application: the shared state registry, event emission,
// the opener, the standard directories and a restart. The desktop host implements it over the
// window; tests implement it with recorders. Commands never touch the window themselves.
#pragma once

#include "commands/state_registry.h"
#include "core/events.h"
#include "core/json.h"
#include "core/result.h"

#include <filesystem>
#include <string_view>

namespace brx::commands {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual StateRegistry& states() = 0;

    // Sends an event to every listener of the page; callable from any thread, never blocks on the
    // window. Failures are dropped: an event is a notification, not a command.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    EventEmitter emitter()
    {
        return [this](std::string_view event, const Json& payload) { emit(event, payload); };
    }

    // Opens a URL or a path with the system's default handler without waiting for it.
    virtual Status open_url(std::string_view url) = 0;
    virtual Status open_path(const std::filesystem::path& path) = 0;
    // Shows the item in the file manager (its folder when the file manager cannot select it).
    virtual Status reveal_path(const std::filesystem::path& path) = 0;

    virtual Result<std::filesystem::path> resource_dir() = 0;
    virtual Result<std::filesystem::path> home_dir() = 0;
    virtual Result<std::filesystem::path> download_dir() = 0;

    // Ends the process through the ordinary exit path and starts the shell anew. Never returns.
    [[noreturn]] virtual void restart() = 0;
};

} // namespace brx::commands
