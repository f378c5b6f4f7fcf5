#include "platform/desktop_tools.h"

#include "core/process.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace brx::platform {

namespace {

    namespace fs = std::filesystem;

    SpawnOptions tool_options()
    {
        SpawnOptions options;
        options.search_path = true;
        // A tool that hangs is killed with whatever it started meanwhile.
        options.own_process_group = true;
        options.stdin_target = StdioTarget::null();
        return options;
    }

    Result<ToolOutcome> outcome_of(std::string_view tool, Result<ExitStatus> ended)
    {
        if (!ended)
            return fail(std::move(ended).error());
        if (ended->success())
            return ToolOutcome { true, {} };
        return ToolOutcome { false, std::string(tool) + " exited with " + ended->text() };
    }

    fs::path absolute_of(const fs::path& path)
    {
        std::error_code ec;
        fs::path absolute = fs::absolute(path, ec);
        return ec ? path : absolute.lexically_normal();
    }

} // namespace

bool process_named_running(std::string_view name)
{
    // The list of matching pids is read and dropped; a cap keeps a flood of them out of memory.
    auto run = run_and_capture({ "pgrep", "-x", std::string(name) }, tool_options(),
        kProcessQueryTimeout, std::size_t { 4096 });
    return run && run->status.success();
}

std::string file_uri(const fs::path& absolute_path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : absolute_path.native()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0xF]);
        }
    }
    return uri;
}

Result<ToolOutcome> open_with_default_handler(const fs::path& path)
{
    return open_address_with_default_handler(file_uri(absolute_of(path)));
}

Result<ToolOutcome> open_address_with_default_handler(std::string_view address)
{
    // A scheme begins with a letter, so no address can pass for an option of the tool.
    if (address.empty() || !std::isalpha(static_cast<unsigned char>(address.front())))
        return fail("not an address: " + std::string(address));
    return outcome_of("gio",
        run_to_exit({ "gio", "open", std::string(address) }, tool_options(), kOpenerTimeout));
}

Result<ToolOutcome> show_in_file_manager(const fs::path& path)
{
    // gdbus reads each argument in the GVariant text form; the percent-encoded address holds
    // no quote or backslash, so single quotes around it are the whole escaping it needs.
    std::string items = "['" + file_uri(absolute_of(path)) + "']";
    std::vector<std::string> argv { "gdbus", "call", "--session", "--dest",
        "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
        "--method", "org.freedesktop.FileManager1.ShowItems", "--timeout", "10", items, "''" };
    SpawnOptions options = tool_options();
    // gdbus prints the call's empty answer "()"; it is of no use to anyone.
    options.stdout_target = StdioTarget::null();
    return outcome_of("gdbus", run_to_exit(argv, options, kFileManagerTimeout));
}

Result<ToolOutcome> reveal_in_file_manager(const fs::path& path)
{
    auto shown = show_in_file_manager(path);
    if (shown && shown->succeeded)
        return shown;
    // No file manager on the bus (or no bus): its folder is the next best thing.
    std::error_code ec;
    fs::path absolute = absolute_of(path);
    fs::path folder = fs::is_directory(absolute, ec) ? absolute : absolute.parent_path();
    return open_with_default_handler(folder);
}

} // namespace brx::platform
