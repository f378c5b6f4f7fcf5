#include "issues/event_store.h"

#include "config/app_config.h"
#include "core/fs.h"
#include "core/text.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace brx {

namespace {

    // kMaxStoredEventLines events of bounded texts, each well under 128 KiB even fully escaped.
    constexpr std::uint64_t kEventStoreMaxBytes = 16 << 20;

    std::mutex& store_lock()
    {
        static std::mutex lock;
        return lock;
    }

    // Lines as the store counts them: split at line feeds, a carriage return right before a line
    // feed dropped, text after the last line feed a line of its own, no empty line after a final
    // one.
    std::vector<std::string_view> split_lines(std::string_view text)
    {
        std::vector<std::string_view> lines;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) {
                lines.push_back(text.substr(pos));
                break;
            }
            std::size_t line_end = end;
            if (line_end > pos && text[line_end - 1] == '\r')
                --line_end;
            lines.push_back(text.substr(pos, line_end - pos));
            pos = end + 1;
        }
        return lines;
    }

    // Appends one line in a single write. When the file does not end with a line feed (a write cut
    // short, or an edit by hand), a line feed goes first, so the new event never fuses with the
    // remains of the old line.
    void append_line(const std::filesystem::path& path, std::string line)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0)
            return;
        struct stat st { };
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            char last = '\n';
            if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
                line.insert(line.begin(), '\n');
        }
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    void trim_store(const std::filesystem::path& path)
    {
        auto bytes = read_file(path, kEventStoreMaxBytes);
        if (!bytes)
            return;
        const auto lines = split_lines(*bytes);
        if (lines.size() <= kMaxStoredEventLines)
            return;
        std::string kept;
        kept.reserve(bytes->size());
        for (std::size_t i = lines.size() - kMaxStoredEventLines; i < lines.size(); ++i) {
            kept.append(lines[i]);
            kept.push_back('\n');
        }
        (void)write_file_atomic_unique(path, kept);
    }

} // namespace

std::filesystem::path event_store_path(const AppConfig& config)
{
    return config.vexmold_home / kIssueReportingDirName / kEventStoreFileName;
}

void append_event_best_effort(const AppConfig& config, const IssueEvent& event)
{
    const auto path = event_store_path(config);
    (void)create_dir_all(path.parent_path());
    std::string line = issue_event_to_compact_json(event);
    line.push_back('\n');

    std::lock_guard guard(store_lock());
    append_line(path, std::move(line));
    trim_store(path);
}

std::vector<IssueEvent> load_recent_events(const AppConfig& config, std::size_t max_events)
{
    std::vector<IssueEvent> events;
    if (max_events == 0)
        return events;
    auto text = read_text_file(event_store_path(config), kEventStoreMaxBytes);
    if (!text)
        return events;
    for (std::string_view line : split_lines(*text)) {
        auto event = parse_issue_event(line);
        if (event)
            events.push_back(std::move(*event));
    }
    if (events.size() > max_events)
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(max_events));
    return events;
}

} // namespace brx
