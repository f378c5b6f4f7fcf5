/*
 * Samples CPU time, resident memory and disk I/O of processes from /proc and turns them into JSON.
 * get_service_metrics first collects the service pids from the manager under the slot's lock,
 * which it drops at the end of that block. It then locks the shared ProcessTable, refreshes it
 * with those pids plus this process's own pid, and reads each figure back. Each refresh rebuilds
 * the table, so get finds only pids sampled by the latest refresh. A pid keeps its previous sample
 * only when its start time is unchanged.
 */
#include "services/metrics.h"

#include "core/fs.h"
#include "platform/process_stat.h"

#include <sstream>
#include <string>
#include <unistd.h>

namespace brx {

Json ServiceMetrics::to_json() const
{
    Json out = Json::object();
    out["cpu_usage"] = cpu_usage;
    out["memory_bytes"] = memory_bytes;
    out["disk_read_bytes"] = disk_read_bytes;
    out["disk_write_bytes"] = disk_write_bytes;
    out["threads"] = threads;
    return out;
}

Json SystemMetricsReport::to_json() const
{
    // A missing service becomes JSON null rather than an omitted key, so the object carries all
    // four keys.
    auto one
        = [](const std::optional<ServiceMetrics>& m) { return m ? m->to_json() : Json(nullptr); };
    Json out = Json::object();
    out["analysis"] = one(analysis);
    out["control_plane"] = one(control_plane);
    out["web"] = one(web);
    out["desktop"] = one(desktop);
    return out;
}

namespace {

    // Counters read at one moment; CPU ticks and I/O bytes are running totals, which refresh turns
    // into figures.
    struct RawSample {
        std::uint64_t start_ticks = 0;
        std::uint64_t cpu_ticks = 0;
        std::uint64_t read_bytes = 0;
        std::uint64_t write_bytes = 0;
        std::uint64_t memory_bytes = 0;
    };

    std::optional<RawSample> read_raw(pid_t pid)
    {
        std::string dir = "/proc/" + std::to_string(pid);
        auto stat = platform::read_process_stat(pid);
        // An unreadable or exited process yields no sample, so refresh skips it and get later
        // answers nothing for its pid.
        if (!stat || stat->has_exited())
            return std::nullopt;
        RawSample raw;
        raw.cpu_ticks = stat->cpu_ticks;
        raw.start_ticks = stat->start_ticks;
        // The second field of statm is resident pages; 2560 pages at a 4096-byte page size give
        // 10485760 bytes. If the file cannot be read, memory stays 0.
        if (auto statm = read_file(dir + "/statm", platform::kSmallSystemFileMaxBytes)) {
            std::istringstream in(*statm);
            std::uint64_t size = 0, resident = 0;
            if (in >> size >> resident)
                raw.memory_bytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        }
        if (auto io = read_file(dir + "/io", platform::kSmallSystemFileMaxBytes)) {
            std::istringstream in(*io);
            std::string key;
            std::uint64_t number = 0;
            // The file holds "key: value" pairs; only read_bytes and write_bytes are kept. Parsing
            // stops at the first token that is not a number, and an unreadable file leaves both at
            // 0.
            while (in >> key >> number) {
                if (key == "read_bytes:")
                    raw.read_bytes = number;
                else if (key == "write_bytes:")
                    raw.write_bytes = number;
            }
        }
        return raw;
    }

    double uptime_seconds()
    {
        auto text = read_file("/proc/uptime", platform::kSmallSystemFileMaxBytes);
        if (!text)
            return 0;
        try {
            // stod takes the first field, the seconds since boot, and stops at the space; any
            // failure counts as 0, which makes the lifetime below non-positive and the CPU figure
            // 0.
            return std::stod(*text);
        } catch (...) {
            return 0;
        }
    }

} // namespace

void ProcessTable::refresh(const std::vector<pid_t>& pids)
{
    // Only pids in this call's list enter the new map, so processes not asked for are forgotten.
    std::map<pid_t, Sample> next;
    auto now = std::chrono::steady_clock::now();
    // Clock ticks per second is the unit of both cpu_ticks and start_ticks.
    double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (pid_t pid : pids) {
        auto raw = read_raw(pid);
        if (!raw)
            continue;
        Sample sample;
        sample.start_ticks = raw->start_ticks;
        sample.cpu_ticks = raw->cpu_ticks;
        sample.read_bytes = raw->read_bytes;
        sample.write_bytes = raw->write_bytes;
        sample.memory_bytes = raw->memory_bytes;
        sample.taken = now;
        sample.figures.memory_bytes = raw->memory_bytes;

        auto previous = m_samples.find(pid);
        // The same start time means the same process; a different one means the pid was reused,
        // and the old sample must not be differenced against it.
        if (previous != m_samples.end() && previous->second.start_ticks == raw->start_ticks) {
            const Sample& before = previous->second;
            double seconds = std::chrono::duration<double>(now - before.taken).count();
            // std::min yields 0 instead of an unsigned wrap if a counter went down. For example,
            // 150 then 250 ticks at 100 ticks/s over 2 s gives 1 s of CPU, which is 50%. The
            // result can pass 100 when several threads run.
            double cpu_seconds
                = static_cast<double>(raw->cpu_ticks - std::min(raw->cpu_ticks, before.cpu_ticks))
                / ticks_per_second;
            sample.figures.cpu_usage
                = seconds > 0 ? static_cast<float>(cpu_seconds / seconds * 100.0) : 0.0f;
            sample.figures.disk_read_bytes
                = raw->read_bytes - std::min(raw->read_bytes, before.read_bytes);
            sample.figures.disk_write_bytes
                = raw->write_bytes - std::min(raw->write_bytes, before.write_bytes);
        } else {
            // On a first sighting the average covers the process's life. At 1000 s of uptime, a
            // start of 50000 ticks (500 s) and 10000 CPU ticks (100 s), the figure is 100/500 =
            // 20%.
            double lifetime
                = uptime_seconds() - static_cast<double>(raw->start_ticks) / ticks_per_second;
            double cpu_seconds = static_cast<double>(raw->cpu_ticks) / ticks_per_second;
            sample.figures.cpu_usage
                = lifetime > 0 ? static_cast<float>(cpu_seconds / lifetime * 100.0) : 0.0f;
            sample.figures.disk_read_bytes = raw->read_bytes;
            sample.figures.disk_write_bytes = raw->write_bytes;
        }
        next[pid] = sample;
    }
    m_samples = std::move(next);
}

std::optional<ServiceMetrics> ProcessTable::get(pid_t pid) const
{
    auto it = m_samples.find(pid);
    if (it == m_samples.end())
        return std::nullopt;
    return it->second.figures;
}

Result<SystemMetricsReport> get_service_metrics(ServiceManagerSlot& slot, MetricsState& state)
{
    std::optional<pid_t> pids[3];
    {
        auto guard = slot.manager.lock();
        // If the lock fails or the slot holds no manager, no service pids are collected and only
        // this process is sampled.
        if (guard && **guard) {
            for (const auto& [name, pid] : (**guard)->get_pids()) {
                for (std::size_t i = 0; i < 3; ++i) {
                    if (kServiceDescriptors[i].name == name)
                        pids[i] = static_cast<pid_t>(pid);
                }
            }
        }
    }
    auto table = state.table.lock();
    if (!table)
        return fail(table.error());
    std::vector<pid_t> wanted;
    for (const auto& pid : pids) {
        if (pid)
            wanted.push_back(*pid);
    }
    pid_t self = ::getpid();
    // This process is always sampled, and its figures fill the desktop entry.
    wanted.push_back(self);
    (**table).refresh(wanted);

    SystemMetricsReport report;
    auto lookup = [&](const std::optional<pid_t>& pid) -> std::optional<ServiceMetrics> {
        if (!pid)
            return std::nullopt;
        return (**table).get(*pid);
    };
    report.analysis = lookup(pids[0]);
    report.control_plane = lookup(pids[1]);
    report.web = lookup(pids[2]);
    report.desktop = (**table).get(self);
    return report;
}

} // namespace brx
