// The updater facility as the page reaches it ("plugin:updater|check", "download", "install",
// "download_and_install"), over the updater and the installer, without GTK: the window's command
// routing runs these on a blocking worker and hands channel messages and replies back to the page.
//
// check answers null or {"rid", "currentVersion", "version", "date", "body", "rawJson",
// "installed"}; the page then refers to the release by its "rid", one handle per release (a
// release offered again gets the handle it has). "installed" is true for the release this process
// already installed, which waits for a restart: downloading or installing it again answers at
// once without fetching anything. Once a release is installed, a release that is not newer than it
// is neither offered nor downloaded nor installed. One download or install runs at a time; a
// second one meanwhile answers kUpdateBusyText. Progress goes to the channel passed as "onEvent":
// {"event": "Started", "data": {"contentLength": n | null}}, {"event": "Progress", "data":
// {"chunkLength": n}} and {"event": "Finished"}.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "shell/updater/install.h"
#include "shell/updater/updater.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brx::shell::updater {

inline constexpr std::string_view kUpdateBusyText
    = "A shell update is already being downloaded and installed. Wait for it to finish.";

class UpdaterFacility {
public:
    using ChannelSend = std::function<void(std::uint32_t channel, const Json& message)>;

    // `settings_json` is the application context's {"endpoints": [...], "pubkey": "..."}.
    static UpdaterSettings settings_from_json(
        const Json& settings_json, std::string current_version);

    UpdaterFacility(
        UpdaterSettings settings, InstallTarget target, std::filesystem::path download_dir);

    Result<Json> check(const Json& args);
    Result<Json> download(const Json& args, const ChannelSend& send);
    Result<Json> install(const Json& args);
    Result<Json> download_and_install(const Json& args, const ChannelSend& send);
    // Forgets a release handle ("plugin:resources|close"); false when the rid is unknown.
    bool close(std::uint64_t rid);

private:
    struct Entry {
        Release release;
        std::optional<std::filesystem::path> archive;
    };
    Result<Entry> entry(const Json& args, const char* cmd);
    // Where a release stands against the update this process installed, if any: that update
    // itself, one newer than it (or any, before an install), or one the install superseded.
    enum class Standing { Installed, Offered, Superseded };
    Standing standing_locked(const Release& release) const;
    // False for the installed update (answered at once), an error for a superseded release.
    Result<bool> still_wanted(const Release& release);
    void set_installed(const Release& release);
    std::uint64_t handle_for_locked(const Release& release);
    // Held for one download or install; answers kUpdateBusyText while another one runs.
    class Busy;
    Result<Busy> start_work();
    Result<std::filesystem::path> fetch(
        const Entry& entry, const Json& args, const ChannelSend& send);

    UpdaterSettings m_settings;
    InstallTarget m_target;
    std::filesystem::path m_download_dir;
    std::mutex m_mutex;
    std::map<std::uint64_t, Entry> m_entries;
    std::uint64_t m_next_rid = 1;
    bool m_working = false;
    // The version this process installed, which runs from the next start.
    std::optional<std::string> m_installed_version;
};

} // namespace brx::shell::updater
