// The shared state that owns the running services: an optional ServiceManager under a poisonable
// lock, plus what keeps start-ups orderly. Start-ups (a page reload, a retry) are serialised by
// `start_mutex`; `generation` moves on with every manager stored and every stop of its services
// (a restart's, the page's, a database reset's), so a health wait or a crash monitor started for
// services that are gone notices it and ends, leaving at most one of each per running set.
//
// Restarts hold `start_mutex` too, from their stop to their start, and a deliberate stop that
// comes while a restart pauses is counted in `stops`, so the restart does not start the services
// again behind its back.
//
// The exit path closes the slot and then waits for a start-up in progress: such a start-up may
// already have launched services that are not in the slot yet, and the process ends right after
// the exit path, so it either stores them in time to be stopped or stops them itself.
#pragma once

#include "core/events.h"
#include "core/poisonable_mutex.h"
#include "services/service_manager.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace brx {

struct ServiceManagerSlot {
    PoisonableMutex<std::optional<ServiceManager>> manager;
    std::mutex start_mutex;
    // Changed only while `manager` is locked.
    std::atomic<std::uint64_t> generation { 0 };
    // Set once by the exit path: from then on no start-up launches services or stores a manager.
    std::atomic<bool> closing { false };
    // Counts the deliberate stops of the services (stop_services, reset_database); changed only
    // while `manager` is locked. A restart that sees it change while it pauses leaves the
    // services stopped: the later stop wins.
    std::atomic<std::uint64_t> stops { 0 };
};

// What the first half of a restart leaves for the second.
struct RestartStop {
    // The supervisor's own settings copy (the ports the services ran with).
    AppConfig settings;
    // `stops` as it stood right after this stop.
    std::uint64_t stops_seen = 0;
};

// The first half of every restart (the page's command and the menu item), called with
// `start_mutex` held so restarts and start-ups never interleave: stops the slot's services (with
// progress events when `emit` is given) and retires their generation, so the health wait and the
// crash monitor that watched them end without another event or record. The manager stays in the
// slot. Answers nullopt for an empty slot and the lock's text for a poisoned one.
Result<std::optional<RestartStop>> stop_for_restart(
    ServiceManagerSlot& slot, const EventEmitter* emit);

// A deliberate stop (the page's stop, the database reset): stops the slot's services, counts the
// stop, so a restart that pauses meanwhile leaves them stopped, and retires their generation, so
// the health wait and the crash monitor that watched them end without another event or record.
// The manager stays in the slot; an empty slot only counts the stop. Answers the lock's text for
// a poisoned slot.
Status stop_deliberately(ServiceManagerSlot& slot);

// Set once by the first exit path; the services are stopped once per process.
struct ExitLatch {
    std::atomic<bool> done { false };
};

// The exit hook: stops the services once, with progress events, keeping the manager in the slot.
// Closes the slot first and waits for a start-up in progress to end, so that nothing it launched
// outlives the process.
void run_cleanup(ExitLatch& latch, ServiceManagerSlot& slot, const EventEmitter& emit);

struct CrashMonitorOptions {
    std::chrono::milliseconds interval { 5000 };
    // The slot generation of the manager this monitor watches.
    std::uint64_t generation = 0;
};

// The body of the "crash-monitor" thread: every interval, checks the children of the manager in
// the slot and reports each unexpected exit to the page and to the issue reporter. Ends when the
// slot is empty, poisoned, stopping, not running, or holds a newer manager.
void run_crash_monitor(
    std::shared_ptr<ServiceManagerSlot> slot, EventEmitter emit, CrashMonitorOptions options);

// Starts run_crash_monitor on a detached thread named "crash-monitor"; answers the system's text
// when the thread cannot be created.
Status start_crash_monitor(
    std::shared_ptr<ServiceManagerSlot> slot, EventEmitter emit, CrashMonitorOptions options);

} // namespace brx
