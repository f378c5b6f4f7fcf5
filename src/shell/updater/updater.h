// The shell updater: check the feed, download the release archive with progress, check its minisign
// signature, install it.
//
// Flow: check_for_update fetches each feed endpoint in turn (placeholders filled) and answers the
// first valid release document's release when it is newer than the running shell, none when it is
// not. download_update streams the platform's archive into a file with Started / Progress /
// Finished events and keeps it only when the signature checks out against the configured key.
// install_update (install.h) puts the archive's application folder in place.
//
// Failure rule: "Could not fetch a valid release JSON from the remote" only when no endpoint gave a
// valid document and none failed in transport; a network or TLS failure answers its own text.
// Every fetch is bounded in time (a whole-request limit for the document, a stall limit for the
// archive) and in size (kMaxDocumentBytes, kMaxArchiveBytes by default), so a trickling or endless
// server ends with an error in bounded time and memory; a redirect from https to http is refused.
// A signature over another file, by another key, with a forged trusted comment or with a comment
// that does not name the release's version and platform, and a release not newer than the running
// shell, are refused before anything is installed.
#pragma once

#include "core/result.h"
#include "shell/updater/release.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brx::shell::updater {

inline constexpr std::string_view kNoValidReleaseText
    = "Could not fetch a valid release JSON from the remote";
inline constexpr std::uint64_t kMaxDocumentBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxArchiveBytes = 1024ull * 1024 * 1024;

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    // The configured minisign public key (Base64 of the key file, the key file, or the key line).
    std::string public_key;
    std::string current_version;
    std::string target = std::string(kTarget);
    std::string arch = std::string(kArch);
    std::uint64_t max_document_bytes = kMaxDocumentBytes;
    std::uint64_t max_archive_bytes = kMaxArchiveBytes;
    // Whole-request limit of a document fetch when the caller gives none.
    std::chrono::milliseconds document_timeout { std::chrono::seconds(30) };
    // An archive download that moves no byte for this long fails...
    std::chrono::seconds stall_timeout { 30 };
    // ...and one that trickles fails when it has not finished within this, unless the caller
    // gives its own limit.
    std::chrono::milliseconds archive_timeout { std::chrono::hours(1) };
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(10) };
    // Trust anchors (PEM file) used instead of the system store; for tests with their own CA.
    std::optional<std::string> ca_file {};
};

inline constexpr const char* kFeedUrlVar = "BRIVANTA_SHELL_UPDATE_FEED_URL";
inline constexpr const char* kPublicKeyVar = "BRIVANTA_SHELL_UPDATE_PUBLIC_KEY";

// Like the runtime updater's, the built-in feed and key give way to the environment: a set feed
// variable replaces the endpoints (an empty one leaves none, which switches the check off), a set
// key variable replaces the key. Deployments and tests point the shell at their own feed this way.
UpdaterSettings with_environment_overrides(UpdaterSettings settings);

// Runs every time; `timeout` bounds each endpoint's fetch (the settings' document limit when none).
Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

enum class DownloadEventKind { Started, Progress, Finished };
struct DownloadEvent {
    DownloadEventKind kind = DownloadEventKind::Started;
    // Started: the announced length, none when the server announced none.
    std::optional<std::uint64_t> content_length;
    // Progress: the bytes of this chunk.
    std::uint64_t chunk_length = 0;
};
using DownloadListener = std::function<void(const DownloadEvent&)>;

// Downloads the release's archive for this platform into `folder` (created when missing) and
// checks its signature. Answers the archive's path; on any failure nothing is left behind.
Result<std::filesystem::path> download_update(const UpdaterSettings& settings,
    const Release& release, const std::filesystem::path& folder, const DownloadListener& listener,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Checks the minisign signature (as the release document carries it) of a release's archive
// against the configured key, and that its signed trusted comment names the release's version and
// this platform (check_release_comment).
Status verify_release_signature(
    const std::filesystem::path& file, const Release& release, const UpdaterSettings& settings);

} // namespace brx::shell::updater
