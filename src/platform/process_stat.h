// What the kernel says about a process (/proc/<pid>/stat): its state, parent, process group and
// CPU figures. The service supervisor uses it to tell a live service from a zombie, to check pid
// files and to measure CPU; the tests use it to find what a stop left behind.
//
// It is also the one place that says whether a process number still names the process we
// started. A process can rewrite its title and command line at will (`next start` does), but not
// the moment the kernel created it; with the machine's boot id beside it, that start time tells
// our process from any later one that happens to get the same number.
#pragma once

#include "core/process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace brx::platform {

// Read bound of the short system files the platform layer reads (/proc/<pid>/stat, the boot id,
// /proc/meminfo, /etc/os-release and the like); /proc/cpuinfo, with a block per processor, has
// its own.
inline constexpr std::uint64_t kSmallSystemFileMaxBytes = 1 << 20;
inline constexpr std::uint64_t kCpuInfoMaxBytes = 64 << 20;

struct ProcessStat {
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
    std::uint64_t cpu_ticks = 0;   // user + system time, in clock ticks
    std::uint64_t start_ticks = 0; // start time after boot, in clock ticks

    // A zombie or a process being torn down: it runs no code any more.
    bool has_exited() const { return state == 'Z' || state == 'X'; }
};

// Parses the text of /proc/<pid>/stat; the command name in parentheses may itself hold ")" or
// blanks, so the fields are counted from the last ")".
std::optional<ProcessStat> parse_process_stat(std::string_view text);
// Absent when the process is gone (or the file cannot be read).
std::optional<ProcessStat> read_process_stat(pid_t pid);
// The ids of every process visible in /proc.
std::vector<pid_t> list_process_ids();
// Some member of the process group still runs code (zombies waiting for a reaper do not count).
bool group_has_live_members(pid_t group);

// One process for as long as the machine runs: its number, when the kernel started it, and the
// boot that start time counts from.
struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::string boot_id;

    bool operator==(const ProcessIdentity&) const = default;
};

// This boot's id (/proc/sys/kernel/random/boot_id), absent when it cannot be read.
std::optional<std::string> current_boot_id();
// The identity of a live process of this user; absent when it is gone, a zombie, or another
// user's.
std::optional<ProcessIdentity> read_process_identity(pid_t pid);

// A record of our own process: compact JSON {"pid":..,"start_ticks":..,"boot_id":".."}.
std::string process_identity_to_text(const ProcessIdentity& identity);
std::optional<ProcessIdentity> process_identity_from_text(std::string_view text);

enum class IdentityCheck {
    Gone, // no such process, or only its zombie remains
    Matches, // the very process that was recorded, alive
    Foreign, // alive, but not that process (a reused number, another user's, nothing recorded)
};

// A live process held by a pidfd, checked against its record after the pidfd was opened: a
// signal through it reaches that process and never one that got its number later.
class VerifiedProcess {
public:
    // `recorded` absent: whatever runs as `pid` is foreign (Gone when nothing does).
    static IdentityCheck open(
        pid_t pid, const std::optional<ProcessIdentity>& recorded, std::optional<VerifiedProcess>& out);

    pid_t pid() const { return m_pid; }
    // Leads its own process group (our services do).
    bool leads_group() const { return m_leads_group; }
    // False once the process has ended (also while it waits as a zombie for its reaper).
    bool alive() const;
    void signal(int sig) const;

private:
    VerifiedProcess(UniqueFd fd, pid_t pid, bool leads_group)
        : m_fd(std::move(fd))
        , m_pid(pid)
        , m_leads_group(leads_group)
    {
    }
    UniqueFd m_fd;
    pid_t m_pid = 0;
    bool m_leads_group = false;
};

} // namespace brx::platform
