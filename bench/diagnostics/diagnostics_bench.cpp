// The diagnostics report on a large data directory, against `du -sb` on the same tree.
//
// Lays out (once; reused when present) a data directory of 200,000 files: a thousand opened jams,
// the active payload and an inactive one, exports, logs, a library database. Then, after one warm-up
// of each so every run sees the same warm caches:
//   reference: `du -sb <data dir>` (one walk of the whole tree, stat of every entry);
//   ours:      collect_storage_diagnostics (the eight storage areas from one walk);
//   end to end: get_diagnostics through the dispatcher, with the analysis backend cache warm:
//              a report the user asks for ({"fresh": true}: the screen opened, a refresh), which
//              walks the data directory, and the screen's periodic refresh (no argument, every
//              3 seconds while the screen is shown), which reuses that walk.
// Prints the medians and the ratio of the storage walk to du (below 1 is faster), and the share of
// one core that polling every 3 seconds costs.
//
// usage: diagnostics_bench <work dir> [files=200000] [rounds=7]
#include "../support/bench_app.h"
#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "core/process.h"
#include "core/task_runtime.h"
#include "diagnostics/storage.h"
#include "payload/payload_pointer.h"
#include "services/service_slot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <sqlite3.h>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using brx::bench::BenchApp;

void file_of_size(const fs::path& path, off_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    if (size > 0 && ::ftruncate(fd, size) != 0)
        std::perror("ftruncate");
    ::close(fd);
}

// Files spread over folders of 100, each of a length between 0 and 8 KiB.
void spread(const fs::path& root, std::size_t count, std::size_t& serial)
{
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i / 100));
        if (i % 100 == 0)
            fs::create_directories(dir);
        file_of_size(dir / ("f" + std::to_string(i % 100) + ".bin"),
            static_cast<off_t>((serial++ * 2654435761u) % 8192));
    }
}

void build_tree(const fs::path& home, std::size_t files)
{
    if (fs::exists(home / ".bench-complete"))
        return;
    fs::remove_all(home);
    std::size_t serial = 0;
    const std::size_t jams = files * 70 / 100;
    for (std::size_t j = 0; j < 1000; ++j)
        spread(home / "artifacts/jams" / ("jam-" + std::to_string(j)), jams / 1000, serial);
    spread(home / "artifacts/exports", files * 5 / 100, serial);
    const fs::path active = home / "runtime/payloads/2026.12.1";
    spread(active / "lib", files * 15 / 100, serial);
    fs::create_directories(active / "workspace");
    file_of_size(active / "workspace/package.json", 2);
    fs::create_directories(active / "venv/bin");
    fs::create_symlink("/usr/bin/python3", active / "venv/bin/python");
    spread(home / "runtime/payloads/2026.12.0/lib", files * 9 / 100, serial);
    fs::create_directories(home / "logs");
    for (int i = 0; i < 10; ++i)
        file_of_size(home / "logs" / ("log" + std::to_string(i) + ".log"), 100000);
    if (!brx::payload::set_active_payload_version(home, "2026.12.1")) {
        std::fprintf(stderr, "cannot write the payload pointer\n");
        std::exit(1);
    }
    fs::create_directories(home / "db");
    sqlite3* db = nullptr;
    sqlite3_open((home / "db/vex_mold.sqlite3").c_str(), &db);
    sqlite3_exec(db,
        "CREATE TABLE jams(id); CREATE TABLE tracks(id); CREATE TABLE segments(id);"
        "CREATE TABLE analysis_jobs(id, status, started_at, finished_at, error_message);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
        " INSERT INTO jams SELECT i FROM n;"
        "INSERT INTO analysis_jobs SELECT id, 'completed', '2026-12-01 10:00:00',"
        " '2026-12-01T10:00:05.5', NULL FROM jams;",
        nullptr, nullptr, nullptr);
    sqlite3_close(db);
    file_of_size(home / ".bench-complete", 0);
}

double cpu_ms()
{
    struct rusage usage { };
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

template <class F> double median_ms(int rounds, F&& run)
{
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <work dir> [files=200000] [rounds=7]\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    const std::size_t files = argc > 2 ? std::stoul(argv[2]) : 200000;
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 7;
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
    ::unsetenv("BRIVANTA_SENTRY_DSN");
    const fs::path home = brx::default_vexmold_home();
    build_tree(home, files);
    brx::AppConfig config;
    config.vexmold_home = home;

    brx::SpawnOptions options;
    options.search_path = true;
    std::uint64_t du_bytes = 0;
    auto du = [&] {
        auto run = brx::run_and_capture({ "du", "-sb", home.string() }, options);
        if (!run || !run->status.success()) {
            std::fprintf(stderr, "du failed\n");
            std::exit(1);
        }
        du_bytes = std::stoull(run->stdout_text);
    };
    std::uint64_t ours_bytes = 0;
    auto ours = [&] { ours_bytes = brx::diagnostics::collect_storage_diagnostics(config).total_bytes; };

    BenchApp app;
    app.states().manage(std::make_shared<brx::ServiceManagerSlot>());
    brx::commands::Dispatcher dispatcher(
        brx::commands::build_command_table(), brx::TaskRuntime::global());
    std::size_t report_bytes = 0;
    auto end_to_end = [&](bool fresh) {
        auto promise = std::make_shared<std::promise<brx::Result<brx::Json>>>();
        auto future = promise->get_future();
        brx::commands::Reply reply("get_diagnostics",
            [promise](brx::Result<brx::Json> outcome) { promise->set_value(std::move(outcome)); });
        dispatcher.dispatch({ "get_diagnostics",
            fresh ? brx::Json { { "fresh", true } } : brx::Json::object(), reply, &app, {} });
        auto answer = future.get();
        if (!answer) {
            std::fprintf(stderr, "get_diagnostics failed: %s\n", answer.error().c_str());
            std::exit(1);
        }
        report_bytes = brx::to_json_compact(*answer).size();
    };

    du();
    ours();
    end_to_end(true);
    const double du_ms = median_ms(rounds, du);
    const double ours_ms = median_ms(rounds, ours);
    double cpu_before = cpu_ms();
    const double e2e_ms = median_ms(rounds, [&] { end_to_end(true); });
    const double e2e_cpu_ms = (cpu_ms() - cpu_before) / rounds;
    // The rounds follow each other closely, as the screen's refreshes do (one every 3 seconds).
    cpu_before = cpu_ms();
    const double poll_ms = median_ms(rounds, [&] { end_to_end(false); });
    const double poll_cpu_ms = (cpu_ms() - cpu_before) / rounds;

    std::printf("data directory: %s (%zu files)\n", home.c_str(), files);
    std::printf("du -sb:                      %8.1f ms  (%llu bytes, directories included)\n", du_ms,
        static_cast<unsigned long long>(du_bytes));
    std::printf("storage section (8 areas):   %8.1f ms  (%llu bytes in files)\n", ours_ms,
        static_cast<unsigned long long>(ours_bytes));
    std::printf("ratio storage / du:          %8.2fx  (goal <= 1.0x)\n", ours_ms / du_ms);
    std::printf("get_diagnostics fresh:       %8.1f ms  (goal < 250 ms; %zu bytes of JSON)\n",
        e2e_ms, report_bytes);
    std::printf("ratio fresh / du:            %8.2fx\n", e2e_ms / du_ms);
    std::printf("CPU per fresh report:        %8.1f ms  (all threads)\n", e2e_cpu_ms);
    std::printf("get_diagnostics refresh:     %8.1f ms\n", poll_ms);
    std::printf("ratio refresh / du:          %8.2fx\n", poll_ms / du_ms);
    std::printf("CPU per periodic refresh:    %8.1f ms  (all threads)\n", poll_cpu_ms);
    std::printf(
        "polling every 3 s costs:     %8.1f %% of one core\n", poll_cpu_ms / 3000.0 * 100.0);
    return 0;
}
