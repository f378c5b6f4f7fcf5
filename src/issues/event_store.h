// The local event store: "issue-reporting/recent-events.jsonl" in the data directory, one compact
// JSON issue event per line, oldest first, trimmed to the newest 48 lines after every append.
// Every event the shell emits lands here first, consent or not. Nothing here reports an error:
// a store that cannot be written or read simply holds (or yields) fewer events.
//
// Appends of this process are serialised by one lock around the append and its trim, so an event
// appended by another thread is never lost to a concurrent trim; a trim writes the one temporary
// sibling "recent-events.jsonl.tmp" and renames it over the store, so readers see the old or the
// new file whole, and a trim cut short by a kill leaves only that file, which the next trim
// overwrites. An append that fails or is cut short is taken back whole. The trim and the reader
// work line by line on bytes, so a damaged line (even one that is not valid UTF-8) is skipped on
// its own and only takes up a place until newer events push it out. Both read at most the store's
// newest 16 MiB: a store that grew past that (a damaged line of many megabytes, or trims that
// failed on a full disk) is read from its end, the first, possibly partial, line of what is read
// dropped, and the next append trims it back.
#pragma once

#include "issues/issue_event.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brx {

struct AppConfig;

inline constexpr std::string_view kIssueReportingDirName = "issue-reporting";
inline constexpr std::string_view kEventStoreFileName = "recent-events.jsonl";
inline constexpr std::size_t kMaxStoredEventLines = 48;

std::filesystem::path event_store_path(const AppConfig& config);

// Appends the event's line. With an id, the line also keeps the id the event's envelope carries
// (an "event_id" key after the event's own keys, which readers of the bare record pass over), so
// the id survives a restart.
void append_event_best_effort(const AppConfig& config, const IssueEvent& event,
    const std::optional<std::string>& event_id = std::nullopt);
// The newest readable events, at most `max_events`, oldest first. Lines that do not read (invalid
// UTF-8 included) are skipped one by one; a missing store yields none.
std::vector<IssueEvent> load_recent_events(const AppConfig& config, std::size_t max_events);

struct StoredIssueEvent {
    IssueEvent event;
    // The id kept with the event: absent in lines written without one (older stores), or when the
    // kept text is not an event id.
    std::optional<std::string> event_id;
};
// load_recent_events with the ids kept beside the events.
std::vector<StoredIssueEvent> load_recent_stored_events(
    const AppConfig& config, std::size_t max_events);

} // namespace brx
