// Process metrics for the page's metrics display: CPU, resident memory and disk traffic of the
// three services and of the shell itself, read from /proc. One ProcessTable lives for the whole
// run, so the CPU and disk figures of each call cover the interval since the previous call.
#pragma once

#include "core/json.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "services/service_slot.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace brx {

struct ServiceMetrics {
    float cpu_usage = 0; // percent of one core over the interval
    std::uint64_t memory_bytes = 0;
    std::uint64_t disk_read_bytes = 0;
    std::uint64_t disk_write_bytes = 0;
    std::uint64_t threads = 0; // always 0

    Json to_json() const;
};

struct SystemMetricsReport {
    std::optional<ServiceMetrics> analysis;
    std::optional<ServiceMetrics> control_plane;
    std::optional<ServiceMetrics> web;
    std::optional<ServiceMetrics> desktop;

    Json to_json() const;
};

// The figures of processes between refreshes. A process seen for the first time (or a pid now
// used by another process) reports its figures since it started: CPU averaged over its life, disk
// bytes in total.
class ProcessTable {
public:
    // Samples the given processes; others are forgotten.
    void refresh(const std::vector<pid_t>& pids);
    std::optional<ServiceMetrics> get(pid_t pid) const;

private:
    struct Sample {
        std::uint64_t start_ticks
            = 0; // start time since boot, identifies the process across refreshes
        std::uint64_t cpu_ticks = 0;
        std::uint64_t read_bytes = 0;
        std::uint64_t write_bytes = 0;
        std::uint64_t memory_bytes = 0;
        std::chrono::steady_clock::time_point taken;
        ServiceMetrics figures;
    };
    std::map<pid_t, Sample> m_samples;
};

struct MetricsState {
    PoisonableMutex<ProcessTable> table;
};

Result<SystemMetricsReport> get_service_metrics(ServiceManagerSlot& slot, MetricsState& state);

} // namespace brx
