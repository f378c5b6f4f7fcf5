#include "services/pid_files.h"

#include "core/fs.h"
#include "platform/process_stat.h"
#include "core/text.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brx {

std::optional<std::uint32_t> parse_pid_file_text(std::string_view text)
{
    std::string_view digits = trim_whitespace(text);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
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
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX))
        return false;
    return static_cast<pid_t>(pid) != ::getpid();
}

bool command_line_matches_service(std::string_view cmdline, ServiceKind kind)
{
    std::vector<std::string_view> args;
    std::size_t start = 0;
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string_view::npos)
            end = cmdline.size();
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    auto any = [&](auto&& predicate) {
        for (auto arg : args) {
            if (predicate(arg))
                return true;
        }
        return false;
    };
    switch (kind) {
    case ServiceKind::Analysis:
        return any([](std::string_view a) { return a == "vex_mold_analysis.api.local_server"; });
    case ServiceKind::ControlPlane:
        return any([](std::string_view a) {
            return a.ends_with("apps/control-plane/src/cli/local_server.js");
        });
    case ServiceKind::Web:
        return any([](std::string_view a) { return a.ends_with("next/dist/bin/next"); })
            && any([](std::string_view a) { return a == "start"; });
    }
    return false;
}

PidIdentity identify_service_process(pid_t pid, ServiceKind kind)
{
    std::string dir = "/proc/" + std::to_string(pid);
    struct stat info { };
    if (::stat(dir.c_str(), &info) != 0)
        return PidIdentity::Gone;
    auto stat = platform::read_process_stat(pid);
    if (!stat || stat->has_exited())
        return PidIdentity::Gone;
    if (info.st_uid != ::geteuid())
        return PidIdentity::Foreign;
    auto cmdline = read_file(dir + "/cmdline");
    if (!cmdline)
        return PidIdentity::Gone;
    return command_line_matches_service(*cmdline, kind) ? PidIdentity::Matches
                                                        : PidIdentity::Foreign;
}

void write_pid_file(
    const std::filesystem::path& home, std::string_view file_name, std::uint32_t pid)
{
    std::filesystem::path run = home / "run";
    (void)create_dir_all(run);
    (void)write_file(run / file_name, std::to_string(pid));
}

void remove_pid_file(const std::filesystem::path& home, std::string_view file_name)
{
    std::error_code ec;
    std::filesystem::remove(home / "run" / file_name, ec);
}

} // namespace brx
