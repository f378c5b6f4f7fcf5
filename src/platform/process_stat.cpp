/*
 * Reads and interprets /proc for the supervisor: it parses a process's stat line, lists process
 * ids, tests groups for live members and builds a process identity from the start time and the
 * boot id. Identities round-trip through compact JSON, so a record written when a service starts
 * can be compared later. VerifiedProcess::open ties these together: it opens a pidfd first, then
 * checks the live identity against the record, and only on a match hands out an object whose alive
 * and signal go through that pidfd.
 */
#include "platform/process_stat.h"

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brx::platform {

namespace {

// Accepts only when the whole text is a number that fits T, so "12a", "" or an overflowing value
// fail; names such as "self" in /proc are skipped this way.
template <class T>
bool parse_number(std::string_view text, T& out)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text)
{
    // The last ')' ends the command name, so "5 (a) b) S 1 ..." splits before " S"; at least one
    // character must follow ") ".
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size())
        return std::nullopt;
    // Fields after the command name, from field 3 (the state) on: index = field number - 3.
    std::vector<std::string_view> fields;
    // Splits on blanks and newlines, collapsing runs: fields[0] is the state (field 3), fields[1]
    // ppid, fields[2] pgrp, fields[11] utime (14), fields[12] stime (15), fields[19] starttime
    // (22).
    std::string_view rest = text.substr(close + 2);
    while (!rest.empty()) {
        const auto blank = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, blank));
        if (blank == std::string_view::npos)
            break;
        rest.remove_prefix(blank + 1);
        // A trailing newline leaves rest empty, so no empty field is added at the end.
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n'))
            rest.remove_prefix(1);
    }
    // Twenty fields reach starttime at index 19; the state must be exactly one character.
    if (fields.size() < 20 || fields[0].size() != 1)
        return std::nullopt;
    ProcessStat stat;
    stat.state = fields[0][0];
    std::uint64_t utime = 0, stime = 0;
    if (!parse_number(fields[1], stat.ppid) || !parse_number(fields[2], stat.pgrp) || !parse_number(fields[11], utime)
        || !parse_number(fields[12], stime) || !parse_number(fields[19], stat.start_ticks))
        return std::nullopt;
    // Only this process's user and system ticks; the children's times are not added.
    stat.cpu_ticks = utime + stime;
    return stat;
}

std::optional<ProcessStat> read_process_stat(pid_t pid)
{
    // Any read failure, including a process that has vanished, reads as absent.
    auto text = read_file("/proc/" + std::to_string(pid) + "/stat", kSmallSystemFileMaxBytes);
    if (!text)
        return std::nullopt;
    return parse_process_stat(*text);
}

std::vector<pid_t> list_process_ids()
{
    std::vector<pid_t> out;
    std::error_code ec;
    // The error_code form makes an unreadable /proc give an empty list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        pid_t pid = 0;
        if (parse_number(entry.path().filename().native(), pid))
            out.push_back(pid);
    }
    return out;
}

bool group_has_live_members(pid_t group)
{
    if (group <= 0)
        return false;
    // The cheap answer first: no member at all.
    if (::kill(-group, 0) != 0 && errno == ESRCH)
        return false;
    for (pid_t pid : list_process_ids()) {
        auto stat = read_process_stat(pid);
        if (stat && stat->pgrp == group && !stat->has_exited())
            return true;
    }
    return false;
}

std::optional<std::string> current_boot_id()
{
    auto text = read_file("/proc/sys/kernel/random/boot_id", kSmallSystemFileMaxBytes);
    if (!text)
        return std::nullopt;
    std::string_view id = trim_whitespace(*text);
    if (id.empty())
        return std::nullopt;
    return std::string(id);
}

std::optional<ProcessIdentity> read_process_identity(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    struct stat info { };
    // The owner of the /proc/<pid> directory stands for the process's user; a process owned by
    // another effective user gets no identity.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0 || info.st_uid != ::geteuid())
        return std::nullopt;
    auto stat = read_process_stat(pid);
    auto boot = current_boot_id();
    if (!stat || stat->has_exited() || !boot)
        return std::nullopt;
    // A reused pid gets a later start time and a reboot changes the boot id, so the three together
    // name one process.
    return ProcessIdentity { pid, stat->start_ticks, std::move(*boot) };
}

std::string process_identity_to_text(const ProcessIdentity& identity)
{
    Json record = Json::object();
    record["pid"] = identity.pid;
    record["start_ticks"] = identity.start_ticks;
    record["boot_id"] = identity.boot_id;
    return to_json_compact(record);
}

std::optional<ProcessIdentity> process_identity_from_text(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& record = *parsed;
    auto pid = record.find("pid");
    auto start = record.find("start_ticks");
    auto boot = record.find("boot_id");
    if (pid == record.end() || start == record.end() || boot == record.end()
        || !pid->is_number_unsigned() || !start->is_number_unsigned() || !boot->is_string())
        return std::nullopt;
    // Limited to 1..0x7fffffff so the cast to pid_t keeps the value positive.
    const auto number = pid->get<std::uint64_t>();
    if (number == 0 || number > 0x7fffffffu)
        return std::nullopt;
    ProcessIdentity identity;
    identity.pid = static_cast<pid_t>(number);
    identity.start_ticks = start->get<std::uint64_t>();
    identity.boot_id = boot->get<std::string>();
    // An empty boot id is refused; current_boot_id never returns one either.
    if (identity.boot_id.empty())
        return std::nullopt;
    return identity;
}

IdentityCheck VerifiedProcess::open(
    pid_t pid, const std::optional<ProcessIdentity>& recorded, std::optional<VerifiedProcess>& out)
{
    // Cleared first, so every answer other than Matches leaves out empty.
    out.reset();
    if (pid <= 0)
        return IdentityCheck::Gone;
    // The pidfd first, the check after: if the number changed hands in between, the check sees
    // the newcomer and refuses, and if it did not, the pidfd holds the process that was checked.
    // Called through syscall(): the C library's header for these two is not ready for C++ here.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Only ESRCH from pidfd_open counts as Gone; any other failure is treated as Foreign.
    if (!fd)
        return errno == ESRCH ? IdentityCheck::Gone : IdentityCheck::Foreign;
    // A zombie can still be given a pidfd, so its stat state is what reports it as Gone.
    auto stat = read_process_stat(pid);
    if (!stat || stat->has_exited())
        return IdentityCheck::Gone;
    auto now = read_process_identity(pid);
    // Without a record, or when the process cannot be identified (another user's, or the boot id
    // unreadable), or when its start time differs, the answer is Foreign.
    if (!recorded || !now || *now != *recorded)
        return IdentityCheck::Foreign;
    // A service started in its own group has pgrp equal to its pid, which sets leads_group.
    out.emplace(VerifiedProcess(std::move(fd), pid, stat->pgrp == pid));
    // Checked last through the pidfd: a process that ended during the checks gives Gone instead of
    // a handle to a dead process.
    if (!out->alive()) {
        out.reset();
        return IdentityCheck::Gone;
    }
    return IdentityCheck::Matches;
}

bool VerifiedProcess::alive() const
{
    // A pidfd turns readable when its process ends.
    pollfd watch { m_fd.get(), POLLIN, 0 };
    int ready;
    do {
        // A timeout of 0 makes poll a non-blocking test; 1 means ended, 0 means alive, and a poll
        // error counts as not alive.
        ready = ::poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

// Errors, such as the process having ended, are ignored; the signal can reach only the process the
// pidfd holds.
void VerifiedProcess::signal(int sig) const
{
    (void)::syscall(SYS_pidfd_send_signal, m_fd.get(), sig, nullptr, 0);
}

} // namespace brx::platform
