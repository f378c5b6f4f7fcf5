// Pid files let a later run find services that an earlier run left behind (after a crash of the
// shell, for instance). Because a pid file is only a number on disk, whoever acts on it must first
// make sure the number still names one of our services: pids are reused, files go stale, and a
// signal sent to the wrong process (or to a whole process group) does real harm. The command
// line proves nothing (a service may rewrite it, another program may copy it), so the proof is
// the process's identity recorded at launch.
#pragma once

#include "platform/process_stat.h"
#include "services/service_types.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace brx {

// A pid file holds one number and its identity record three short fields.
inline constexpr std::uint64_t kPidFileMaxBytes = 4096;

// Trims white space and parses one optional "+" and decimal digits into an unsigned 32-bit value.
std::optional<std::uint32_t> parse_pid_file_text(std::string_view text);

// Whether a parsed pid may be probed or signalled at all: never 0, never a value that as a signed
// process id would address a process group or every process, never the shell itself.
bool pid_is_signallable(std::uint32_t pid);

// Beside each pid file lies the identity of the process it names, recorded at launch
// ("<pid file>.identity"): the number, the kernel's start time and the boot id. The pid file's
// own text stays the bare number.
std::filesystem::path process_record_path(
    const std::filesystem::path& home, std::string_view pid_file_name);
std::optional<platform::ProcessIdentity> read_process_record(
    const std::filesystem::path& home, std::string_view pid_file_name);

// Beside each identity record lies the identity of the shell that launched the process
// ("<pid file>.owner"), recorded by the same writer: the process writing the pid file is that
// shell. A later start ends a recorded process only when its owner is gone; records written
// before owners were recorded have none and are judged as before.
std::filesystem::path owner_record_path(
    const std::filesystem::path& home, std::string_view pid_file_name);
std::optional<platform::ProcessIdentity> read_owner_record(
    const std::filesystem::path& home, std::string_view pid_file_name);
// The owner named by the record beside a pid file still runs (the very process, not one that got
// its number later).
bool owner_is_alive(const platform::ProcessIdentity& owner);

// Best-effort pid-file operations below HOME/run. Writing with an identity also records it and
// this process as its owner; removing a pid file removes both records too.
void write_pid_file(const std::filesystem::path& home, std::string_view file_name, std::uint32_t pid,
    const std::optional<platform::ProcessIdentity>& identity = std::nullopt);
void remove_pid_file(const std::filesystem::path& home, std::string_view file_name);

} // namespace brx
