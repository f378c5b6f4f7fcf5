// What the runtime preparation needs of the application: its resource directory (where the
// shipped "payload.tar.gz" lies) and a way to send events to the page. The desktop host builds one
// from the platform seam and its window; tools and tests build their own.
#pragma once

#include "core/events.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace brx::payload {

inline constexpr const char* kBundledPayloadFileName = "payload.tar.gz";

struct RuntimeHost {
    std::function<Result<std::filesystem::path>()> resource_dir;
    EventEmitter emit = null_event_emitter();
    // Called after every archive entry unpacked from the shipped payload, with the number of
    // entries so far. Optional; a progress display (or a test that interrupts the unpacking at a
    // known point) hooks in here.
    std::function<void(std::uint64_t entries)> on_entry_extracted;
    // While the shipped payload unpacks, its "active" step event is repeated at most once per
    // `extract_heartbeat_interval` as measured by `steady_now`, for as long as entries or blocks of
    // file data keep landing: the page gives up on a start that stays silent for minutes, and a
    // first unpack on a slow disk may take longer than that. Tests set a clock of their own.
    std::function<std::chrono::steady_clock::time_point()> steady_now
        = [] { return std::chrono::steady_clock::now(); };
    std::chrono::milliseconds extract_heartbeat_interval { 5000 };
};

// The host of the running application: the platform's resource directory and `emit`.
RuntimeHost application_runtime_host(EventEmitter emit);

} // namespace brx::payload
