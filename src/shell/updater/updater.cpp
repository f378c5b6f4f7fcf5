/*
 * Checks a release feed, then downloads and verifies the platform's archive. check_for_update
 * tries each endpoint in order and lets the first document that parses decide the answer.
 * download_update checks the release's version, download entry, key, signature and signed comment
 * before fetching anything. It then streams the archive into a private ".part" file, syncs it and
 * verifies the signature over the finished file. Only then is the file renamed to its final name;
 * every failure after the part file exists unlinks it.
 */
#include "shell/updater/updater.h"

#include "core/fs.h"
#include "core/http_client.h"
#include "core/os_error.h"
#include "core/text.h"
#include "shell/updater/minisign.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace brx::shell::updater {

namespace {

    // Chooses the timeout policy in client_for: a document fetch gets a whole-request bound, an
    // archive download gets a stall bound.
    enum class Transfer { Document, Archive };

    // Every client gets the connect timeout, follows at most 5 redirects and uses ca_file in place
    // of the default trust store when it is set.
    Result<HttpClient> client_for(const UpdaterSettings& settings, Transfer transfer)
    {
        HttpClientOptions options;
        options.connect_timeout = settings.connect_timeout;
        // A document fetch is bounded as a whole; an archive download by the stall rule.
        if (transfer == Transfer::Archive)
            options.stall_timeout = settings.stall_timeout;
        options.follow_redirects = true;
        options.max_redirects = 5;
        options.ca_file = settings.ca_file;
        return HttpClient::create(options);
    }

    Status check_comment(
        const MinisignSignature& signature, const Release& release, const UpdaterSettings& settings)
    {
        return check_release_comment(signature.trusted_comment, release.version,
            platform_key(settings.target, settings.arch));
    }

    // The process id plus a process-wide atomic counter, e.g. "4100-0" and then "4100-1".
    // Concurrent downloads in one process, or in two processes, get distinct part names, so the
    // O_EXCL open below does not collide.
    std::string unique_suffix()
    {
        static std::atomic<unsigned> counter { 0 };
        return std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }

} // namespace

// A set feed variable clears the endpoints even when it is blank after trimming, which leaves
// none; the key is replaced only by a non-empty value.
UpdaterSettings with_environment_overrides(UpdaterSettings settings)
{
    if (const char* feed = std::getenv(kFeedUrlVar)) {
        settings.endpoints.clear();
        const std::string_view trimmed = trim_whitespace(feed);
        if (!trimmed.empty())
            settings.endpoints.emplace_back(trimmed);
    }
    if (const char* key = std::getenv(kPublicKeyVar); key && *key)
        settings.public_key = key;
    return settings;
}

Result<std::optional<Release>> check_for_update(
    const UpdaterSettings& settings, std::optional<std::chrono::milliseconds> timeout)
{
    TRY_ASSIGN(const HttpClient client, client_for(settings, Transfer::Document));
    const std::string platform = platform_key(settings.target, settings.arch);
    // The first failure that was not an HTTP status answer; it is reported only if no endpoint
    // decides the result.
    std::optional<std::string> transport_error;
    for (const std::string& endpoint : settings.endpoints) {
        HttpRequest request;
        request.url = fill_feed_placeholders(endpoint, settings.target, settings.arch);
        request.headers.set("Accept", "application/json");
        auto response = client.fetch_bounded(request,
            FetchBounds {
                timeout.value_or(settings.document_timeout), settings.max_document_bytes });
        if (!response) {
            // An endpoint that answers with an error status gave no valid document; a network,
            // TLS, time or size failure keeps its own text. The next endpoint may still answer.
            const bool answered = response.error().kind == FetchFailure::Transport
                && response.error().text.rfind("HTTP status ", 0) == 0;
            if (!answered && !transport_error)
                transport_error = response.error().text;
            continue;
        }
        auto release = parse_release_document(response->body, platform);
        // A document that does not parse for this platform falls through to the next endpoint.
        if (!release)
            continue;
        // The first valid document is final: when it is not newer, the answer is "no update" and
        // later endpoints are not asked.
        if (!is_newer_version(release->version, settings.current_version))
            return std::optional<Release>();
        if (!release->download)
            return fail("The release " + release->version + " offers no download for " + platform);
        return std::optional<Release>(std::move(*release));
    }
    if (transport_error)
        return fail(*transport_error);
    return fail(std::string(kNoValidReleaseText));
}

Status verify_release_signature(
    const std::filesystem::path& file, const Release& release, const UpdaterSettings& settings)
{
    if (!release.download)
        return fail("The release " + release.version + " offers no download for "
            + platform_key(settings.target, settings.arch));
    // A key or signature that fails to parse ends the check before the file is read.
    TRY_ASSIGN(const MinisignPublicKey key, parse_minisign_public_key(settings.public_key));
    TRY_ASSIGN(
        const MinisignSignature parsed, parse_minisign_signature(release.download->signature));
    // The file check covers the comment too (the global signature), so what it names is signed.
    TRY(verify_minisign_file(file, parsed, key));
    return check_comment(parsed, release, settings);
}

Result<std::filesystem::path> download_update(const UpdaterSettings& settings,
    const Release& release, const std::filesystem::path& folder, const DownloadListener& listener,
    std::optional<std::chrono::milliseconds> timeout)
{
    // All checks before create_dir_all run without touching the disk or the network.
    if (!is_newer_version(release.version, settings.current_version))
        return fail("The release " + release.version + " is not newer than the running shell "
            + settings.current_version);
    if (!release.download)
        return fail("The release " + release.version + " offers no download for "
            + platform_key(settings.target, settings.arch));
    // A key or signature that does not even parse, and a comment that names another release,
    // fail before a byte is fetched; the comment is known to be signed only once the file is
    // checked below.
    TRY(parse_minisign_public_key(settings.public_key));
    TRY_ASSIGN(
        const MinisignSignature signature, parse_minisign_signature(release.download->signature));
    TRY(check_comment(signature, release, settings));
    TRY(create_dir_all(folder));

    const std::filesystem::path final_path
        = folder / ("shell-update-" + release.version + ".tar.gz");
    const std::filesystem::path part_path
        = folder / ("." + final_path.filename().string() + "." + unique_suffix() + ".part");
    // O_EXCL with O_NOFOLLOW refuses an existing file or symlink at the part path; mode 0600 keeps
    // the partial file private.
    const int fd
        = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail("Failed to create " + path_text(part_path) + ": " + os_error_text(errno));
    // Removes the part file; every caller closes fd first.
    auto discard = [&](std::string error) -> Result<std::filesystem::path> {
        ::unlink(part_path.c_str());
        return fail(std::move(error));
    };

    auto client = client_for(settings, Transfer::Archive);
    if (!client) {
        ::close(fd);
        return discard(client.error());
    }
    HttpRequest request;
    request.url = release.download->url;
    request.total_timeout = timeout.value_or(settings.archive_timeout);
    request.headers.set("Accept", "application/octet-stream");
    std::uint64_t received = 0;
    const std::uint64_t limit = settings.max_archive_bytes;
    auto head = client->stream(
        request,
        [&](const HttpResponseHead& response) -> Status {
            TRY(error_for_status(response));
            std::optional<std::uint64_t> length;
            if (auto text = response.headers.get("Content-Length")) {
                try {
                    // A Content-Length that stoull cannot parse is treated as unannounced; the
                    // per-chunk limit below still applies.
                    length = std::stoull(*text);
                } catch (...) {
                    length.reset();
                }
            }
            if (length && *length > limit)
                return fail("The update archive (" + std::to_string(*length)
                    + " bytes) is larger than the limit of " + std::to_string(limit) + " bytes");
            if (listener)
                listener(DownloadEvent { DownloadEventKind::Started, length, 0 });
            return ok();
        },
        [&](std::string_view chunk) -> Status {
            // The size is counted before writing, so a chunk that crosses the limit is never
            // written. With limit 100 and 90 bytes received, a 20-byte chunk makes 110 and fails.
            received += chunk.size();
            if (received > limit)
                return fail("The update archive is larger than the limit of "
                    + std::to_string(limit) + " bytes");
            TRY(write_all_fd(fd, chunk));
            if (listener)
                listener(DownloadEvent { DownloadEventKind::Progress, std::nullopt, chunk.size() });
            return ok();
        });
    // The descriptor is synced and closed whatever the stream's outcome; a sync failure only
    // matters once the download itself succeeded.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!head)
        return discard("Failed to download the update: " + head.error());
    if (!synced)
        return discard("Failed to write the update: " + last_os_error_text());
    if (listener)
        listener(DownloadEvent { DownloadEventKind::Finished, std::nullopt, 0 });
    // The signature is checked on the part file, so the final name only ever holds a verified
    // archive.
    if (auto verified = verify_release_signature(part_path, release, settings); !verified)
        return discard(verified.error());
    // The part file sits in the same folder as the final path, so rename replaces any older
    // archive of that version in one step.
    if (::rename(part_path.c_str(), final_path.c_str()) != 0)
        return discard("Failed to keep the update: " + last_os_error_text());
    return final_path;
}

} // namespace brx::shell::updater
