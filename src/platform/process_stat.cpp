#include "platform/process_stat.h"

#include "core/fs.h"

#include <charconv>
#include <filesystem>
#include <string>

namespace brx::platform {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text)
{
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size())
        return std::nullopt;
    // Fields after the command name, from field 3 (the state) on: index = field number - 3.
    std::vector<std::string_view> fields;
    std::string_view rest = text.substr(close + 2);
    while (!rest.empty()) {
        const auto blank = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, blank));
        if (blank == std::string_view::npos)
            break;
        rest.remove_prefix(blank + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n'))
            rest.remove_prefix(1);
    }
    if (fields.size() < 20 || fields[0].size() != 1)
        return std::nullopt;
    ProcessStat stat;
    stat.state = fields[0][0];
    std::uint64_t utime = 0, stime = 0;
    if (!parse_number(fields[1], stat.ppid) || !parse_number(fields[2], stat.pgrp) || !parse_number(fields[11], utime)
        || !parse_number(fields[12], stime) || !parse_number(fields[19], stat.start_ticks))
        return std::nullopt;
    stat.cpu_ticks = utime + stime;
    return stat;
}

std::optional<ProcessStat> read_process_stat(pid_t pid)
{
    auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text)
        return std::nullopt;
    return parse_process_stat(*text);
}

std::vector<pid_t> list_process_ids()
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        pid_t pid = 0;
        if (parse_number(entry.path().filename().native(), pid))
            out.push_back(pid);
    }
    return out;
}

} // namespace brx::platform
