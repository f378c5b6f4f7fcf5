// What the kernel says about a process (/proc/<pid>/stat): its state, parent, process group and
// CPU figures. The service supervisor uses it to tell a live service from a zombie, to check pid
// files and to measure CPU; the tests use it to find what a stop left behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace brx::platform {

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

} // namespace brx::platform
