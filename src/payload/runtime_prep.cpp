#include "payload/runtime_prep.h"

#include "core/fs.h"
#include "payload/bootability.h"
#include "payload/bundled_payload.h"
#include "payload/launcher_repair.h"

#include <array>
#include <mutex>
#include <utility>

namespace brx::payload {

namespace fs = std::filesystem;

namespace {

    std::mutex& preparation_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }

} // namespace

Status ensure_runtime_ready(AppConfig& config, const RuntimeHost& host)
{
    std::lock_guard lock(preparation_mutex());
    const fs::path& home = config.vexmold_home;
    const std::array<std::pair<fs::path, const char*>, 5> folders = { {
        { home / "db", "db" },
        { home / "artifacts", "artifacts" },
        { home / "logs", "logs" },
        { home / "runtime", "runtime" },
        { home / "runtime" / "payloads", "runtime-payloads" },
    } };
    for (const auto& [path, label] : folders) {
        if (auto created = create_dir_all(path); !created)
            return fail(std::string("Failed to create ") + label + ": " + created.error());
    }

    const fs::path cleared = home / "artifacts" / "_cleared";
    if (path_exists(cleared)) {
        if (auto removed = remove_all_no_follow(cleared); !removed)
            return fail("Failed to remove legacy cleared artifacts directory " + path_text(cleared)
                + ": " + removed.error());
    }

    if (has_bundled_payload(host))
        TRY(ensure_payload_uptodate(host, config));

    // Taken after the activation, which may have switched the active payload.
    TRY(repair_runtime_python_launchers(active_runtime_dir(config)));

    if (!has_runtime_payload(config))
        return fail(kNoRuntimePayloadError);

    const fs::path ready = runtime_dir(config) / "ready";
    if (!path_exists(ready)) {
        if (auto written = write_file(ready, "1"); !written)
            return fail("Failed to write ready marker: " + written.error());
    }

    // The preparation may have taken minutes (a first unpack); the user may have changed other
    // settings meanwhile, so only this one field is written into the record as it is now.
    config.first_run_complete = true;
    auto saved = update_config(home, [](AppConfig& stored) -> Result<bool> {
        if (stored.first_run_complete)
            return false;
        stored.first_run_complete = true;
        return true;
    });
    if (!saved)
        return fail(std::move(saved).error());
    return ok();
}

} // namespace brx::payload
