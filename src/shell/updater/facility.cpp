/*
 * Answers the page's updater commands, keeping a numbered handle per offered release in m_entries.
 * check queries the feed and hands out a handle; download stores the fetched archive on that
 * handle's entry; install needs that archive; download_and_install does both in one call and keeps
 * no archive. Each of the three working commands looks up its handle, takes the Busy guard so only
 * one runs at a time, and checks the release against the version installed in this run. m_mutex
 * guards the entries, the next handle, the busy flag and the installed version; it is held only
 * for short reads and writes, never across the network or disk work.
 */
#include "shell/updater/facility.h"

#include <optional>
#include <utility>

namespace brx::shell::updater {

namespace {

    // A missing, non-numeric, zero or negative timeout gives none; a fraction is cut off, so
    // 1500.9 becomes 1500 ms.
    std::optional<std::chrono::milliseconds> timeout_arg(const Json& args)
    {
        auto found = args.find("timeout");
        if (found == args.end() || !found->is_number() || found->get<double>() <= 0)
            return std::nullopt;
        return std::chrono::milliseconds(static_cast<std::int64_t>(found->get<double>()));
    }

    // Reads onEvent.__brxChannel. It must be an integer from 1 to UINT32_MAX; anything else means
    // no progress messages are sent, and the download still runs.
    std::optional<std::uint32_t> channel_arg(const Json& args)
    {
        auto found = args.find("onEvent");
        if (found == args.end() || !found->is_object())
            return std::nullopt;
        auto id = found->find("__brxChannel");
        if (id == found->end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0
            || id->get<std::int64_t>() > UINT32_MAX)
            return std::nullopt;
        return static_cast<std::uint32_t>(id->get<std::int64_t>());
    }

    // Finished carries no "data" key; Started sends null for a content length that is not known.
    Json event_json(const DownloadEvent& event)
    {
        Json message = Json::object();
        switch (event.kind) {
        case DownloadEventKind::Started:
            message["event"] = "Started";
            message["data"] = Json::object();
            message["data"]["contentLength"]
                = event.content_length ? Json(*event.content_length) : Json(nullptr);
            break;
        case DownloadEventKind::Progress:
            message["event"] = "Progress";
            message["data"] = Json::object();
            message["data"]["chunkLength"] = event.chunk_length;
            break;
        case DownloadEventKind::Finished:
            message["event"] = "Finished";
            break;
        }
        return message;
    }

} // namespace

// A move-only guard. Moving it empties the source, so only the last holder clears m_working when
// it is destroyed. The move constructor is what lets start_work return it inside a Result.
class UpdaterFacility::Busy {
public:
    explicit Busy(UpdaterFacility& facility)
        : m_facility(&facility)
    {
    }
    Busy(Busy&& other) noexcept
        : m_facility(std::exchange(other.m_facility, nullptr))
    {
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    Busy& operator=(Busy&&) = delete;
    ~Busy()
    {
        if (!m_facility)
            return;
        std::lock_guard lock(m_facility->m_mutex);
        m_facility->m_working = false;
    }

private:
    UpdaterFacility* m_facility;
};

// Testing and setting the flag under one lock keeps two workers from both getting past this point.
Result<UpdaterFacility::Busy> UpdaterFacility::start_work()
{
    std::lock_guard lock(m_mutex);
    if (m_working)
        return fail(std::string(kUpdateBusyText));
    m_working = true;
    return Busy(*this);
}

// The caller holds m_mutex. With nothing installed in this run, every release is Offered.
// Otherwise an equal version is Installed; one that is_newer_version ranks above the installed one
// is Offered; any other is Superseded.
UpdaterFacility::Standing UpdaterFacility::standing_locked(const Release& release) const
{
    if (!m_installed_version)
        return Standing::Offered;
    if (*m_installed_version == release.version)
        return Standing::Installed;
    // Once an update is installed in this run, an older or equal release would take the user
    // back from what the next start runs.
    return is_newer_version(release.version, *m_installed_version) ? Standing::Offered
                                                                   : Standing::Superseded;
}

Result<bool> UpdaterFacility::still_wanted(const Release& release)
{
    std::lock_guard lock(m_mutex);
    switch (standing_locked(release)) {
    case Standing::Installed:
        return false;
    case Standing::Superseded:
        return fail("The release " + release.version + " is not newer than the update "
            + m_installed_version.value_or("") + " already installed; restart to run that one");
    case Standing::Offered:
        break;
    }
    return true;
}

void UpdaterFacility::set_installed(const Release& release)
{
    std::lock_guard lock(m_mutex);
    m_installed_version = release.version;
}

// Entries of "endpoints" that are not strings are skipped. A missing or non-string "pubkey" leaves
// the settings' default key.
UpdaterSettings UpdaterFacility::settings_from_json(
    const Json& settings_json, std::string current_version)
{
    UpdaterSettings settings;
    if (auto endpoints = settings_json.find("endpoints");
        endpoints != settings_json.end() && endpoints->is_array())
        for (const Json& endpoint : *endpoints)
            if (endpoint.is_string())
                settings.endpoints.push_back(endpoint.get<std::string>());
    if (auto key = settings_json.find("pubkey"); key != settings_json.end() && key->is_string())
        settings.public_key = key->get<std::string>();
    settings.current_version = std::move(current_version);
    return settings;
}

UpdaterFacility::UpdaterFacility(
    UpdaterSettings settings, InstallTarget target, std::filesystem::path download_dir)
    : m_settings(std::move(settings))
    , m_target(std::move(target))
    , m_download_dir(std::move(download_dir))
{
}

// The feed query runs without the lock. A superseded release answers null, the same as no update.
// The installed one is still answered, with "installed" true.
Result<Json> UpdaterFacility::check(const Json& args)
{
    TRY_ASSIGN(auto release, check_for_update(m_settings, timeout_arg(args)));
    if (!release)
        return Json(nullptr);
    std::lock_guard lock(m_mutex);
    const Standing standing = standing_locked(*release);
    if (standing == Standing::Superseded)
        return Json(nullptr);
    Json answer = Json::object();
    answer["rid"] = handle_for_locked(*release);
    answer["currentVersion"] = m_settings.current_version;
    answer["version"] = release->version;
    answer["date"] = release->pub_date ? Json(*release->pub_date) : Json(nullptr);
    answer["body"] = release->notes ? Json(*release->notes) : Json(nullptr);
    answer["rawJson"] = release->raw;
    answer["installed"] = standing == Standing::Installed;
    return answer;
}

std::uint64_t UpdaterFacility::handle_for_locked(const Release& release)
{
    // One handle per release: the page checks after every start-up and on demand and lets its
    // handles go, so a release offered again is answered with the handle it already has (and the
    // archive downloaded for it). A release is the version with its download: a feed that
    // changes the archive or its signature offers another release.
    for (const auto& [rid, entry] : m_entries) {
        if (entry.release.version == release.version && entry.release.download == release.download)
            return rid;
    }
    // Handles start at 1 and only grow, so a closed handle's number is never reused, and entry()
    // can reject zero and negative values outright.
    const std::uint64_t rid = m_next_rid++;
    Entry entry { release, std::nullopt };
    // The document is answered to the page once; the handle needs only what the download does.
    entry.release.raw = Json();
    entry.release.notes.reset();
    entry.release.pub_date.reset();
    m_entries.emplace(rid, std::move(entry));
    return rid;
}

// The entry is returned as a copy. The caller then works on it without the lock, and a close()
// meanwhile does not pull it away from under a running download.
Result<UpdaterFacility::Entry> UpdaterFacility::entry(const Json& args, const char* cmd)
{
    auto rid = args.find("rid");
    if (rid == args.end() || !rid->is_number_integer() || rid->get<std::int64_t>() <= 0)
        return fail(std::string("invalid args `rid` for command `") + cmd + "`");
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(static_cast<std::uint64_t>(rid->get<std::int64_t>()));
    if (found == m_entries.end())
        return fail("The update handle is unknown or was closed");
    return found->second;
}

Result<std::filesystem::path> UpdaterFacility::fetch(
    const Entry& entry, const Json& args, const ChannelSend& send)
{
    const auto channel = channel_arg(args);
    // Without both a channel and a send function, events are dropped.
    DownloadListener listener = [&](const DownloadEvent& event) {
        if (channel && send)
            send(*channel, event_json(event));
    };
    return download_update(m_settings, entry.release, m_download_dir, listener, timeout_arg(args));
}

Result<Json> UpdaterFacility::download(const Json& args, const ChannelSend& send)
{
    TRY_ASSIGN(const Entry found, entry(args, "plugin:updater|download"));
    // The guard lives until the command returns. Because it is taken before still_wanted, no other
    // install can change m_installed_version between the check and the work.
    TRY_ASSIGN(const Busy busy, start_work());
    TRY_ASSIGN(const bool wanted, still_wanted(found.release));
    if (!wanted)
        return Json(nullptr);
    TRY_ASSIGN(const auto archive, fetch(found, args, send));
    // The archive is recorded only if the handle is still open; a close during the download leaves
    // the file unrecorded. The "rid" was already checked by entry().
    std::lock_guard lock(m_mutex);
    if (auto it = m_entries.find(static_cast<std::uint64_t>(args["rid"].get<std::int64_t>()));
        it != m_entries.end())
        it->second.archive = archive;
    return Json(nullptr);
}

Result<Json> UpdaterFacility::install(const Json& args)
{
    TRY_ASSIGN(const Entry found, entry(args, "plugin:updater|install"));
    TRY_ASSIGN(const Busy busy, start_work());
    // The release already installed answers at once, also after a download that found it
    // installed and so fetched nothing.
    TRY_ASSIGN(const bool wanted, still_wanted(found.release));
    if (!wanted)
        return Json(nullptr);
    // An install needs a download finished on this handle in this process.
    if (!found.archive)
        return fail("The update has not been downloaded yet");
    // The signature was checked when the download finished; the file is checked again in case
    // anything changed it since.
    TRY(verify_release_signature(*found.archive, found.release, m_settings));
    TRY(install_update(*found.archive, m_target));
    set_installed(found.release);
    std::error_code ec;
    // The entry keeps the archive's path after this. A later install of the same release is
    // answered by still_wanted as Installed and never reaches the path.
    std::filesystem::remove(*found.archive, ec);
    return Json(nullptr);
}

Result<Json> UpdaterFacility::download_and_install(const Json& args, const ChannelSend& send)
{
    TRY_ASSIGN(const Entry found, entry(args, "plugin:updater|download_and_install"));
    TRY_ASSIGN(const Busy busy, start_work());
    // The release already installed is not fetched again; it waits for the restart.
    TRY_ASSIGN(const bool wanted, still_wanted(found.release));
    if (!wanted)
        return Json(nullptr);
    TRY_ASSIGN(const auto archive, fetch(found, args, send));
    // The archive is removed whether the install succeeded or failed, before any error is passed
    // on, so a retry fetches it again.
    auto installed = install_update(archive, m_target);
    std::error_code ec;
    std::filesystem::remove(archive, ec);
    TRY(installed);
    set_installed(found.release);
    return Json(nullptr);
}

// Closing a handle whose download is still running only drops its entry; the download goes on with
// its own copy.
bool UpdaterFacility::close(std::uint64_t rid)
{
    std::lock_guard lock(m_mutex);
    return m_entries.erase(rid) > 0;
}

} // namespace brx::shell::updater
