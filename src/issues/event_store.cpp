#include "issues/event_store.h"

#include "config/app_config.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace brx {

namespace {

    // kMaxStoredEventLines events of bounded texts, each well under 128 KiB even fully escaped.
    // The store is read from its end within this bound: its newest lines are the ones that count,
    // so a store that grew past it (a damaged line of many megabytes, or trims that failed on a
    // full disk while appends went on) is still read, and cut back by the next trim.
    constexpr std::uint64_t kEventStoreMaxBytes = 16 << 20;

    // The store's newest bytes, starting at a line's start: when the read begins inside the file,
    // the first line it holds is dropped, since it may be the end of a longer one. (When the cut
    // happens to fall on a line's start, that line is dropped as well; only a store over its bound
    // loses it.)
    struct StoreTail {
        std::string bytes;
        // Where the first whole line starts in `bytes`.
        std::size_t start = 0;
        // True when older bytes lie before the tail.
        bool cut = false;

        std::string_view lines() const { return std::string_view(bytes).substr(start); }
    };

    std::optional<StoreTail> read_store_tail(const std::filesystem::path& path)
    {
        auto tail = read_file_tail(path, kEventStoreMaxBytes);
        if (!tail)
            return std::nullopt;
        StoreTail out;
        out.bytes = std::move(tail->bytes);
        out.cut = tail->offset > 0;
        if (out.cut) {
            const std::size_t end = out.bytes.find('\n');
            out.start = end == std::string::npos ? out.bytes.size() : end + 1;
        }
        return out;
    }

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
    // short by a kill, or an edit by hand), a line feed goes first, so the new event never fuses
    // with the remains of the old line. A write that fails or is cut short (a full disk, a file
    // size limit) is taken back whole: the file is cut to its size before the append, so no torn
    // line is left for the next append to build on. The caller holds the store's lock, so no
    // other append of this process sits between that size and the cut.
    void append_line(const std::filesystem::path& path, std::string line)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0)
            return;
        struct stat st { };
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return;
        }
        if (st.st_size > 0) {
            char last = '\n';
            if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
                line.insert(line.begin(), '\n');
        }
        if (!write_all_fd(fd, line))
            (void)::ftruncate(fd, st.st_size);
        ::close(fd);
    }

    void trim_store(const std::filesystem::path& path)
    {
        auto tail = read_store_tail(path);
        if (!tail)
            return;
        const auto lines = split_lines(tail->lines());
        // A store over its bound is rewritten even when its tail holds few lines: the bytes before
        // the tail go.
        if (!tail->cut && lines.size() <= kMaxStoredEventLines)
            return;
        const std::size_t first
            = lines.size() > kMaxStoredEventLines ? lines.size() - kMaxStoredEventLines : 0;
        std::string kept;
        kept.reserve(tail->bytes.size() - tail->start);
        for (std::size_t i = first; i < lines.size(); ++i) {
            kept.append(lines[i]);
            kept.push_back('\n');
        }
        // The store's lock is held, so the one fixed temporary sibling is never shared: a trim cut
        // short by a kill leaves only that file, which the next trim overwrites.
        (void)write_file_atomic(path, kept);
    }

    constexpr std::string_view kStoredEventIdKey = "event_id";

    bool is_event_id(std::string_view text)
    {
        if (text.size() != 32)
            return false;
        for (char c : text) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return false;
        }
        return true;
    }

    // One line of the store: the event as its reader takes it, and the id kept beside it.
    std::optional<StoredIssueEvent> parse_stored_line(std::string_view line)
    {
        auto value = parse_issue_event_json(line);
        if (!value)
            return std::nullopt;
        auto event = issue_event_from_json(*value);
        if (!event)
            return std::nullopt;
        StoredIssueEvent stored { std::move(*event), std::nullopt };
        if (value->is_object()) {
            auto id = value->find(std::string(kStoredEventIdKey));
            if (id != value->end() && id->is_string() && is_event_id(id->get<std::string>()))
                stored.event_id = id->get<std::string>();
        }
        return stored;
    }

} // namespace

std::filesystem::path event_store_path(const AppConfig& config)
{
    return config.vexmold_home / kIssueReportingDirName / kEventStoreFileName;
}

void append_event_best_effort(
    const AppConfig& config, const IssueEvent& event, const std::optional<std::string>& event_id)
{
    const auto path = event_store_path(config);
    (void)create_dir_all(path.parent_path());
    Json record = to_json(event);
    if (event_id)
        record[std::string(kStoredEventIdKey)] = *event_id;
    std::string line = to_json_compact(record);
    if (line.empty())
        return;
    line.push_back('\n');

    std::lock_guard guard(store_lock());
    append_line(path, std::move(line));
    trim_store(path);
}

std::vector<StoredIssueEvent> load_recent_stored_events(
    const AppConfig& config, std::size_t max_events)
{
    std::vector<StoredIssueEvent> events;
    if (max_events == 0)
        return events;
    // Read as bytes and checked line by line: a line that is not valid UTF-8 (a torn write cut
    // inside a character) is skipped on its own like any other damaged line, never the whole file.
    auto tail = read_store_tail(event_store_path(config));
    if (!tail)
        return events;
    for (std::string_view line : split_lines(tail->lines())) {
        if (!is_valid_utf8(line))
            continue;
        auto stored = parse_stored_line(line);
        if (stored)
            events.push_back(std::move(*stored));
    }
    if (events.size() > max_events)
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(max_events));
    return events;
}

std::vector<IssueEvent> load_recent_events(const AppConfig& config, std::size_t max_events)
{
    std::vector<IssueEvent> events;
    for (auto& stored : load_recent_stored_events(config, max_events))
        events.push_back(std::move(stored.event));
    return events;
}

} // namespace brx
