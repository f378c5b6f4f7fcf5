// Pid files let a later run find services that an earlier run left behind (after a crash of the
// shell, for instance). Because a pid file is only a number on disk, whoever acts on it must first
// make sure the number still names one of our services: pids are reused, files go stale, and a
// signal sent to the wrong process (or to a whole process group) does real harm.
#pragma once

#include "services/service_types.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace brx {

// Trims white space and parses one optional "+" and decimal digits into an unsigned 32-bit value.
std::optional<std::uint32_t> parse_pid_file_text(std::string_view text);

// Whether a parsed pid may be probed or signalled at all: never 0, never a value that as a signed
// process id would address a process group or every process, never the shell itself.
bool pid_is_signallable(std::uint32_t pid);

enum class PidIdentity {
    Gone, // no such process, or only its zombie remains
    Matches, // a live process of this user running the named service
    Foreign, // alive, but another program or another user's process
};

// Looks the process up in /proc: the owner must be the shell's user and the command line must
// carry the service's entry point (the module, script or `next start` it was launched with).
PidIdentity identify_service_process(pid_t pid, ServiceKind kind);

// Whether the command line (NUL-separated arguments, as /proc gives it) is that of the service.
bool command_line_matches_service(std::string_view cmdline, ServiceKind kind);

// Best-effort pid-file operations below HOME/run.
void write_pid_file(
    const std::filesystem::path& home, std::string_view file_name, std::uint32_t pid);
void remove_pid_file(const std::filesystem::path& home, std::string_view file_name);

} // namespace brx
