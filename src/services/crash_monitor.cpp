/*
 * Stops the services held in a shared slot and watches them for crashes. Stops go through the
 * slot's manager lock. The slot's generation counter tells a monitor thread that its manager was
 * stopped, and the stops counter counts deliberate stops. The monitor polls under the lock, then
 * emits events and reports exits outside it.
 */
#include "config/app_config.h"
#include "core/os_error.h"
#include "core/panic.h"
#include "services/issue_seam.h"
#include "services/service_slot.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace brx {

void run_cleanup(ExitLatch& latch, ServiceManagerSlot& slot, const EventEmitter& emit)
{
    // The latch lets only the first caller through, and closing is set before start_mutex is
    // waited for.
    if (latch.done.exchange(true))
        return;
    slot.closing.store(true);
    // A start-up holds this lock from before it launches the services until it has handed the
    // manager over; once it is ours, whatever that start-up launched is either in the slot or
    // already stopped again.
    std::lock_guard serial(slot.start_mutex);
    auto guard = slot.manager.lock();
    // If the manager lock cannot be had, nothing is stopped.
    if (!guard)
        return;
    std::optional<ServiceManager>& manager = **guard;
    if (manager)
        manager->stop_all_with_emitter(&emit);
}

Result<std::optional<RestartStop>> stop_for_restart(
    ServiceManagerSlot& slot, const EventEmitter* emit)
{
    auto guard = slot.manager.lock();
    if (!guard)
        return fail(guard.error());
    std::optional<ServiceManager>& manager = **guard;
    if (!manager)
        return std::optional<RestartStop>();
    // The config is copied before the stop so the caller keeps it after the services are gone.
    RestartStop stop { manager->config(), 0 };
    manager->stop_all_with_emitter(emit);
    // A monitor started for the old manager sees the new generation at its next poll and ends.
    slot.generation.fetch_add(1);
    stop.stops_seen = slot.stops.load();
    return std::optional<RestartStop>(std::move(stop));
}

Status stop_deliberately(ServiceManagerSlot& slot)
{
    auto guard = slot.manager.lock();
    if (!guard)
        return fail(guard.error());
    if (std::optional<ServiceManager>& manager = **guard)
        manager->stop_all();
    // The stop is counted even when the slot holds no manager.
    slot.stops.fetch_add(1);
    slot.generation.fetch_add(1);
    return ok();
}

void run_crash_monitor(
    std::shared_ptr<ServiceManagerSlot> slot, EventEmitter emit, CrashMonitorOptions options)
{
    for (;;) {
        std::this_thread::sleep_for(options.interval);
        std::vector<ServiceExitedPayload> exits;
        std::filesystem::path home;
        {
            auto guard = slot->manager.lock();
            if (!guard)
                return;
            // The monitor ends for good on a new generation, on a failed lock, or when the manager
            // is gone, not running or stopping.
            if (slot->generation.load() != options.generation)
                return;
            std::optional<ServiceManager>& manager = **guard;
            if (!manager || !manager->running() || manager->stopping())
                return;
            exits = manager->check_children_for_crashes();
            home = manager->config().vexmold_home;
        }
        // The lock is already released here, so emitting and reporting never hold up a stop. The
        // config is reloaded from home for each exit; if it cannot be loaded, the report is
        // skipped after the event has been sent.
        for (const auto& exit : exits) {
            if (emit)
                emit(kServiceExitedEvent, exit.to_json());
            auto config = load_or_create_from(home);
            if (!config)
                continue;
            issue_seam::report_service_exit(*config, exit);
        }
    }
}

Status start_crash_monitor(
    std::shared_ptr<ServiceManagerSlot> slot, EventEmitter emit, CrashMonitorOptions options)
{
    // The std::thread constructor throws system_error when no thread can be started, and that is
    // returned as a failure.
    try {
        std::thread thread([slot = std::move(slot), emit = std::move(emit), options]() mutable {
            set_current_thread_name("crash-monitor");
            catch_panic([&] { run_crash_monitor(std::move(slot), std::move(emit), options); });
        });
        thread.detach();
    } catch (const std::system_error& error) {
        return fail(error_code_text(error.code()));
    }
    return ok();
}

} // namespace brx
