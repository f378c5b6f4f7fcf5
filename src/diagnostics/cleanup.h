// The storage clean-up actions of the diagnostics screen: empty the per-jam analysis outputs
// ("artifacts/jams"), empty the logs folder ("logs"), and remove this application's own WebKit
// cache and data folders. Each answers the bytes it freed or the first failure's text; what was
// removed before a failure stays removed.
//
// Safety: nothing follows a symbolic link, at the root or inside. A link inside is removed as a
// link; for the two emptying actions a link anywhere below the data directory on the way to the
// folder ("artifacts", "jams", "logs") is refused (its target lies outside the data directory),
// and the webview folders are removed as links when they are links. Removal walks with descriptors
// (openat with O_NOFOLLOW), so a directory swapped for a link during the walk is not followed
// either. Log files that a running process holds open are truncated in place instead of unlinked:
// the services keep writing to them (they open their logs with O_APPEND, so they continue at the
// new end), and the space is really freed. A held-open log with other hard links (a `cp -al`
// snapshot) only loses its name here, so the snapshot keeps its content.
//
// Two clean-ups may run at once (a double click), and services write in these folders meanwhile:
// an entry that is gone by the time the walk reaches it is done, not a failure.
#pragma once

#include "config/app_config.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace brx::cleanup {

Result<std::uint64_t> cleanup_analysis_artifacts(const AppConfig& config);
Result<std::uint64_t> cleanup_logs(const AppConfig& config);
// The webview folders that the shell hands to WebKit at start-up (platform::webview_cache_dir and
// webview_data_dir); never the data directory itself.
Result<std::uint64_t> cleanup_webview_cache();

enum class OpenFiles { Remove, TruncateHeldOpen };
// Called with each entry (its directory's descriptor and its name) after the walk has looked at it
// and before it removes it: the moment another process may act on the same entry. Tests use it to
// place such a concurrent change exactly there.
using EntryHook = std::function<void(int dir_fd, const std::string& name)>;
// Empties the directory without following links; a missing path is success, a path that is a link
// or not a directory fails. With TruncateHeldOpen, regular files that some process holds open (and
// that have no other name) are truncated to 0 bytes and kept.
Status remove_dir_contents(const std::filesystem::path& path,
    OpenFiles open_files = OpenFiles::Remove, const EntryHook& before_entry = {});

// Removes the entry `name` of the directory `dir_fd` with everything inside, never following a
// link (a link goes as the link); an entry already gone is success.
Status remove_entry(int dir_fd, const std::string& name);

std::uint64_t path_size_bytes(const std::filesystem::path& path);

} // namespace brx::cleanup
