// The support bundle, read back by real peers: libarchive, `unzip -t` and Python's zipfile. Log
// tails are cut at their byte limits and then at the start of a line; "diagnostics.json" stays
// valid JSON while paths and secrets planted in the report's strings and in the logs disappear.
#include "core/base64.h"
#include "core/fs.h"
#include "core/process.h"
#include "diagnostics/bundle.h"
#include "issues/scrubber.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "support/zip_entries.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brx::diagnostics {
namespace {

    namespace fs = std::filesystem;

    const fs::path kReadZip = fs::path(BRX_SOURCE_DIR) / "tests/diagnostics/read_zip.py";

    std::string tool(std::string_view name)
    {
        const char* path = std::getenv("PATH");
        auto found = find_in_path(name, path ? path : "/usr/bin:/bin");
        return found ? found->string() : std::string();
    }

    // Python's view of the archive (see read_zip.py).
    Json read_with_python(const fs::path& zip)
    {
        auto out = run_and_capture({ tool("python3"), kReadZip.string(), zip.string() });
        EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error());
        auto json = out ? parse_json(out->stdout_text) : Result<Json>(fail("no output"));
        EXPECT_TRUE(json);
        return json ? *json : Json::object();
    }

    std::string decoded(const Json& entry)
    {
        return base64_decode_strict(entry["content"].get<std::string>()).value_or("<bad base64>");
    }

    // What a log becomes once scrubbed (the audio log's paths are redacted first).
    std::string scrubbed(std::string_view text) { return scrub_and_truncate_text(text, kLogTextChars); }

    const Json kPlantedReport = Json::parse(R"({
        "app_version": "0.2.23",
        "analysis": {"status": "Failed", "detail": "spawn failed at /home/alice/jams/Secret Song/x.wav, retrying", "port": 8781},
        "update_url": "https://mallory:hunter2@updates.example.com/feed?token=tok-123&x=1",
        "headers": ["Authorization: Bearer sk-live-4242", "password=pw-8888", "api_key=key-7777"],
        "windows": "C:\\Users\\bob\\AppData\\x.log",
        "nothing": null, "count": 3, "flag": true
    })");
    const std::vector<std::string> kPlantedSecrets = { "alice", "Secret Song", "mallory", "hunter2",
        "tok-123", "sk-live-4242", "pw-8888", "key-7777", "bob", "My Jam", "stem 1", "carol" };

    TEST(SupportBundle, PeersReadEntriesTailsAndValidJson)
    {
        test::TempDir tmp("brx-bundle");
        const fs::path logs = tmp / "logs";
        const std::string exact(kLogTailBytes, 'a');
        // The cut falls right before a line break, and the tail starts after it.
        const std::string one_over = "Z\n" + std::string(kLogTailBytes - 1, 'b');
        std::string euros;
        for (int i = 0; i < 40000; ++i) {
            euros += "\u20ac"; // three bytes each: the cut falls on a third byte
            if (i % 1000 == 499)
                euros += "\n";
        }
        ASSERT_EQ(static_cast<unsigned char>(euros[euros.size() - kLogTailBytes]) & 0xC0, 0x80);
        const std::size_t next_line = euros.find('\n', euros.size() - kLogTailBytes) + 1;
        const std::string audio
            = "[2025-01-01 00:00:00.000] [audio_engine] load_tracks_path track_id=t1 "
              "path=/Users/carol/Music/My Jam/stem 1.wav exists=true\n"
              "[2025-01-01 00:00:00.001] [audio_bridge] audio_load_tracks tracks=[\"t1:1:[\\\"My "
              "Jam/stem 1.wav\\\"]\"]\n"
              "[2025-01-01 00:00:00.002] [audio_engine] Failed to load native track t1 paths=[My "
              "Jam/stem 1.wav | /x/My Jam/b.wav]: decode failed\n";
        tmp.write("logs/analysis-api.log", exact);
        tmp.write("logs/control-plane.log", one_over);
        tmp.write("logs/web-ui.log", euros);
        tmp.write("logs/browser-console.log", std::string("\xff\xfe not text", 11));
        tmp.write("logs/native-audio.log", audio);

        auto bytes = build_scrubbed_support_bundle_bytes(kPlantedReport, logs);
        ASSERT_TRUE(bytes) << bytes.error();
        const fs::path zip = tmp.write("bundle.zip", *bytes);

        // unzip tests every entry's CRC.
        auto unzip = run_and_capture({ tool("unzip"), "-t", zip.string() });
        ASSERT_TRUE(unzip);
        EXPECT_TRUE(unzip->status.success()) << unzip->stdout_text;

        const std::vector<std::string> names = { "diagnostics.json", "analysis-api.log",
            "control-plane.log", "web-ui.log", "browser-console.log", "native-audio.log" };
        const auto by_libarchive = test::read_zip_entries(*bytes);
        ASSERT_EQ(by_libarchive.size(), names.size());
        const Json python = read_with_python(zip);
        ASSERT_EQ(python["entries"].size(), names.size());
        EXPECT_TRUE(python["intact"].get<bool>());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Json& entry = python["entries"][i];
            EXPECT_EQ(by_libarchive[i].name, names[i]);
            EXPECT_EQ(by_libarchive[i].mode, static_cast<mode_t>(S_IFREG | 0644)) << names[i];
            EXPECT_EQ(entry["name"], names[i]);
            EXPECT_EQ(entry["method"], 8) << names[i] << ": Deflate";
            EXPECT_EQ(entry["mode"], S_IFREG | 0644) << names[i];
            EXPECT_EQ(entry["date_time"], python["entries"][0]["date_time"]) << names[i];
            EXPECT_EQ(decoded(entry), by_libarchive[i].content) << names[i];
        }

        const auto content = [&](std::size_t i) { return by_libarchive[i].content; };
        EXPECT_EQ(content(1), scrubbed(exact)) << "100,000 bytes enter whole";
        EXPECT_EQ(
            content(2), scrubbed("... (truncated, 100001 bytes total)\n\n" + one_over.substr(2)));
        EXPECT_EQ(content(3),
            scrubbed("... (truncated, 120040 bytes total)\n\n" + euros.substr(next_line)))
            << "a cut inside a line and a character moves to the next line";
        EXPECT_EQ(content(4), "") << "a log that is not UTF-8 enters empty";
        EXPECT_NE(content(5).find("load_tracks_path track_id=t1 path=<path> exists=true"),
            std::string::npos)
            << content(5);

        // diagnostics.json: valid JSON, the same shape, every planted secret gone.
        ASSERT_TRUE(python.contains("diagnostics")) << python.value("diagnostics_error", "");
        const Json& report = python["diagnostics"];
        EXPECT_EQ(report["analysis"]["port"], 8781);
        EXPECT_EQ(report["nothing"], nullptr);
        EXPECT_EQ(report["count"], 3);
        EXPECT_EQ(report["analysis"]["detail"], "spawn failed at <path> Song/x.wav, retrying");
        EXPECT_EQ(report["headers"][1], "password=<redacted>");
        EXPECT_TRUE(content(0).starts_with("{\n  \"app_version\": \"0.2.23\",\n  \"analysis\": {"));
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (const auto& secret : kPlantedSecrets)
                EXPECT_EQ(content(i).find(secret), std::string::npos) << names[i] << ": " << secret;
        }
    }

    // A log's tail starts at a line: the rest of a line the cut fell inside may hold a secret
    // whose name went with the line's start, and nothing would know to redact it.
    TEST(SupportBundle, ATailStartsWhereALineStarts)
    {
        const std::string line = "login user=bob password=hunter2 ok\n";
        const std::size_t inside_name = line.find("ssword");
        // A log of that line, then `next` and filler, long enough for the cut to fall at byte
        // `cut`.
        auto then = [&](std::size_t cut, std::string_view next) {
            std::string rest(next);
            rest.append(kLogTailBytes + cut - line.size() - rest.size() - 1, 'r');
            return line + rest + "\n";
        };
        struct Case {
            const char* name;
            std::string log;
            std::string tail;
        };
        const std::vector<Case> cases = {
            { "cut inside a secret's name", then(inside_name, "next line\n"),
                then(inside_name, "next line\n").substr(line.size()) },
            { "cut right before a line break", then(line.size() - 1, "next line\n"),
                then(line.size() - 1, "next line\n").substr(line.size()) },
            { "cut at the start of the next line", then(line.size(), "next line\n"),
                then(line.size(), "next line\n").substr(line.size()) },
            { "no line starts in the tail", line + std::string(kLogTailBytes + 1, 'r'), "" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            test::TempDir tmp("brx-bundle");
            tmp.write("logs/web-ui.log", c.log);
            auto bytes = build_scrubbed_support_bundle_bytes(Json::object(), tmp / "logs");
            ASSERT_TRUE(bytes) << bytes.error();
            const auto entries = test::read_zip_entries(*bytes);
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[1].content,
                scrubbed("... (truncated, " + std::to_string(c.log.size()) + " bytes total)\n\n"
                    + c.tail));
            EXPECT_EQ(entries[1].content.find("hunter2"), std::string::npos) << entries[1].content;
        }
    }

    TEST(SupportBundle, OnlyTheReportWithoutLogsAndTheSizeCap)
    {
        test::TempDir tmp("brx-bundle");
        auto bytes = build_scrubbed_support_bundle_bytes(Json { { "a", 1 } }, tmp / "no-logs");
        ASSERT_TRUE(bytes);
        const auto entries = test::read_zip_entries(*bytes);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].content, "{\n  \"a\": 1\n}");

        // Text that does not compress: eight strings, each kept whole up to the scrubber's limit.
        std::string noise;
        std::uint64_t state = 42;
        for (std::size_t i = 0; i < 500000; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            noise.push_back("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(state >> 33) % 62]);
        }
        Json big = Json::array();
        for (int i = 0; i < 8; ++i)
            big.push_back(noise.substr(static_cast<std::size_t>(i) * 1000) + noise.substr(0, static_cast<std::size_t>(i) * 1000));
        auto too_large = build_scrubbed_support_bundle_bytes(Json { { "big", big } }, tmp / "no-logs");
        ASSERT_FALSE(too_large);
        EXPECT_TRUE(too_large.error().starts_with("Support bundle too large ("));
        EXPECT_TRUE(too_large.error().ends_with(" bytes; max 2097152 bytes)")) << too_large.error();
    }

    // Every export folder of this user in the temporary directory.
    std::vector<fs::path> export_folders(const fs::path& tmp)
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            if (entry.is_directory() && !entry.is_symlink()
                && entry.path().filename().string().starts_with("brivanta-diagnostics-"))
                found.push_back(entry.path());
        }
        return found;
    }

    TEST(SupportBundle, ExportsGoToFreshPrivateFolders)
    {
        test::TempDir tmp("brx-export");
        test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        // Whatever sits at the old fixed name (a link somebody planted) is never written through.
        const fs::path planted = tmp / ("brivanta-diagnostics-" + std::to_string(::getpid()));
        fs::create_directory_symlink(tmp / "elsewhere", planted);

        std::vector<Result<fs::path>> results(2, fail(std::string("not run")));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < results.size(); ++i)
            threads.emplace_back(
                [&, i] { results[i] = export_bundle(Json { { "n", i } }, tmp / "logs"); });
        for (auto& thread : threads)
            thread.join();
        ASSERT_TRUE(results[0] && results[1]);
        EXPECT_NE(*results[0], *results[1]);
        // Both were written whole; the later one replaced the earlier, whichever finished first.
        std::size_t kept = 0;
        for (const auto& result : results) {
            const fs::path file = *result;
            EXPECT_EQ(file.filename(), "brivanta-diagnostics.zip");
            EXPECT_EQ(file.parent_path().parent_path(), tmp.path());
            EXPECT_TRUE(file.parent_path().filename().string().starts_with(
                "brivanta-diagnostics-" + std::to_string(::getpid()) + "-"));
            struct stat st { };
            if (::lstat(file.parent_path().c_str(), &st) != 0)
                continue;
            ++kept;
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(st.st_uid, ::getuid());
            EXPECT_EQ(test::read_zip_entries(read_file(file).value()).size(), 1u);
            EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
        }
        EXPECT_EQ(kept, 1u);
        EXPECT_EQ(export_folders(tmp.path()).size(), 1u);
        EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
        EXPECT_TRUE(fs::is_symlink(planted));
    }

    // A later export replaces the earlier ones, of this run or an earlier run, and nothing else:
    // not a link under the export name (nor what it points to), not a file, not a folder under
    // another name, not another user's folder; links inside an earlier folder go as links.
    TEST(SupportBundle, LaterExportRemovesThisUsersEarlierExportFolders)
    {
        test::TempDir tmp("brx-export");
        test::TempDir victim("brx-export-victim");
        test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        victim.write("keep.txt", "keep");

        auto first = export_bundle(Json { { "n", 1 } }, tmp / "logs");
        ASSERT_TRUE(first) << first.error();
        // Made by a process that has ended: no process runs under a number this large.
        const fs::path earlier_run = tmp / "brivanta-diagnostics-99999999-aB3dE9";
        tmp.write(earlier_run.filename() / "brivanta-diagnostics.zip", "old");
        fs::create_directory_symlink(victim.path(), earlier_run / "link");
        const std::vector<fs::path> kept {
            tmp.write("brivanta-diagnostics-2-fileXX", "a file"),
            tmp / "brivanta-diagnostics-3-linkXX",
            tmp.write("brivanta-diagnostics-notes/keep.txt", "k").parent_path(),
            tmp.write("brivanta-diagnostics-4-toolong1/keep.txt", "k").parent_path(),
        };
        fs::create_directory_symlink(victim.path(), tmp / "brivanta-diagnostics-3-linkXX");
        std::optional<fs::path> foreign;
        if (::geteuid() == 0) {
            foreign = tmp.write("brivanta-diagnostics-5-other1/keep.txt", "k").parent_path();
            ASSERT_EQ(::chown(foreign->c_str(), 4321, 4321), 0);
        }

        auto second = export_bundle(Json { { "n", 2 } }, tmp / "logs");
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(fs::is_regular_file(*second));
        EXPECT_FALSE(fs::exists(first->parent_path()));
        EXPECT_FALSE(fs::exists(earlier_run));
        for (const auto& path : kept)
            EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
        if (foreign) {
            EXPECT_TRUE(fs::exists(*foreign / "keep.txt"));
        }
        EXPECT_EQ(read_file(victim / "keep.txt").value(), "keep");
    }

    // Two shells of one user (two data directories) export at once into one temporary directory:
    // neither sweeps the folder the other is writing or has just answered with. A running
    // process's folder goes only once it has been left for a day; those of ended processes go.
    TEST(SupportBundle, ExportsOfTwoProcessesNeverSweepEachOther)
    {
        test::TempDir tmp("brx-export");
        test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        std::vector<Result<CapturedOutput>> runs(2, fail(std::string("not run")));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < runs.size(); ++i)
            threads.emplace_back([&, i] {
                runs[i]
                    = run_and_capture({ BRX_BUNDLE_EXPORT_CHILD, "200", (tmp / "logs").string() },
                        {}, std::chrono::minutes(5));
            });
        for (auto& thread : threads)
            thread.join();
        for (const auto& run : runs) {
            ASSERT_TRUE(run) << run.error();
            EXPECT_TRUE(run->status.success()) << run->stdout_text << run->stderr_text;
        }
        // Each left at most its last export (the one that ended first may have lost its own to
        // the other's sweep); the next export here sweeps them, as their processes have ended.
        EXPECT_LE(export_folders(tmp.path()).size(), 2u);

        auto sleeper = spawn_process({ "/bin/sleep", "600" }, {});
        ASSERT_TRUE(sleeper) << sleeper.error();
        const std::string running = "brivanta-diagnostics-" + std::to_string(sleeper->pid());
        const fs::path fresh
            = tmp.write(running + "-fresh1/brivanta-diagnostics.zip", "x").parent_path();
        const fs::path stale
            = tmp.write(running + "-stale1/brivanta-diagnostics.zip", "x").parent_path();
        const timespec two_days_ago[2]
            = { { ::time(nullptr) - 2 * 86400, 0 }, { ::time(nullptr) - 2 * 86400, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), two_days_ago, 0), 0);

        auto last = export_bundle(Json { { "n", 3 } }, tmp / "logs");
        ASSERT_TRUE(sleeper->signal(SIGKILL));
        ASSERT_TRUE(sleeper->wait());
        ASSERT_TRUE(last) << last.error();
        EXPECT_TRUE(fs::exists(fresh)) << "a running process's export stays";
        EXPECT_FALSE(fs::exists(stale)) << "one left for a day goes";
        std::vector<fs::path> left = export_folders(tmp.path());
        std::sort(left.begin(), left.end());
        std::vector<fs::path> expected { fresh, last->parent_path() };
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
    }

} // namespace
} // namespace brx::diagnostics
