#include "diagnostics/bundle.h"

#include "core/clock.h"
#include "core/fs.h"
#include "core/os_error.h"
#include "core/text.h"
#include "diagnostics/cleanup.h"
#include "diagnostics/dir_stream.h"
#include "issues/scrubber.h"
#include "platform/process_stat.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brx::diagnostics {

namespace {

    namespace fs = std::filesystem;

    constexpr std::string_view kAudioLogName = "native-audio.log";

    std::string scrub_bundle_text(std::string_view text, std::size_t max_chars)
    {
        return scrub_and_truncate_text(text, max_chars);
    }

    struct ArchiveDeleter {
        void operator()(archive* a) const { archive_write_free(a); }
    };
    struct EntryDeleter {
        void operator()(archive_entry* e) const { archive_entry_free(e); }
    };

    std::string archive_message(archive* a, std::string_view fallback)
    {
        const char* text = archive_error_string(a);
        return text && *text ? std::string(text) : std::string(fallback);
    }

    la_ssize_t append_to_string(archive*, void* user, const void* buffer, std::size_t length)
    {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    }

    // A zip in memory whose entries all share the same options: Deflate at level 6, a regular
    // file of mode 0644, the time taken once when the archive starts.
    class ZipWriter {
    public:
        static Result<ZipWriter> start()
        {
            ZipWriter zip;
            zip.m_archive.reset(archive_write_new());
            archive* a = zip.m_archive.get();
            if (!a)
                return fail(std::string("Failed to create the zip writer"));
            zip.m_mtime = static_cast<std::time_t>(unix_seconds_now());
            if (archive_write_set_format_zip(a) != ARCHIVE_OK
                || archive_write_set_format_option(a, "zip", "compression", "deflate") != ARCHIVE_OK
                || archive_write_set_format_option(a, "zip", "compression-level", "6")
                    < ARCHIVE_WARN
                // No padding of the last block: the archive ends at its central directory.
                || archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK
                || archive_write_open2(a, zip.m_bytes.get(), nullptr, append_to_string, nullptr,
                       nullptr)
                    != ARCHIVE_OK)
                return fail(archive_message(a, "Failed to start the zip archive"));
            return zip;
        }

        Status add(std::string_view name, std::string_view content)
        {
            archive* a = m_archive.get();
            std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
            if (!entry)
                return fail(std::string("Failed to create a zip entry"));
            archive_entry_set_pathname(entry.get(), std::string(name).c_str());
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
            archive_entry_set_mtime(entry.get(), m_mtime, 0);
            if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
                return fail(archive_message(a, "Failed to start a zip entry"));
            std::size_t written = 0;
            while (written < content.size()) {
                const la_ssize_t n
                    = archive_write_data(a, content.data() + written, content.size() - written);
                if (n <= 0)
                    return fail(archive_message(a, os_error_text(EIO)));
                written += static_cast<std::size_t>(n);
            }
            return ok();
        }

        Result<std::string> finish()
        {
            archive* a = m_archive.get();
            if (archive_write_close(a) != ARCHIVE_OK)
                return fail(archive_message(a, "Failed to finish the zip archive"));
            return std::move(*m_bytes);
        }

    private:
        ZipWriter() = default;
        std::unique_ptr<archive, ArchiveDeleter> m_archive;
        // Stable while the archive writes into it, also when the writer is moved.
        std::unique_ptr<std::string> m_bytes = std::make_unique<std::string>();
        std::time_t m_mtime = 0;
    };

    // Replaces, in one line, the value that follows `marker` up to `stop` (or the line's end) by
    // `placeholder`. The line is rebuilt once, so a line crowded with markers costs no more than
    // its length.
    void redact_after(std::string& line, std::string_view marker, std::string_view stop,
        std::string_view placeholder, bool last_stop = false)
    {
        std::size_t from = line.find(marker);
        if (from == std::string::npos)
            return;
        const std::size_t last = last_stop ? line.rfind(stop) : std::string::npos;
        std::string out;
        std::size_t pos = 0;
        while (from != std::string::npos) {
            const std::size_t value = from + marker.size();
            std::size_t end
                = stop.empty() ? std::string::npos : (last_stop ? last : line.find(stop, value));
            if (end == std::string::npos || end < value)
                end = line.size();
            out.append(line, pos, value - pos);
            out.append(placeholder);
            pos = end;
            from = line.find(marker, end);
        }
        out.append(line, pos);
        line = std::move(out);
    }

    // Quoted texts that hold a path separator become "<path>".
    std::string redact_quoted_paths(std::string_view line)
    {
        std::string out;
        std::size_t pos = 0;
        while (pos < line.size()) {
            const std::size_t open = line.find('"', pos);
            if (open == std::string_view::npos)
                break;
            const std::size_t close = line.find('"', open + 1);
            if (close == std::string_view::npos)
                break;
            const std::string_view inner = line.substr(open + 1, close - open - 1);
            out.append(line.substr(pos, open + 1 - pos));
            if (inner.find('/') != std::string_view::npos
                || inner.find('\\') != std::string_view::npos)
                out.append("<path>");
            else
                out.append(inner);
            out.push_back('"');
            pos = close + 1;
        }
        out.append(line.substr(pos));
        return out;
    }

    // An export folder's name: "brivanta-diagnostics-", the process id of the export that made it,
    // "-" and the six letters or digits of mkdtemp. Answers the process id; nullopt for any other
    // name, and 0 for a number too large to be a process id.
    std::optional<pid_t> export_folder_owner(std::string_view name)
    {
        if (!name.starts_with(kExportFolderPrefix))
            return std::nullopt;
        name.remove_prefix(kExportFolderPrefix.size());
        const std::size_t dash = name.find('-');
        if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 6)
            return std::nullopt;
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        const auto alnum = [&](char c) {
            return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        };
        if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash), digit)
            || !std::all_of(
                name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(), alnum))
            return std::nullopt;
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
        if (error != std::errc() || end != name.data() + dash || pid < 0)
            return 0;
        return pid;
    }

    // Another process's export folder that is kept this long may go whatever runs under its
    // number: no export writes for a day, and the number may have passed to another program.
    constexpr std::int64_t kAbandonedExportSeconds = 24 * 60 * 60;

    // Whether a folder of `owner` may be swept. Folders of this process may (its exports run one at
    // a time); so may those whose process is gone, as no running export writes in them. A folder
    // of another running process stays, as it may be writing it or have just handed its path out,
    // unless it has been left for a day.
    bool export_folder_is_abandoned(pid_t owner, const struct stat& st)
    {
        if (owner == ::getpid() || !platform::read_process_identity(owner))
            return true;
        return static_cast<std::int64_t>(unix_seconds_now())
            - static_cast<std::int64_t>(st.st_mtime)
            > kAbandonedExportSeconds;
    }

    // A later export replaces the earlier one: the export folders this user left in the temporary
    // directory (from this run or an earlier one, or by a process that has ended) go, except
    // `keep`. Only real folders of this user under the export name are touched, and nothing inside
    // them is followed. Best effort: a folder that cannot be removed does not fail the export that
    // was just written.
    void remove_earlier_exports(const fs::path& temp, const std::string& keep)
    {
        DirStream dir(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir)
            return;
        std::vector<std::string> earlier;
        while (dirent* entry = dir.next()) {
            const std::string_view name = entry->d_name;
            const std::optional<pid_t> owner = export_folder_owner(name);
            if (name == keep || !owner)
                continue;
            struct stat st { };
            if (::fstatat(dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
                && export_folder_is_abandoned(*owner, st))
                earlier.emplace_back(name);
        }
        for (const std::string& name : earlier)
            (void)cleanup::remove_entry(dir.fd(), name);
    }

} // namespace

Json scrub_report_json(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        Json out = Json::object();
        for (const auto& [key, item] : value.items())
            out[key] = scrub_report_json(item);
        return out;
    }
    case Json::value_t::array: {
        Json out = Json::array();
        for (const auto& item : value)
            out.push_back(scrub_report_json(item));
        return out;
    }
    case Json::value_t::string:
        return scrub_bundle_text(value.get_ref<const std::string&>(), kReportTextChars);
    default:
        return value;
    }
}

std::optional<std::string> read_log_tail(const fs::path& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // A FIFO planted in the logs folder cannot hold the build up. With the byte before the tail,
    // which tells whether the tail starts a line.
    auto read = read_file_tail(path, kLogTailBytes + 1);
    if (!read)
        return std::string();
    const std::uint64_t size = read->offset + read->bytes.size();
    const bool cut = size > kLogTailBytes;
    std::string_view text = read->bytes;
    if (cut && !text.empty()) {
        // A cut inside a line leaves its end without its start, where the name of a secret may
        // have stood ("...ssword=hunter2"), so nothing would know to redact it: the tail starts
        // at the next line. That also drops what is left of a character the cut fell inside.
        const bool line_start = text.front() == '\n';
        text.remove_prefix(1);
        if (!line_start) {
            const std::size_t line_break = text.find('\n');
            text.remove_prefix(line_break == std::string_view::npos ? text.size() : line_break + 1);
        }
    }
    if (!is_valid_utf8(text))
        return std::string();
    if (!cut)
        return std::string(text);
    return "... (truncated, " + std::to_string(size) + " bytes total)\n\n" + std::string(text);
}

std::string redact_audio_log_paths(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        const bool has_newline = end != std::string_view::npos;
        if (!has_newline)
            end = text.size();
        std::string line(text.substr(pos, end - pos));
        redact_after(line, "paths=[", "]", "<paths>", true);
        redact_after(line, "path=", " exists=", "<path>");
        redact_after(line, "tracks=", "", "<tracks>");
        out.append(redact_quoted_paths(line));
        if (has_newline)
            out.push_back('\n');
        pos = end + 1;
    }
    return out;
}

Result<std::string> build_scrubbed_support_bundle_bytes(const Json& report, const fs::path& logs_dir)
{
    TRY_ASSIGN(ZipWriter zip, ZipWriter::start());

    std::string report_text;
    try {
        report_text = scrub_report_json(report).dump(2, ' ', false);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    TRY(zip.add("diagnostics.json", report_text));

    for (std::string_view name : kSupportBundleLogNames) {
        auto tail = read_log_tail(logs_dir / name);
        if (!tail)
            continue;
        // Values first: the audio log's own pass pairs quotes without reading escapes, and could
        // cut a quoted secret in two before the scrubber sees it.
        if (name == kAudioLogName)
            *tail = redact_audio_log_paths(redact_values_whole(*tail));
        TRY(zip.add(name, scrub_bundle_text(*tail, kLogTextChars)));
    }

    TRY_ASSIGN(std::string bytes, zip.finish());
    if (bytes.size() > kMaxSupportBundleBytes)
        return fail("Support bundle too large (" + std::to_string(bytes.size()) + " bytes; max "
            + std::to_string(kMaxSupportBundleBytes) + " bytes)");
    return bytes;
}

Result<fs::path> export_bundle(const Json& report, const fs::path& logs_dir)
{
    // One export at a time in this process, so the sweep below never takes the folder of an
    // export of this process that is still being written; other processes' folders it takes only
    // once they are abandoned.
    static std::mutex exporting;
    std::lock_guard lock(exporting);

    // Built first: an export that fails on the size limit leaves no empty folder behind.
    TRY_ASSIGN(std::string bytes, build_scrubbed_support_bundle_bytes(report, logs_dir));

    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec)
        temp = "/tmp";
    std::string pattern = (temp
        / (std::string(kExportFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX"))
                              .string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes a new folder of mode 0700 under a name nobody held, so nothing another user
    // placed there (a link, a folder of theirs) is ever written through.
    if (!::mkdtemp(buffer.data()))
        return fail(os_error_text(errno));
    const fs::path folder(buffer.data());

    const fs::path file = folder / kSupportBundleFileName;
    TRY(write_file_atomic(file, bytes));
    remove_earlier_exports(temp, folder.filename().string());
    return file;
}

Result<std::string> build_scrubbed_support_bundle_bytes(
    const DiagnosticsReport& report, const fs::path& logs_dir)
{
    return build_scrubbed_support_bundle_bytes(report.to_json(), logs_dir);
}

Result<fs::path> export_bundle(const DiagnosticsReport& report, const fs::path& logs_dir)
{
    return export_bundle(report.to_json(), logs_dir);
}

SupportReportSource support_report_source(const DiagnosticsReport& report)
{
    SupportReportSource source;
    source.summary.app_version = report.app_version;
    source.summary.services = {
        { "analysis", report.analysis.status },
        { "control-plane", report.control_plane.status },
        { "web", report.web.status },
    };
    source.summary.runtime_updates_status = report.runtime_updates.status;
    source.summary.mir_beat_this_status = report.mir.beat_this.status;
    source.build_bundle = [json = report.to_json()](const fs::path& logs_dir) {
        return build_scrubbed_support_bundle_bytes(json, logs_dir);
    };
    return source;
}

} // namespace brx::diagnostics
