/*
 * Gathers the machine and library parts of the diagnostics report. Machine facts come from the
 * platform layer, plus an analysis thread allowance derived from the core count. Library metrics
 * open the backend's SQLite file read-only through a percent-encoded URI, count jams, tracks and
 * segments, and read up to ten of the most recently finished analysis jobs. Each job's duration
 * comes from parsing its two naive timestamps into days, seconds and nanoseconds and subtracting
 * them. A database that cannot be opened or queried never fails the collection: its counts read 0
 * and its job list stays short or empty.
 */
#include "diagnostics/machine.h"

#include "core/text.h"
#include "platform/platform.h"
#include "platform/system_info.h"

#include <algorithm>
#include <sqlite3.h>
#include <string>

namespace brx::diagnostics {

namespace {

    namespace fs = std::filesystem;

    // ---- machine

    std::uint64_t threads_allowed(std::uint64_t logical_cores)
    {
        // Half the logical cores, never below 2: 8 cores give 4, 3 cores give 1 and so 2, and 0
        // cores also give 2.
        return std::max<std::uint64_t>(2, logical_cores / 2);
    }

    // ---- library

    // A URI file name for `path`: everything but unreserved bytes and "/" percent-encoded, so "?",
    // "#" and "%" in a folder name cannot turn into URI parameters.
    std::string file_uri(const fs::path& path)
    {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string uri = "file:";
        for (unsigned char c : path.native()) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
                uri.push_back(static_cast<char>(c));
            } else {
                // Two uppercase hex digits from the byte's high and low nibble: '?' (0x3F) becomes
                // "%3F", and a space (0x20) becomes "%20".
                uri.push_back('%');
                uri.push_back(kHex[c >> 4]);
                uri.push_back(kHex[c & 15]);
            }
        }
        // Read-only: the backend's file is never created, written or rolled back from here.
        uri += "?mode=ro";
        return uri;
    }

    // Owns one prepared statement. When preparing fails, get() is null, so every caller tests
    // get() before stepping; finalizing a null statement does nothing.
    class Statement {
    public:
        Statement(sqlite3* db, const char* sql)
        {
            // Whatever handle a failed prepare left is finalized and dropped, so get() is either a
            // usable statement or null.
            if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
                sqlite3_finalize(m_stmt);
                m_stmt = nullptr;
            }
        }
        ~Statement() { sqlite3_finalize(m_stmt); }
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;
        sqlite3_stmt* get() const { return m_stmt; }

    private:
        sqlite3_stmt* m_stmt = nullptr;
    };

    // The first column of the first row when it is an integer; otherwise 0. A missing table makes
    // preparing fail, so it also counts as 0 rather than as an error.
    std::int64_t count_rows(sqlite3* db, const char* sql)
    {
        Statement stmt(db, sql);
        if (!stmt.get() || sqlite3_step(stmt.get()) != SQLITE_ROW)
            return 0;
        if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER)
            return 0;
        return sqlite3_column_int64(stmt.get(), 0);
    }

    // The column as text when it holds valid UTF-8 text; NULL, numbers and blobs are not text.
    std::optional<std::string> text_column(sqlite3_stmt* stmt, int column)
    {
        if (sqlite3_column_type(stmt, column) != SQLITE_TEXT)
            return std::nullopt;
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        const int size = sqlite3_column_bytes(stmt, column);
        // A text column can still come back null when SQLite runs out of memory converting it.
        if (!bytes)
            return std::nullopt;
        std::string text(bytes, static_cast<std::size_t>(size));
        if (!is_valid_utf8(text))
            return std::nullopt;
        return text;
    }

    // ---- timestamps

    struct NaiveDateTime {
        std::int64_t days = 0; // since 1970-01-01
        std::int64_t seconds = 0;
        std::int64_t nanos = 0;
    };

    // Days since the epoch for a proleptic Gregorian date, worked in 400-year eras of 146,097
    // days. The epoch day itself traces to year 1969, era 4, yoe 369, doy 306, doe 135,080, and 4
    // × 146,097 + 135,080 − 719,468 = 0.
    std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
    {
        // Years are counted from March, so February and its leap day fall at the end of the
        // counted year.
        y -= m <= 2;
        const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(y - era * 400);
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
    }

    bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

    class Cursor {
    public:
        explicit Cursor(std::string_view text)
            : m_text(text)
        {
        }
        // Reads up to max_digits digits and succeeds when at least min_digits were read. On
        // failure the position is not restored, so callers abandon the whole parse.
        bool number(std::size_t min_digits, std::size_t max_digits, std::int64_t& out)
        {
            std::size_t n = 0;
            out = 0;
            while (n < max_digits && m_pos < m_text.size() && m_text[m_pos] >= '0'
                && m_text[m_pos] <= '9') {
                out = out * 10 + (m_text[m_pos] - '0');
                ++m_pos;
                ++n;
            }
            return n >= min_digits;
        }
        bool literal(char c)
        {
            if (m_pos < m_text.size() && m_text[m_pos] == c) {
                ++m_pos;
                return true;
            }
            return false;
        }
        bool at_end() const { return m_pos == m_text.size(); }
        bool peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

    private:
        std::string_view m_text;
        std::size_t m_pos = 0;
    };

    // "%Y-%m-%d %H:%M:%S", then "%Y-%m-%d %H:%M:%S%.f" (an optional fraction of up to nine
    // digits), each matching the whole text, after every "T" became a blank.
    std::optional<NaiveDateTime> parse_naive(std::string_view raw)
    {
        std::string text(raw);
        // Turns the ISO "T" separator into the blank the pattern expects, so both spellings of a
        // timestamp parse alike.
        std::replace(text.begin(), text.end(), 'T', ' ');
        Cursor c(text);
        std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        // Year exactly four digits; month, day, hour, minute and second one or two digits each, so
        // single-digit fields are accepted.
        if (!(c.number(4, 4, y) && c.literal('-') && c.number(1, 2, mo) && c.literal('-')
                && c.number(1, 2, d) && c.literal(' ') && c.number(1, 2, h) && c.literal(':')
                && c.number(1, 2, mi) && c.literal(':') && c.number(1, 2, s)))
            return std::nullopt;
        std::int64_t nanos = 0;
        if (c.peek('.')) {
            c.literal('.');
            std::int64_t digits = 0;
            // Fraction digits are read one at a time on a copy of the cursor. Digits past the
            // ninth are consumed but dropped. ".5" gives count 1 and nanos 5, then eight scalings
            // make 500,000,000.
            Cursor probe = c;
            std::size_t count = 0;
            while (probe.number(1, 1, digits)) {
                if (count < 9)
                    nanos = nanos * 10 + digits;
                ++count;
            }
            // A dot with no digit after it fails the parse.
            if (count == 0)
                return std::nullopt;
            for (std::size_t i = count; i < 9; ++i)
                nanos *= 10;
            c = probe;
        }
        if (!c.at_end())
            return std::nullopt;
        static constexpr int kMonthDays[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        // Fields are never negative, because only digits were read. A second of 60 is rejected.
        if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59)
            return std::nullopt;
        // February gets 29 days in years divisible by 4, except centuries not divisible by 400.
        const int month_days = kMonthDays[mo - 1] + (mo == 2 && is_leap(y) ? 1 : 0);
        if (d > month_days)
            return std::nullopt;
        return NaiveDateTime { days_from_civil(y, static_cast<unsigned>(mo),
                                   static_cast<unsigned>(d)),
            h * 3600 + mi * 60 + s, nanos };
    }

} // namespace

std::optional<std::uint64_t> job_duration_seconds(
    std::string_view started_at, std::string_view finished_at)
{
    auto start = parse_naive(started_at);
    auto finish = parse_naive(finished_at);
    if (!start || !finish)
        return std::nullopt;
    // Worked case: start at 23:59:59.9 on day N and finish at 00:00:01.1 on day N+1. Then
    // diff_seconds = 86,400 + (1 − 86,399) = 2 and diff_nanos = −800,000,000, so the total is 1.2
    // s and the result is 1.
    const std::int64_t diff_seconds
        = (finish->days - start->days) * 86400 + (finish->seconds - start->seconds);
    const std::int64_t diff_nanos = finish->nanos - start->nanos;
    // Whole seconds, the fraction dropped toward zero.
    const std::int64_t total = diff_seconds * 1'000'000'000 + diff_nanos;
    const std::int64_t whole = total / 1'000'000'000;
    // A finish earlier than the start is refused. One less than a second earlier still truncates
    // toward zero, to 0, and is accepted.
    if (whole < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(whole);
}

MachineDiagnostics collect_machine_diagnostics(const fs::path& data_dir)
{
    platform::SystemFacts facts = platform::system_facts();
    MachineDiagnostics out;
    out.os_name = std::move(facts.os_name);
    out.os_version = std::move(facts.os_version);
    out.architecture = std::string(platform::kArch);
    out.cpu_brand = std::move(facts.cpu_brand);
    out.logical_cores = facts.logical_cores;
    out.total_memory_bytes = facts.total_memory_bytes;
    out.free_disk_space_bytes = platform::available_disk_bytes(data_dir);
    out.analysis_threads_allowed = threads_allowed(facts.logical_cores);
    return out;
}

LibraryMetrics collect_library_metrics(const fs::path& data_dir)
{
    return collect_library_metrics(data_dir, kLibraryBusyTimeout);
}

LibraryMetrics collect_library_metrics(
    const fs::path& data_dir, std::chrono::milliseconds busy_timeout)
{
    LibraryMetrics out;
    const fs::path db_path = data_dir / "db" / "vex_mold.sqlite3";
    // A path holding a NUL byte could not pass whole through the C string API; such a path gives
    // empty metrics.
    if (db_path.native().find('\0') != std::string::npos)
        return out;
    sqlite3* db = nullptr;
    const std::string uri = file_uri(db_path);
    const int opened = sqlite3_open_v2(uri.c_str(), &db,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        // The open call may return a handle even when it fails, and that handle still needs
        // closing.
        sqlite3_close(db);
        return out;
    }
    sqlite3_extended_result_codes(db, 1);
    // Waits this long for a lock held by the backend before a query gives up, which then reads as
    // 0 or no rows.
    sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));

    out.jam_count = count_rows(db, "SELECT COUNT(*) FROM jams");
    out.track_count = count_rows(db, "SELECT COUNT(*) FROM tracks");
    out.segment_count = count_rows(db, "SELECT COUNT(*) FROM segments");
    {
        // Only finished jobs, ordered by the finished_at column, largest first, at most ten.
        Statement stmt(db,
            "SELECT id, status, started_at, finished_at, error_message FROM analysis_jobs WHERE "
            "finished_at IS NOT NULL ORDER BY finished_at DESC LIMIT 10");
        while (stmt.get() && sqlite3_step(stmt.get()) == SQLITE_ROW) {
            AnalysisJobDiagnostic job;
            // An id or status that is not valid text becomes empty. The timestamps and error stay
            // optional, and a duration is set only when both timestamps parse.
            job.id = text_column(stmt.get(), 0).value_or("");
            job.status = text_column(stmt.get(), 1).value_or("");
            job.started_at = text_column(stmt.get(), 2);
            job.finished_at = text_column(stmt.get(), 3);
            job.error_message = text_column(stmt.get(), 4);
            if (job.started_at && job.finished_at)
                job.duration_seconds = job_duration_seconds(*job.started_at, *job.finished_at);
            out.recent_analysis_jobs.push_back(std::move(job));
        }
    }
    sqlite3_close(db);
    return out;
}

} // namespace brx::diagnostics
