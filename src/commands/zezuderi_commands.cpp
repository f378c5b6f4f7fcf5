// The Zezuderi Div and Ableton Live commands: whether Live runs, and handing the bundled Max for
// Live device file to Live (open) or to the file manager (reveal).
//
// Flow of open and reveal: load the settings quietly (they serve only the failure reports), find
// the device file among the resources, check that it is complete, then hand it over. A missing or
// incomplete file is reported under the command's pair and rejected with the same text; a failed
// hand-over is rejected without a report.
//
// On Linux there is no launcher for Live by bundle identifier, so open skips the launch and its
// wait and hands the file to its default handler (Live's own file association where Live is
// installed); reveal asks the file manager over D-Bus to select the file and falls back to opening
// its folder. Every tool runs from an argument vector and is bounded in time (platform/).
#include "commands/app_handle.h"
#include "commands/settings_reports.h"
#include "commands/zezuderi.h"
#include "core/fs.h"
#include "core/os_error.h"
#include "platform/desktop_tools.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace brx::commands {

namespace {

    namespace fs = std::filesystem;

    constexpr std::string_view kComponent = "zezuderi_div";
    constexpr std::string_view kLiveProcessName = "Live";

    struct HandOverPairs {
        std::string_view resolve;
        std::string_view validate;
    };

    // The device file, found and checked; a failure is reported under the command's pair.
    Result<fs::path> checked_device_file(AppHandle& app, const HandOverPairs& pairs)
    {
        // Loaded quietly: a settings file that cannot be read changes nothing here.
        AppConfig settings = settings_for_report();
        auto path = resolve_zezuderi_div_amxd_path(app);
        if (!path)
            return fail(report_failure(settings, kComponent, pairs.resolve, path.error()));
        if (auto valid = validate_zezuderi_div_amxd(*path); !valid)
            return fail(report_failure(settings, kComponent, pairs.validate, valid.error()));
        return path;
    }

    Result<Json> open_device(AppHandle& app)
    {
        TRY_ASSIGN(
            fs::path path, checked_device_file(app, { "open_resolve_path", "open_validate" }));
        TRY_ASSIGN(platform::ToolOutcome opened, platform::open_with_default_handler(path));
        if (!opened.succeeded)
            return fail("Failed to open " + path_text(path)
                + " with its default application: " + opened.failure);
        return Json(nullptr);
    }

    Result<Json> reveal_device(AppHandle& app)
    {
        TRY_ASSIGN(
            fs::path path, checked_device_file(app, { "reveal_resolve_path", "reveal_validate" }));
        TRY_ASSIGN(platform::ToolOutcome revealed, platform::reveal_in_file_manager(path));
        if (!revealed.succeeded)
            return fail(std::string(kRevealFailedText));
        return Json(nullptr);
    }

} // namespace

Result<fs::path> resolve_zezuderi_div_amxd_path(AppHandle& app)
{
    auto resources = app.resource_dir();
    if (!resources)
        return fail(std::string(kDeviceNotFoundText));
    fs::path path = *resources / std::string(kDeviceFileName);
    std::error_code ec;
    auto status = fs::status(path, ec); // follows links: a dangling link is no device file
    if (ec || !fs::exists(status))
        return fail(std::string(kDeviceNotFoundText));
    return path;
}

Status validate_zezuderi_div_amxd(const fs::path& path)
{
    std::error_code ec;
    auto size = fs::file_size(path, ec); // follows links
    if (ec)
        return fail(error_code_text(ec));
    if (size < kDeviceSizeFloor)
        return fail(incomplete_device_text(size));
    return ok();
}

std::string incomplete_device_text(std::uintmax_t size)
{
    return "Zezuderi_Div.amxd looks incomplete (" + std::to_string(size)
        + " bytes). This typically results in Ableton/Max errors like \"can't find file "
          "./mcp-server\". Re-fetch the bundled MIT snapshot via `node "
          "scripts/fetch-producer-pal-mit`.";
}

bool check_if_ableton_running()
{
    return platform::process_named_running(kLiveProcessName);
}

void register_zezuderi_commands(CommandTable& table)
{
    table.add("is_ableton_running",
        [](CommandContext&) -> Result<Json> { return Json(check_if_ableton_running()); });
    table.add("open_zezuderi_div_amxd",
        [](CommandContext& ctx) -> Result<Json> { return open_device(require_app(ctx)); });
    table.add("reveal_zezuderi_div_amxd",
        [](CommandContext& ctx) -> Result<Json> { return reveal_device(require_app(ctx)); });
}

} // namespace brx::commands
