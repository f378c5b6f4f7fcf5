/*
 * Carries out the opener's calls through the desktop tools and turns each tool outcome into a
 * Status. The Status error names what was being opened or revealed. opener_command() checks a page
 * call's arguments, and for open_url its scope, before acting; it returns nullopt for any name it
 * does not serve.
 */
#include "shell/opener_facility.h"

#include "commands/dispatcher.h"
#include "platform/desktop_tools.h"
#include "shell/access.h"
#include "shell/frame_token.h"

namespace brx::shell {

namespace {

    // Both a tool that could not run and one that reported failure get the same prefix, e.g.
    // "Failed to reveal /tmp/x: " followed by the reason.
    Status status_of(const std::string& failure_prefix, Result<platform::ToolOutcome> outcome)
    {
        if (!outcome)
            return fail(failure_prefix + outcome.error());
        if (!outcome->succeeded)
            return fail(failure_prefix + outcome->failure);
        return ok();
    }

} // namespace

Status open_with_default_handler(const std::string& uri)
{
    // The one door to the default browser: whoever asks, the frame's token stays behind.
    const std::string address = without_frame_token(uri);
    // The stripped address is also the one shown in the error text.
    return status_of(
        "Failed to open " + address + ": ", platform::open_address_with_default_handler(address));
}

Status open_path_with_default_handler(const std::filesystem::path& path)
{
    return status_of(
        "Failed to open " + path.string() + ": ", platform::open_with_default_handler(path));
}

Status reveal_in_file_manager(const std::filesystem::path& path)
{
    return status_of(
        "Failed to reveal " + path.string() + ": ", platform::reveal_in_file_manager(path));
}

std::optional<Result<Json>> opener_command(const std::string& cmd, const Json& args)
{
    // Without a "url" string the call fails before the scope check. A URL outside the scope never
    // reaches the tool.
    if (cmd == "plugin:opener|open_url") {
        auto url = json_field::string(args, "url");
        if (!url)
            return Result<Json>(fail(commands::missing_key_text(cmd, "url")));
        if (!opener_url_allowed(*url))
            return Result<Json>(fail("Not allowed to open url " + *url));
        if (auto opened = open_with_default_handler(*url); !opened)
            return Result<Json>(fail(opened.error()));
        // Success answers JSON null.
        return Result<Json>(Json(nullptr));
    }
    if (cmd == "plugin:opener|reveal_item_in_dir") {
        auto path = json_field::string(args, "path");
        if (!path)
            return Result<Json>(fail(commands::missing_key_text(cmd, "path")));
        // The path string is passed as given and converts to a filesystem path.
        if (auto revealed = reveal_in_file_manager(*path); !revealed)
            return Result<Json>(fail(revealed.error()));
        return Result<Json>(Json(nullptr));
    }
    return std::nullopt;
}

} // namespace brx::shell
