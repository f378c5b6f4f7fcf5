/*
 * Checks how a start prepares the shipped payload: it unpacks resources/payload.tar.gz into a
 * folder named after the archive's SHA-256, marks that folder complete, points
 * runtime/active-payload-version at it and reports progress events. Each Fixture pairs a temporary
 * data directory with a temporary resource directory, and a test host that records every emitted
 * event into `events`. target() and fingerprint() hash the archive each time they are called, so
 * the archive must be written first. Most tests set the manifest base URL to the empty string,
 * which the keep-active table treats as an unconfigured updater. The tests then read back markers,
 * leftover folders and standard-error lines.
 */
#include "core/fs.h"
#include "core/sha256.h"
#include "payload/bootability.h"
#include "payload/bundled_payload.h"
#include "payload/payload_pointer.h"
#include "payload/update_config.h"
#include "payload_fixtures.h"
#include "platform/process_stat.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace brx::payload {
namespace {

    namespace fs = std::filesystem;
    using test::ArchiveEntry;
    using test::read_all;
    using test::RecordedEvent;
    using test::ScopedEnv;
    using test::TempDir;

    // The exact JSON text of the startup-step payloads. It is compared as a string, so key order
    // and spacing must match what the code emits.
    constexpr const char* kActive = R"({"status":"active","step":"extracting-payload"})";
    constexpr const char* kDone = R"({"status":"done","step":"extracting-payload"})";

    struct Fixture {
        TempDir home { "brx-home" };
        TempDir resources { "brx-res" };
        std::vector<RecordedEvent> events;
        AppConfig config;
        RuntimeHost host;

        Fixture()
        {
            config = AppConfig::defaults();
            config.vexmold_home = home.path();
            host = test::test_host(resources.path(), &events);
        }
        fs::path archive() const { return resources / "payload.tar.gz"; }
        // Dereferences the hash result without a check, so the archive has to exist when this is
        // called.
        std::string fingerprint() const { return *sha256_file_hex(archive()); }
        fs::path target() const
        {
            // The expected final folder is runtime/payloads/bundled-<hex digest>, so any change to
            // the archive bytes changes the folder name.
            return home / "runtime" / "payloads" / ("bundled-" + fingerprint());
        }
        std::vector<std::string> payloads() const
        {
            std::vector<std::string> names;
            // directory_iterator throws if runtime/payloads is missing. Only call this after an
            // unpack that created the folder.
            for (const auto& e : fs::directory_iterator(home / "runtime" / "payloads"))
                names.push_back(e.path().filename().string());
            // Sorted so the comparison with an expected vector does not depend on directory order.
            std::sort(names.begin(), names.end());
            return names;
        }
    };

    // A shipped archive whose root holds links named like the two files the start-up writes: the
    // files outside keep their content and mode, and the start fails with a text naming the entry.
    TEST(BundledPayload, ArchiveLinksNamedLikeMarkersAreRefused)
    {
        // Clears the manifest base URL, so no online payload can be kept in place of the shipped
        // one.
        ScopedEnv base(kManifestBaseUrlVar, "");
        // The "./" spelling checks that a leading current-directory prefix is seen through when
        // matching the reserved names.
        for (const std::string marker : { ".payload-ready", "payload.fingerprint", "./.payload-ready" }) {
            SCOPED_TRACE(marker);
            Fixture f;
            TempDir outside { "brx-victim" };
            outside.write("victim.txt", "precious");
            // The mode is narrowed here and checked afterwards, which shows that nothing was
            // written or chmodded through the link.
            fs::permissions(outside / "victim.txt", fs::perms(0600));
            auto entries = test::bootable_payload_entries("v1");
            // Appended after a complete bootable set, so the link is the last entry, and only the
            // name check can stop it.
            entries.push_back(ArchiveEntry::symlink(marker, (outside / "victim.txt").string()));
            test::write_tar_gz(f.archive(), entries);

            test::StderrCapture capture;
            // Standard error is captured so the test can show there was no second attempt.
            auto result = ensure_payload_uptodate(f.host, f.config);
            const std::string err = capture.finish();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(),
                "Archive entry " + marker + " is refused: the name is reserved for the payload's own bookkeeping");
            // Refused by rule, so not retried.
            EXPECT_EQ(err.find("attempt=2"), std::string::npos) << err;
            EXPECT_EQ(read_all(outside / "victim.txt"), "precious");
            EXPECT_EQ(test::mode_of(outside / "victim.txt"), 0600u);
            // Neither the final folder nor the pointer file may appear after a refused archive.
            EXPECT_FALSE(fs::exists(f.target()));
            EXPECT_FALSE(fs::exists(f.home / "runtime" / "active-payload-version"));
        }
    }

    TEST(BundledPayload, FirstStartUnpacksActivatesAndTellsThePage)
    {
        ScopedEnv base(kManifestBaseUrlVar, "");
        Fixture f;
        // A bootable layout with three numbered files, each holding "v1 <index>\n".
        test::write_tar_gz(f.archive(), test::bootable_payload_entries("v1", 3));
        // A leftover of an older shipped payload and of an interrupted staging.
        f.home.write("runtime/payloads/bundled-old/workspace/package.json", "{}");
        // A staging leftover with a bare "old" suffix; it must be gone after the unpack, with the
        // older shipped folder.
        f.home.write("runtime/payloads/.staging-old-1/partial", "x");

        ASSERT_TRUE(ensure_payload_uptodate(f.host, f.config));

        // Exactly two events on a first unpack this short: "active" before unpacking and "done"
        // after.
        ASSERT_EQ(f.events.size(), 2u);
        EXPECT_EQ(f.events[0].name, "brivanta://startup-step");
        EXPECT_EQ(f.events[0].payload, kActive);
        EXPECT_EQ(f.events[1].payload, kDone);
        const std::string name = "bundled-" + f.fingerprint();
        EXPECT_EQ(read_all(f.home / "runtime" / "active-payload-version"), name + "\n");
        // The fingerprint file ends in a newline, while .payload-ready holds just "1". Both are
        // written into the folder before it is renamed into place.
        EXPECT_EQ(read_all(f.target() / "payload.fingerprint"), f.fingerprint() + "\n");
        EXPECT_EQ(read_all(f.target() / ".payload-ready"), "1");
        EXPECT_EQ(read_all(f.target() / "workspace" / "lib" / "file-2.txt"), "v1 2\n");
        EXPECT_TRUE(runtime_dir_is_bootable(f.target()));
        // Only the new payload remains: the staging directory was renamed, the rest pruned.
        EXPECT_EQ(f.payloads(), std::vector<std::string> { name });

        // The second start reads the archive once and unpacks nothing.
        f.events.clear();
        // A marker inside the existing target: if it survives, the second start did not unpack
        // over the folder.
        f.home.write("runtime/payloads/" + name + "/workspace/marker", "kept");
        // A wrong pointer shows that a complete folder is reused and the pointer is rewritten
        // without unpacking or any event.
        ASSERT_TRUE(write_file(f.home / "runtime" / "active-payload-version", "something-else\n"));
        ASSERT_TRUE(ensure_payload_uptodate(f.host, f.config));
        EXPECT_TRUE(f.events.empty());
        EXPECT_EQ(read_all(f.target() / "workspace" / "marker"), "kept");
        EXPECT_EQ(read_all(f.home / "runtime" / "active-payload-version"), name + "\n");
    }

    // A long first unpack repeats the "active" step while it moves, spaced by at least the
    // interval on the host's clock, whether the time passes over many entries or inside one large
    // file; the page still hears "done" last. The clock is the test's: it moves per entry, or on
    // every reading.
    TEST(BundledPayload, LongUnpackRepeatsTheActiveStep)
    {
        using std::chrono::seconds;
        // per_entry moves the fake clock each time an entry finishes. per_reading moves it on
        // every clock reading, which is the only way time passes inside one entry.
        struct Case {
            const char* name;
            std::size_t small_files;
            std::size_t large_file_bytes; // 0: none; else the last entry
            seconds per_entry;
            seconds per_reading;
        };
        const Case cases[] = {
            { "many small entries", 40, 0, seconds(2), seconds(0) },
            { "one large entry", 0, 4 << 20, seconds(0), seconds(1) },
        };
        ScopedEnv base(kManifestBaseUrlVar, "");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Fixture f;
            auto entries = test::bootable_payload_entries("v1", c.small_files);
            if (c.large_file_bytes) {
                // A fixed seed gives the same bytes, and so the same fingerprint, on every run,
                // and random bytes do not compress away.
                std::mt19937 random(7);
                std::string data(c.large_file_bytes, '\0');
                for (char& byte : data)
                    byte = static_cast<char>(random());
                entries.push_back(ArchiveEntry::file("workspace/large.bin", std::move(data)));
            }
            test::write_tar_gz(f.archive(), entries);

            // The fake clock starts at the clock's epoch and is shared by the three hooks below.
            std::chrono::steady_clock::time_point now {};
            std::uint64_t extracted = 0;
            struct Beat {
                std::uint64_t entries;
                std::chrono::steady_clock::time_point at;
            };
            std::vector<Beat> beats;
            f.host.extract_heartbeat_interval = std::chrono::milliseconds(5000);
            // Compound assignment yields the advanced value, so every reading both moves the clock
            // and returns the new time.
            f.host.steady_now = [&] { return now += c.per_reading; };
            // Stores the running count reported after each entry, so a beat can be placed relative
            // to the entries already written.
            f.host.on_entry_extracted = [&](std::uint64_t count) {
                extracted = count;
                now += c.per_entry;
            };
            // Keeps the recording emitter. The wrapper first logs the entry count and the clock,
            // then forwards the call, so beats[i] lines up with events[i].
            const EventEmitter record = f.host.emit;
            f.host.emit = [&](std::string_view name, const Json& payload) {
                beats.push_back({ extracted, now });
                record(name, payload);
            };

            ASSERT_TRUE(ensure_payload_uptodate(f.host, f.config));

            ASSERT_GE(f.events.size(), 2u);
            EXPECT_EQ(f.events.back().payload, kDone);
            std::size_t during_unpacking = 0;
            std::size_t inside_last_entry = 0;
            // Every event but the last must be "active". Gaps are checked from the second one on,
            // since the first has no predecessor.
            for (std::size_t i = 0; i + 1 < f.events.size(); ++i) {
                EXPECT_EQ(f.events[i].name, "brivanta://startup-step");
                EXPECT_EQ(f.events[i].payload, kActive) << i;
                if (i == 0)
                    continue;
                EXPECT_GE(beats[i].at - beats[i - 1].at, seconds(5)) << i;
                // A count below the final total means the beat came before the unpack finished.
                if (beats[i].entries < extracted)
                    ++during_unpacking;
                // A count one short of the final total means the last entry, the large file, was
                // still being written.
                if (beats[i].entries + 1 == extracted)
                    ++inside_last_entry;
            }
            EXPECT_GE(during_unpacking, 3u);
            if (c.large_file_bytes) {
                EXPECT_GE(inside_last_entry, 3u);
            }
            EXPECT_EQ(read_all(f.target() / "payload.fingerprint"), f.fingerprint() + "\n");
        }
    }

    TEST(BundledPayload, IncompleteTargetIsUnpackedAgain)
    {
        ScopedEnv base(kManifestBaseUrlVar, "");
        Fixture f;
        test::write_tar_gz(f.archive(), test::bootable_payload_entries("v1"));
        // A fingerprint file with the wrong text counts as incomplete, so the folder is unpacked
        // again and both events are emitted.
        f.home.write(
            "runtime/payloads/bundled-" + f.fingerprint() + "/payload.fingerprint", "half");
        ASSERT_TRUE(ensure_payload_uptodate(f.host, f.config));
        EXPECT_EQ(f.events.size(), 2u);
        EXPECT_EQ(read_all(f.target() / "payload.fingerprint"), f.fingerprint() + "\n");
        EXPECT_TRUE(runtime_dir_is_bootable(f.target()));
    }

    // Staging folders left by unpacks of killed shells: before it makes its own, an unpack removes
    // every one that no running shell owns. A record naming a live process whose start differs
    // (its number reused by another program) owns nothing; a folder without a record is kept while
    // a process with its number runs, since nothing tells that process apart.
    TEST(BundledPayload, UnpackFirstRemovesStagingFoldersNoRunningShellOwns)
    {
        ScopedEnv base(kManifestBaseUrlVar, "");
        Fixture f;
        // An archive the reader refuses: the unpack fails after its clean-up, before any prune.
        f.resources.write("payload.tar.gz", std::string(2048, 'q'));
        // A child that waits forever gives a pid that is known to be running; it is killed after
        // the check.
        const pid_t live = ::fork();
        ASSERT_GE(live, 0);
        if (live == 0) {
            ::pause();
            ::_exit(0);
        }
        // This child exits at once and is reaped below, so its pid number stands for a shell that
        // has ended.
        const pid_t ended = ::fork();
        ASSERT_GE(ended, 0);
        if (ended == 0)
            ::_exit(0);
        ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
        const auto live_identity = platform::read_process_identity(live);
        ASSERT_TRUE(live_identity);
        auto reused = *live_identity;
        // Same pid as the live child but a start one tick later, so the record cannot match the
        // running process.
        reused.start_ticks += 1;
        auto ended_identity = *live_identity;
        // A record copied from the live child's identity but carrying the ended pid.
        ended_identity.pid = ended;

        const std::string live_pid = std::to_string(live);
        const std::string ended_pid = std::to_string(ended);
        struct Case {
            const char* name;
            std::string folder;
            std::optional<platform::ProcessIdentity> owner;
            bool kept;
        };
        // Folders follow .staging-<tag>-<pid>. Those owned by the ended pid or by a mismatched
        // record go, and those tied to the live pid stay. The online-update name is kept even
        // though it carries the ended pid.
        const Case cases[] = {
            { "killed unpack without a record", ".staging-a1-" + ended_pid, std::nullopt, false },
            { "killed unpack with its record", ".staging-a2-" + ended_pid, ended_identity, false },
            { "number reused by another program", ".staging-a3-" + live_pid, reused, false },
            { "running shell", ".staging-a4-" + live_pid, *live_identity, true },
            { "running process without a record", ".staging-a5-" + live_pid, std::nullopt, true },
            { "an online update's staging", ".staging-1.2.3-" + ended_pid + "-7-0", std::nullopt,
                true },
        };
        const fs::path payloads = f.home / "runtime" / "payloads";
        for (const auto& c : cases) {
            // Each folder gets a file inside, and its record, if any, sits beside it as
            // <folder>.owner.
            f.home.write("runtime/payloads/" + c.folder + "/partial", "x");
            if (c.owner)
                f.home.write("runtime/payloads/" + c.folder + ".owner",
                    platform::process_identity_to_text(*c.owner));
        }
        // A record whose folder is gone (killed between the rename and the record's removal).
        f.home.write("runtime/payloads/.staging-a6-" + ended_pid + ".owner",
            platform::process_identity_to_text(ended_identity));

        test::StderrCapture capture;
        // The unreadable archive makes the start fail, but the clean-up has already run by then.
        ASSERT_FALSE(ensure_payload_uptodate(f.host, f.config));
        capture.finish();
        ::kill(live, SIGKILL);
        ::waitpid(live, nullptr, 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(fs::exists(payloads / c.folder / "partial"), c.kept);
            // A record remains only where its folder was kept and a record had been written.
            EXPECT_EQ(fs::exists(payloads / (c.folder + ".owner")), c.kept && c.owner.has_value());
        }
        EXPECT_FALSE(fs::exists(payloads / (".staging-a6-" + ended_pid + ".owner")));
        // This unpack's own folder and record went with its failure.
        EXPECT_FALSE(fs::exists(bundled_staging_dir(f.config, f.fingerprint())));
        EXPECT_FALSE(fs::exists(payloads
            / (".staging-" + f.fingerprint() + "-" + std::to_string(::getpid()) + ".owner")));
    }

    TEST(BundledPayload, NoArchiveNoWork)
    {
        Fixture f;
        // With no archive in the resource directory the start succeeds without events and does not
        // create runtime/.
        ASSERT_TRUE(ensure_payload_uptodate(f.host, f.config));
        EXPECT_TRUE(f.events.empty());
        EXPECT_FALSE(fs::exists(f.home / "runtime"));

        RuntimeHost broken = f.host;
        // A failing resource lookup is reported with a "No resource dir: " prefix before the
        // host's own text.
        broken.resource_dir = []() -> Result<fs::path> { return fail("bundle is gone"); };
        auto result = ensure_payload_uptodate(broken, f.config);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "No resource dir: bundle is gone");
    }

    // The keep-active decision, with the updater configured unless stated.
    struct KeepCase {
        const char* name;
        // Configured means the base URL variable is unset; not configured sets it to the empty
        // string.
        bool updater_configured;
        const char* active; // nullptr: no pointer
        bool bootable;
        long dir_minus_archive_ns; // modification time of the active directory relative to the
                                   // archive
        bool keep;
    };

    TEST(BundledPayload, KeepActiveTable)
    {
        // Version ties fall back to time. The active folder is kept only when its modification
        // time is not earlier than the archive's, and it must be bootable.
        const KeepCase cases[] = {
            { "updater not configured", false, "0.2.24", true, 0, false },
            { "no active payload", true, nullptr, true, 0, false },
            { "active is a shipped payload", true, "bundled-abc", true, 0, false },
            { "newer version, bootable", true, "0.2.24", true, 0, true },
            { "newer version, not bootable", true, "0.2.24", false, 0, false },
            { "older version, bootable", true, "0.2.22", true, 0, false },
            { "pre-release of the shell version", true, "0.2.23-beta.1", true, 0, false },
            { "build metadata ranks above the bare version", true, "0.2.23+7", true, -5'000'000'000,
                true },
            { "not a version, bootable", true, "nightly", true, 0, true },
            { "not a version, not bootable", true, "nightly", false, 0, false },
            { "same version, same time", true, "0.2.23", true, 0, true },
            { "same version, one nanosecond older than the archive", true, "0.2.23", true, -1,
                false },
            { "same version, one nanosecond newer than the archive", true, "0.2.23", true, 1,
                true },
            { "same version, newer but not bootable", true, "0.2.23", false, 1, false },
            { "same version, a second older but more nanoseconds", true, "0.2.23", true,
                -999'999'999, false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The full manifest URL is unset, so only the base URL decides whether the updater
            // counts as configured.
            ScopedEnv full(kManifestUrlVar, std::nullopt);
            ScopedEnv base(kManifestBaseUrlVar,
                c.updater_configured ? std::optional<std::string>() : std::string(""));
            Fixture f;
            // The archive's content does not matter to the decision, only its modification time.
            f.resources.write("payload.tar.gz", "archive bytes");
            constexpr std::time_t kArchiveSec = 1'700'000'000;
            constexpr long kArchiveNsec = 500'000'000;
            // Archive time 1,700,000,000 s plus 500,000,000 ns.
            test::set_mtime(f.archive(), kArchiveSec, kArchiveNsec);
            if (c.active) {
                const fs::path dir = f.home / "runtime" / "payloads" / c.active;
                fs::create_directories(dir);
                if (c.bootable)
                    test::make_bootable_runtime(dir);
                ASSERT_TRUE(set_active_payload_version(f.home.path(), c.active));
                // Works in whole nanoseconds before splitting. For -999,999,999 this gives
                // 1,699,999,999 s and 500,000,001 ns: the seconds are earlier while the
                // nanoseconds are larger, so seconds must be compared first.
                const long long total
                    = kArchiveSec * 1'000'000'000LL + kArchiveNsec + c.dir_minus_archive_ns;
                const auto sec = static_cast<std::time_t>(total / 1'000'000'000);
                const auto nsec = static_cast<long>(total % 1'000'000'000);
                test::set_mtime(dir, sec, nsec);
            }
            EXPECT_EQ(keep_active_payload(f.config, f.archive()), c.keep);
        }
    }

    TEST(BundledPayload, KeptPayloadStaysActiveWhileTheShippedOneIsCompleted)
    {
        // Setting the full manifest URL makes the updater configured even though the base URL is
        // left as it is.
        ScopedEnv full(kManifestUrlVar, "https://127.0.0.1:9/m.json");
        Fixture f;
        test::write_tar_gz(f.archive(), test::bootable_payload_entries("shipped"));
        // An online payload newer than the shell, made bootable and made active before the start.
        const fs::path online = f.home / "runtime" / "payloads" / "0.2.24";
        test::make_bootable_runtime(online);
        ASSERT_TRUE(set_active_payload_version(f.home.path(), "0.2.24"));

        // The shipped payload is still unpacked into its own folder, but the pointer stays on the
        // kept online payload and that folder survives.
        ASSERT_TRUE(ensure_payload_uptodate(f.host, f.config));
        EXPECT_EQ(read_all(f.home / "runtime" / "active-payload-version"), "0.2.24\n");
        EXPECT_TRUE(runtime_dir_is_bootable(f.target()));
        EXPECT_TRUE(fs::exists(online));
    }

    // The retry rule: unpacking failures get a second attempt on a fresh staging directory, reader
    // failures do not; every failed attempt and the retry leave one line on standard error.
    TEST(BundledPayload, RetryRule)
    {
        ScopedEnv base(kManifestBaseUrlVar, "");
        // The staging folder is named .staging-<fingerprint>-<pid>, so this process's pid gives
        // its path.
        const std::string pid = std::to_string(::getpid());

        {
            SCOPED_TRACE("unpacking fails twice");
            Fixture f;
            auto entries = test::bootable_payload_entries("v1");
            // A hard link to a path the archive never holds fails during unpacking, which counts
            // as retryable.
            entries.push_back(ArchiveEntry::hardlink("workspace/alias", "workspace/missing"));
            test::write_tar_gz(f.archive(), entries);
            const std::string staging
                = (f.home / "runtime" / "payloads" / (".staging-" + f.fingerprint() + "-" + pid))
                      .string();
            test::StderrCapture capture;
            auto result = ensure_payload_uptodate(f.host, f.config);
            const std::string err = capture.finish();
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with("Failed to extract: workspace/alias: "))
                << result.error();
            // Each failure line carries the attempt number, the staging path, retryable=true and
            // the same error as the result. Both attempts use one path because the pid does not
            // change.
            const std::string failed1 = "[bootstrap] extract_payload_failed attempt=1 runtime_dir="
                + staging + " retryable=true error=" + result.error() + "\n";
            const std::string retry
                = "[bootstrap] extract_payload retry attempt=2 runtime_dir=" + staging + "\n";
            const std::string failed2 = "[bootstrap] extract_payload_failed attempt=2 runtime_dir="
                + staging + " retryable=true error=" + result.error() + "\n";
            EXPECT_EQ(err, failed1 + retry + failed2);
            // The staging folder is removed after the final failure, and no pointer is written.
            EXPECT_FALSE(fs::exists(staging));
            EXPECT_FALSE(fs::exists(f.home / "runtime" / "active-payload-version"));
            EXPECT_EQ(f.events.size(), 1u); // "active" only; the caller reports the failure
        }
        {
            SCOPED_TRACE("reader failure is not retried");
            Fixture f;
            // An archive the reader cannot open: the failure is marked retryable=false and there
            // is no attempt 2.
            f.resources.write("payload.tar.gz", std::string(2048, 'q'));
            test::StderrCapture capture;
            auto result = ensure_payload_uptodate(f.host, f.config);
            const std::string err = capture.finish();
            ASSERT_FALSE(result);
            EXPECT_FALSE(result.error().starts_with("Failed to extract"));
            EXPECT_NE(err.find("attempt=1"), std::string::npos);
            EXPECT_NE(
                err.find("retryable=false error=" + result.error() + "\n"), std::string::npos);
            EXPECT_EQ(err.find("attempt=2"), std::string::npos);
        }
        {
            SCOPED_TRACE("second attempt succeeds on a fresh directory");
            Fixture f;
            test::write_tar_gz(f.archive(), test::bootable_payload_entries("v1", 4));
            const fs::path staging
                = f.home / "runtime" / "payloads" / (".staging-" + f.fingerprint() + "-" + pid);
            bool sabotaged = false;
            // The hook fires after each entry. The flag limits the sabotage to the first attempt,
            // so the retry sees an untouched folder.
            f.host.on_entry_extracted = [&](std::uint64_t entries) {
                // After the first entry of the first attempt, a non-empty directory takes the place
                // of a file the archive writes later.
                if (entries == 1 && !sabotaged) {
                    sabotaged = true;
                    // A non-empty directory at a later file's path makes writing that file fail.
                    // The retry only succeeds if the staging folder is recreated empty.
                    fs::create_directories(staging / "venv" / "pyvenv.cfg" / "blocker");
                }
            };
            test::StderrCapture capture;
            auto result = ensure_payload_uptodate(f.host, f.config);
            const std::string err = capture.finish();
            ASSERT_TRUE(result) << result.error() << "\n" << err;
            EXPECT_NE(err.find("attempt=1"), std::string::npos);
            EXPECT_NE(err.find("retry attempt=2"), std::string::npos);
            EXPECT_EQ(err.find("extract_payload_failed attempt=2"), std::string::npos);
            EXPECT_TRUE(runtime_dir_is_bootable(f.target()));
            // After the retry the path holds a regular file, not the blocking directory.
            EXPECT_TRUE(fs::is_regular_file(f.target() / "venv" / "pyvenv.cfg"));
        }
    }

} // namespace
} // namespace brx::payload
