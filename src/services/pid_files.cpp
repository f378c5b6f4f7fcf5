/*
 * Reads and writes pid files under HOME/run, together with the identity and owner records beside
 * them. write_pid_file puts the identity and owner records in place before the bare-number pid
 * file, or clears stale records when no matching identity is given. remove_pid_file deletes all
 * three files. The parse and signallable checks screen a number before anyone acts on it.
 */
#include "services/pid_files.h"

#include "core/fs.h"
#include "platform/process_stat.h"
#include "core/text.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace brx {

std::optional<std::uint32_t> parse_pid_file_text(std::string_view text)
{
    std::string_view digits = trim_whitespace(text);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    // The value is held in 64 bits and checked after each digit, so it never overflows. For
    // example, " +42\n" gives 42, while "-1" and "4294967296" give nothing.
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool pid_is_signallable(std::uint32_t pid)
{
    // Values above INT32_MAX would turn negative as pid_t, and kill treats negative values and 0
    // as process groups.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX))
        return false;
    return static_cast<pid_t>(pid) != ::getpid();
}

std::filesystem::path process_record_path(
    const std::filesystem::path& home, std::string_view pid_file_name)
{
    return home / "run" / (std::string(pid_file_name) + ".identity");
}

namespace {

    std::optional<platform::ProcessIdentity> read_identity_file(const std::filesystem::path& path)
    {
        // The read is capped at kPidFileMaxBytes.
        auto text = read_text_file(path, kPidFileMaxBytes);
        if (!text)
            return std::nullopt;
        return platform::process_identity_from_text(*text);
    }

} // namespace

std::optional<platform::ProcessIdentity> read_process_record(
    const std::filesystem::path& home, std::string_view pid_file_name)
{
    return read_identity_file(process_record_path(home, pid_file_name));
}

std::filesystem::path owner_record_path(
    const std::filesystem::path& home, std::string_view pid_file_name)
{
    return home / "run" / (std::string(pid_file_name) + ".owner");
}

std::optional<platform::ProcessIdentity> read_owner_record(
    const std::filesystem::path& home, std::string_view pid_file_name)
{
    return read_identity_file(owner_record_path(home, pid_file_name));
}

bool owner_is_alive(const platform::ProcessIdentity& owner)
{
    // An unreadable process yields an empty optional, which never equals the owner, so it counts
    // as gone.
    return platform::read_process_identity(owner.pid) == owner;
}

void write_pid_file(const std::filesystem::path& home, std::string_view file_name, std::uint32_t pid,
    const std::optional<platform::ProcessIdentity>& identity)
{
    std::filesystem::path run = home / "run";
    (void)create_dir_all(run);
    std::error_code ignored;
    // The record first: a pid file that a later run finds always has its proof beside it.
    if (identity && identity->pid == static_cast<pid_t>(pid)) {
        (void)write_file_atomic(process_record_path(home, file_name),
            platform::process_identity_to_text(*identity));
        // When this process's own identity cannot be read, any older owner record is removed
        // rather than left to speak for this run.
        if (auto owner = platform::read_process_identity(::getpid()))
            (void)write_file_atomic(owner_record_path(home, file_name),
                platform::process_identity_to_text(*owner));
        else
            std::filesystem::remove(owner_record_path(home, file_name), ignored);
    } else
        remove_pid_file(home, file_name);
    (void)write_file(run / file_name, std::to_string(pid));
}

void remove_pid_file(const std::filesystem::path& home, std::string_view file_name)
{
    std::error_code ec;
    // Errors are ignored, so files that are already missing are fine.
    std::filesystem::remove(home / "run" / file_name, ec);
    std::filesystem::remove(process_record_path(home, file_name), ec);
    std::filesystem::remove(owner_record_path(home, file_name), ec);
}

} // namespace brx
