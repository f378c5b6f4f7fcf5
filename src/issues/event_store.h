// The local event store: "issue-reporting/recent-events.jsonl" in the data directory, one compact
// JSON issue event per line, oldest first, trimmed to the newest 48 lines after every append.
// Every event the shell emits lands here first, consent or not. Nothing here reports an error:
// a store that cannot be written or read simply holds (or yields) fewer events.
//
// Appends of this process are serialised by one lock around the append and its trim, so an event
// appended by another thread is never lost to a concurrent trim; a trim writes a temporary file of
// its own and renames it over the store, so readers see the old or the new file whole. The trim
// works on bytes, so a damaged line (even one that is not valid UTF-8) only takes up a place until
// newer events push it out.
#pragma once

#include "issues/issue_event.h"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace brx {

struct AppConfig;

inline constexpr std::string_view kIssueReportingDirName = "issue-reporting";
inline constexpr std::string_view kEventStoreFileName = "recent-events.jsonl";
inline constexpr std::size_t kMaxStoredEventLines = 48;

std::filesystem::path event_store_path(const AppConfig& config);

void append_event_best_effort(const AppConfig& config, const IssueEvent& event);
// The newest readable events, at most `max_events`, oldest first. Lines that do not read are
// skipped; a store that is missing or not valid UTF-8 yields none.
std::vector<IssueEvent> load_recent_events(const AppConfig& config, std::size_t max_events);

} // namespace brx
