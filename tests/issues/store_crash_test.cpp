// What a killed writer leaves beside the KPI record and the local event store. Both stores replace
// their file through a temporary sibling; a writer killed between creating it and renaming it must
// not leave files that stay for good.
#include "config/app_config.h"
#include "core/fs.h"
#include "core/process.h"
#include "issues/event_store.h"
#include "issues/kpi_stats.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace brx {
namespace {

    namespace fs = std::filesystem;

    AppConfig config_in(const fs::path& home)
    {
        AppConfig config;
        config.vexmold_home = home;
        return config;
    }

    IssueEvent event_at(std::uint64_t t)
    {
        return IssueEvent(t, IssueSeverity::Error, IssueEventKind::Crash { "c", std::nullopt },
            "event " + std::to_string(t), std::nullopt, {},
            default_runtime_metadata(config_in("/")), {}, std::nullopt);
    }

    struct StoreCase {
        const char* name;
        // The child's mode (see store_child.cpp).
        const char* child_mode;
        // Where the store's file lives below the data directory.
        fs::path file;
        // One write of the store by this process, and whether the store then reads.
        std::function<void(const AppConfig&)> write_once;
        std::function<bool(const AppConfig&)> reads;
    };

    std::vector<StoreCase> store_cases()
    {
        return {
            { "KPI record", "save-kpis", kpi_stats::kFileName,
                [](const AppConfig& c) { kpi_stats::record_startup_attempt(c); },
                [](const AppConfig& c) {
                    return kpi_stats::load_or_default(c).startup_attempts > 0;
                } },
            { "event store trim", "append-events",
                fs::path(kIssueReportingDirName) / kEventStoreFileName,
                [](const AppConfig& c) {
                    // A store above its 48 lines, so this append trims through the temporary file.
                    const auto path = event_store_path(c);
                    std::string text = read_file(path).value_or("");
                    for (std::uint64_t t = 0; t < kMaxStoredEventLines; ++t)
                        text += issue_event_to_compact_json(event_at(t)) + "\n";
                    (void)write_file(path, text);
                    append_event_best_effort(c, event_at(1000));
                },
                [](const AppConfig& c) {
                    const auto events = load_recent_events(c, 1);
                    return events.size() == 1 && events[0].t_unix_seconds == 1000;
                } },
        };
    }

    std::vector<std::string> temporary_files(const fs::path& dir)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".tmp"))
                names.push_back(name);
        }
        return names;
    }

    // Waits for a file ending in ".tmp" to be created in the watched directory; false when none
    // comes within the safety limit.
    bool wait_for_temporary_file(int inotify_fd)
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd p { inotify_fd, POLLIN, 0 };
            if (::poll(&p, 1, 20000) <= 0)
                return false;
            const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string_view(event->name).ends_with(".tmp"))
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    // Forgets the events of an earlier child, so the next wait is for the next child's file.
    void drain(int inotify_fd)
    {
        alignas(inotify_event) char buffer[4096];
        while (::read(inotify_fd, buffer, sizeof buffer) > 0) { }
    }

    // A save cut short leaves at most the one temporary sibling, and the next save takes it away.
    TEST(StoreCrash, AKilledWriterLeavesNothingTheNextWriteKeeps)
    {
        for (const auto& c : store_cases()) {
            SCOPED_TRACE(c.name);
            test::TempDir tmp;
            const AppConfig config = config_in(tmp.path());
            const fs::path dir = (tmp.path() / c.file).parent_path();
            ASSERT_TRUE(create_dir_all(dir));
            const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);

            // Each child is killed the moment a temporary file appears, inside its write.
            for (int kill = 0; kill < 10; ++kill) {
                auto child
                    = spawn_process({ BRX_STORE_CHILD, c.child_mode, tmp.path().string() }, {});
                ASSERT_TRUE(child) << child.error();
                const bool seen = wait_for_temporary_file(watch);
                ASSERT_TRUE(child->signal(SIGKILL));
                auto status = child->wait();
                ASSERT_TRUE(seen);
                ASSERT_TRUE(status);
                EXPECT_EQ(status->signal(), SIGKILL);
                drain(watch);
            }
            ::close(watch);
            EXPECT_LE(temporary_files(dir).size(), 1u)
                << testing::PrintToString(temporary_files(dir));

            c.write_once(config);
            EXPECT_TRUE(temporary_files(dir).empty())
                << testing::PrintToString(temporary_files(dir));
            EXPECT_TRUE(c.reads(config));
        }
    }

    // The temporary file a dead writer left (junk, even a partial record) is overwritten by the
    // next write and renamed into place, so nothing stays behind.
    TEST(StoreCrash, ALeftoverTemporaryFileIsReplacedByTheNextWrite)
    {
        for (const auto& c : store_cases()) {
            SCOPED_TRACE(c.name);
            test::TempDir tmp;
            const AppConfig config = config_in(tmp.path());
            const fs::path file = tmp.path() / c.file;
            ASSERT_TRUE(create_dir_all(file.parent_path()));
            fs::path leftover = file;
            leftover += ".tmp";
            ASSERT_TRUE(write_file(leftover, "{\"schema_version\":1,\"startup_at"));

            c.write_once(config);
            EXPECT_TRUE(temporary_files(file.parent_path()).empty())
                << testing::PrintToString(temporary_files(file.parent_path()));
            EXPECT_TRUE(c.reads(config));
        }
    }

} // namespace
} // namespace brx
