// Machine facts and library metrics: the parsers of the platform's texts, the thread allowance, the
// free space of the data directory's own file system, and the backend's database read strictly
// read-only from fixtures made with the sqlite3 tool (missing file or tables, timestamps with "T",
// "Z" and fractions, non-text columns, a database locked by another connection).
#include "core/fs.h"
#include "core/process.h"
#include "diagnostics/machine.h"
#include "platform/system_info.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statvfs.h>

namespace brx::diagnostics {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;

    TEST(MachineDiagnostics, PlatformTextParsers)
    {
        // The text lists two processors, and the expected brand is the first block's model name,
        // so the later "Other" line must not replace it; the value after ": " is kept whole,
        // including "@ 2.00GHz".
        EXPECT_EQ(platform::parse_cpu_brand("processor\t: 0\nvendor_id\t: X\nmodel name\t: "
                                            "Example CPU @ 2.00GHz\n\nprocessor\t: 1\nmodel name\t: Other\n"),
            "Example CPU @ 2.00GHz");
        // A text with no model name line gives no brand at all rather than an empty string.
        EXPECT_EQ(platform::parse_cpu_brand("processor\t: 0\n"), std::nullopt);
        // MemTotal is read in kB and returned in bytes: 16318412 × 1024 = 16710053888. The MemFree
        // line that follows plays no part.
        EXPECT_EQ(platform::parse_mem_total_bytes("MemTotal:       16318412 kB\nMemFree: 1 kB\n"),
            16318412ull * 1024);
        // Other memory fields without a MemTotal line still give no total.
        EXPECT_EQ(platform::parse_mem_total_bytes("MemFree: 1 kB\n"), std::nullopt);
        // The double quotes around VERSION_ID's value are stripped and the NAME line is ignored.
        EXPECT_EQ(platform::parse_os_release_version("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"), "12");
        // A text with no VERSION_ID line yields no version.
        EXPECT_EQ(platform::parse_os_release_version("ID=arch\n"), std::nullopt);
    }

    // These expectations hold only on a Linux x86_64 host.
    TEST(MachineDiagnostics, FactsOfThisMachine)
    {
        test::TempDir home { "brx-machine" };
        auto machine = collect_machine_diagnostics(home.path());
        EXPECT_EQ(machine.os_name, "Linux");
        EXPECT_TRUE(machine.os_version);
        EXPECT_EQ(machine.architecture, "x86_64");
        EXPECT_GE(machine.logical_cores, 1u);
        EXPECT_GT(machine.total_memory_bytes, 0u);
        // The allowance is half the logical cores rounded down, but never below 2: 1 or 4 cores
        // give 2, 6 give 3, 16 give 8.
        EXPECT_EQ(machine.analysis_threads_allowed, std::max<std::uint64_t>(2, machine.logical_cores / 2));
        // The data directory's own file system, also before the directory exists.
        struct statvfs info { };
        // Checks that the host can query the temporary data directory's file system at all, so a
        // failure further down points at available_disk_bytes and not at the machine.
        ASSERT_EQ(::statvfs(home.path().c_str(), &info), 0);
        // A path three levels below anything that exists must still get a figure, because the data
        // directory may not have been created yet.
        ASSERT_TRUE(platform::available_disk_bytes(home / "not/yet/there"));
        // /proc reports no free blocks, so the answer there is a present 0 rather than no value.
        EXPECT_EQ(*platform::available_disk_bytes("/proc"), 0u);
        // For an existing data directory the free space must be known.
        EXPECT_TRUE(machine.free_disk_space_bytes);
    }

    TEST(LibraryMetrics, JobDurationTable)
    {
        struct Case {
            const char* start;
            const char* finish;
            std::optional<std::uint64_t> seconds;
        };
        // A "T" separator is accepted on either side and a fraction is truncated, so 5.750 s
        // counts as 5 and 0.500 → 0.000 as 0. A trailing "Z", a finish before the start, minutes
        // without seconds, month 13 and a dot with no digits all give no duration. 2024 is a leap
        // year, so 28 Feb 23:59:59 → 1 Mar 00:00:00 is 1 + 86400 = 86401 s.
        const Case cases[] = {
            { "2024-05-01 10:00:00", "2024-05-01T10:00:05.750", 5 },
            { "2024-05-01 10:00:00", "2024-05-01T10:00:05Z", std::nullopt },
            { "2024-05-01 10:00:01", "2024-05-01 10:00:00", std::nullopt },
            { "2024-05-01 10:00:00.500", "2024-05-01 10:00:00", 0 },
            { "2024-02-28T23:59:59", "2024-03-01 00:00:00", 86401 },
            { "2024-05-01 10:00", "2024-05-01 10:00:05", std::nullopt },
            { "2024-13-01 10:00:00", "2024-05-01 10:00:05", std::nullopt },
            { "2024-05-01 10:00:00.", "2024-05-01 10:00:05", std::nullopt },
        };
        // Each failure prints its own pair of timestamps, so a broken row can be found in the
        // table.
        for (const auto& c : cases)
            EXPECT_EQ(job_duration_seconds(c.start, c.finish), c.seconds) << c.start << " -> " << c.finish;
    }

    // The fixture builds fixtures with the sqlite3 command-line tool found on PATH, always at
    // home/db/vex_mold.sqlite3.
    class LibraryTest : public ::testing::Test {
    protected:
        fs::path db() const { return home / "db" / "vex_mold.sqlite3"; }
        void sql(const std::string& statements) const
        {
            // The sqlite3 tool can create the database file but not its missing parent folder.
            fs::create_directories(home / "db");
            SpawnOptions options;
            options.search_path = true;
            // Each call is a separate sqlite3 process that runs all of its statements and exits,
            // so no connection stays open between calls; a run is bounded at 20 s.
            auto run = run_and_capture({ "sqlite3", db().string(), statements }, options, 20s);
            // An ASSERT inside this void helper returns only from sql(), not from the calling
            // test, which then goes on with a partial fixture.
            ASSERT_TRUE(run) << run.error();
            ASSERT_TRUE(run->status.success()) << run->stderr_text;
        }
        // Each test gets its own temporary data directory, so no fixture database is shared.
        test::TempDir home { "brx-library" };
    };

    TEST_F(LibraryTest, MissingDatabaseIsNeverCreated)
    {
        // With no db folder, every count is 0 and the job list is empty, serialised in the order
        // jam, track, segment, jobs.
        auto metrics = collect_library_metrics(home.path());
        EXPECT_EQ(metrics.to_json().dump(),
            R"({"jam_count":0,"track_count":0,"segment_count":0,"recent_analysis_jobs":[]})");
        // Collecting must not create the db folder, let alone the database.
        EXPECT_FALSE(fs::exists(home / "db"));
        fs::create_directories(home / "db");
        (void)collect_library_metrics(home.path());
        // Even with the folder present, no database, journal or other file appears after a read.
        EXPECT_TRUE(fs::is_empty(home / "db"));
    }

    TEST_F(LibraryTest, CountsAndRecentJobs)
    {
        // analysis_jobs is declared without column types, so ids, statuses and messages can hold
        // integers or blobs. There are 3 jams and 1 track, and no segments table exists.
        sql("CREATE TABLE jams(id TEXT); CREATE TABLE tracks(id TEXT);"
            "INSERT INTO jams VALUES('a'),('b'),('c'); INSERT INTO tracks VALUES('t');"
            "CREATE TABLE analysis_jobs(id, status, started_at, finished_at, error_message);"
            "INSERT INTO analysis_jobs VALUES('j1','done','2024-05-01 10:00:00','2024-05-01T10:00:05.750',NULL);"
            "INSERT INTO analysis_jobs VALUES(42,'failed','2024-05-01 11:00:00','2024-05-01T11:00:05Z','boom');"
            "INSERT INTO analysis_jobs VALUES('j3',7,NULL,'2024-05-01 09:00:00',X'00');"
            "INSERT INTO analysis_jobs VALUES('j4','running','2024-05-02 09:00:00',NULL,NULL);");
        // Twelve more jobs from 2020 bring the total to 16, so the 10-job limit has to drop some.
        // Their finish seconds run 0 to 9, then 0 and 1 again.
        for (int i = 0; i < 12; ++i)
            sql("INSERT INTO analysis_jobs VALUES('old" + std::to_string(i)
                + "','done','2020-01-01 00:00:00','2020-01-01 00:00:0" + std::to_string(i % 10) + "',NULL);");
        // The modification time is taken now to show afterwards that collecting wrote nothing.
        const auto before = fs::last_write_time(db());
        auto metrics = collect_library_metrics(home.path());
        EXPECT_EQ(metrics.jam_count, 3);
        EXPECT_EQ(metrics.track_count, 1);
        EXPECT_EQ(metrics.segment_count, 0); // no such table
        // Only 10 of the 16 jobs are returned.
        ASSERT_EQ(metrics.recent_analysis_jobs.size(), 10u);
        // The first three follow finished_at from latest to earliest (11:00:05Z, 10:00:05.750,
        // 09:00:00), so j4, which started latest but has no finish, is not among them. The integer
        // id 42 comes out as "", and the "Z" finish gives a null duration.
        EXPECT_EQ(metrics.recent_analysis_jobs[0].to_json().dump(),
            R"({"id":"","status":"failed","started_at":"2024-05-01 11:00:00","finished_at":"2024-05-01T11:00:05Z","duration_seconds":null,"error_message":"boom"})");
        // The fraction of 10:00:05.750 is dropped, which gives 5 whole seconds.
        EXPECT_EQ(metrics.recent_analysis_jobs[1].to_json().dump(),
            R"({"id":"j1","status":"done","started_at":"2024-05-01 10:00:00","finished_at":"2024-05-01T10:00:05.750","duration_seconds":5,"error_message":null})");
        // The integer status 7 becomes "", a NULL start gives a null start and no duration, and
        // the blob error X'00' becomes null rather than text.
        EXPECT_EQ(metrics.recent_analysis_jobs[2].to_json().dump(),
            R"({"id":"j3","status":"","started_at":null,"finished_at":"2024-05-01 09:00:00","duration_seconds":null,"error_message":null})");
        // Read-only: the file is untouched and no journal is left behind.
        EXPECT_EQ(fs::last_write_time(db()), before);
        // A read that took a write lock or started a transaction could leave a rollback journal
        // next to the file.
        EXPECT_FALSE(fs::exists(home / "db/vex_mold.sqlite3-journal"));
    }

    TEST_F(LibraryTest, DatabaseLockedByAnotherConnectionWaitsOnlyTheBusyTimeOut)
    {
        // One jam is committed before the lock is taken.
        sql("CREATE TABLE jams(id TEXT); INSERT INTO jams VALUES('a');");
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &writer), SQLITE_OK);
        // BEGIN EXCLUSIVE takes SQLite's exclusive lock at once, and in rollback-journal mode that
        // keeps every reader out until COMMIT.
        ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO jams VALUES('b');", nullptr,
                      nullptr, nullptr),
            SQLITE_OK);
        // The 100 ms busy timeout bounds the wait. Past it, the call returns empty metrics instead
        // of blocking.
        auto metrics = collect_library_metrics(home.path(), 100ms);
        // A locked database gives 0, not the 1 jam committed before the lock.
        EXPECT_EQ(metrics.jam_count, 0);
        EXPECT_TRUE(metrics.recent_analysis_jobs.empty());
        ASSERT_EQ(sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
        // Closing the writer releases the file, so the next read meets no lock.
        sqlite3_close(writer);
        // Both the jam committed earlier and the one from the finished transaction are now
        // counted: 1 + 1 = 2.
        EXPECT_EQ(collect_library_metrics(home.path(), 100ms).jam_count, 2);
    }

    TEST_F(LibraryTest, HotJournalOfACrashedWriterIsLeftForTheBackend)
    {
        // 200 rows with 500-byte blobs take about 100 KB, far more than the two-page cache used
        // below can hold.
        sql("CREATE TABLE jams(id, pad); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
            "FROM n WHERE i < 200) INSERT INTO jams SELECT i, randomblob(500) FROM n;");
        // A writer that spills part of a transaction into the file and dies before committing: the
        // journal that would undo it is hot.
        SpawnOptions options;
        options.search_path = true;
        // With cache_size=2, SQLite must spill changed pages into the database file during the
        // UPDATE, after saving their originals in the journal. SIGKILL then ends the process
        // before a commit or rollback, so the journal stays hot and the file holds half-written
        // pages.
        auto crashed = run_and_capture({ "python3", "-c",
                                           "import os, signal, sqlite3, sys\n"
                                           "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                           "c.execute('PRAGMA cache_size=2')\n"
                                           "c.execute('BEGIN IMMEDIATE')\n"
                                           "c.execute('UPDATE jams SET pad = randomblob(500)')\n"
                                           "os.kill(os.getpid(), signal.SIGKILL)\n",
                                           db().string() },
            options, 20s);
        // The process must end by the signal; a normal exit would mean the script failed before
        // the kill.
        ASSERT_TRUE(crashed && crashed->status.is_signalled());
        const fs::path journal = home / "db/vex_mold.sqlite3-journal";
        ASSERT_TRUE(fs::exists(journal));
        // Byte-for-byte snapshots of both files, to show afterwards that the read changed neither.
        auto journal_before = read_file(journal);
        auto db_before = read_file(db());
        ASSERT_TRUE(journal_before && db_before);

        // Rolling back a hot journal writes to both files, so the read-only collector leaves it
        // alone and reports 0 jams instead.
        EXPECT_EQ(collect_library_metrics(home.path(), 100ms).jam_count, 0);
        // Both the journal and the database must match their snapshots exactly.
        EXPECT_EQ(read_file(journal), journal_before);
        EXPECT_EQ(read_file(db()), db_before);
    }

} // namespace
} // namespace brx::diagnostics
