// Time from `start_services` to "all services healthy" against the services' own start-up time,
// measured alone in the same run: the same three stand-in services (ready as soon as they listen)
// are spawned directly and polled every 5 ms until all answer. The difference is what the start-up
// sequence adds: settings, runtime preparation, orphan clean-up, ports, spawning, and the health
// wait's 500 ms poll interval. Goal: below 500 ms.
#include "config/app_config.h"
#include "core/clock.h"
#include "core/fs.h"
#include "services/health.h"
#include "services/service_manager.h"
#include "services/startup.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void lay_out_runtime(const fs::path& home)
{
    fs::path runtime = home / "runtime";
    fs::path workspace = runtime / "workspace";
    std::string script
        = brx::read_file(fs::path(BRX_SOURCE_DIR) / "tests/services/fake_service.py").value_or("");
    fs::create_directories(runtime / "venv/bin");
    fs::create_symlink("/usr/bin/python3", runtime / "venv/bin/python");
    fs::create_directories(workspace / "apps/web");
    (void)brx::write_file(workspace / "package.json", "{}");
    (void)brx::write_file(runtime / "node", "#!/usr/bin/python3\n" + script);
    fs::permissions(runtime / "node", fs::perms::owner_all);
    fs::path module = workspace / "apps/analysis-service/src/vex_mold_analysis";
    fs::create_directories(module / "api");
    (void)brx::write_file(module / "__init__.py", "");
    (void)brx::write_file(module / "api/__init__.py", "");
    (void)brx::write_file(module / "api/local_server.py", script);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The services alone: spawn them and poll every 5 ms until all three answer.
double reference_run(const fs::path& home)
{
    auto config = brx::load_or_create_from(home);
    if (!config)
        std::exit(1);
    brx::ServiceManager manager(*config, home / "runtime/workspace", home / "runtime");
    brx::Stopwatch watch;
    if (!manager.start_all()) {
        std::fprintf(stderr, "reference launch failed\n");
        std::exit(1);
    }
    while (!brx::health::check_all(*config).all_healthy)
        std::this_thread::sleep_for(5ms);
    double ms = watch.elapsed_seconds() * 1000;
    manager.stop_all();
    return ms;
}

double shell_run(const fs::path& home)
{
    std::mutex mutex;
    std::condition_variable healthy_cv;
    bool healthy = false;
    std::vector<std::thread> blocking;
    auto slot = std::make_shared<brx::ServiceManagerSlot>();
    brx::StartupHost host;
    host.home = home;
    host.emit = [&](std::string_view event, const brx::Json& payload) {
        if (event == "brivanta://health-update" && payload["all_healthy"] == true) {
            std::lock_guard lock(mutex);
            healthy = true;
            healthy_cv.notify_all();
        }
    };
    host.log_line = [](const std::string&) {};
    host.spawn_blocking = [&](std::function<void()> task) -> brx::Status {
        blocking.emplace_back(std::move(task));
        return brx::ok();
    };
    host.resource_dir = [] { return brx::Result<fs::path>(brx::fail("no shipped payload")); };

    brx::Stopwatch watch;
    auto answer = brx::start_services(host, slot);
    if (!answer) {
        std::fprintf(stderr, "start_services failed: %s\n", answer.error().c_str());
        std::exit(1);
    }
    double ms = 0;
    {
        std::unique_lock lock(mutex);
        healthy_cv.wait_for(lock, 30s, [&] { return healthy; });
        ms = watch.elapsed_seconds() * 1000;
    }
    if (auto guard = slot->manager.lock()) {
        (**guard)->stop_all();
        (**guard).reset();
    }
    slot->generation.fetch_add(1);
    for (auto& t : blocking)
        t.join();
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    const char* tmpdir = std::getenv("TMPDIR");
    fs::path home = fs::path(tmpdir ? tmpdir : "/tmp")
        / ("brx-services-start-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    lay_out_runtime(home);

    std::vector<double> reference, shell;
    (void)shell_run(home); // first run: settings, folders and ready marker are created
    for (int i = 0; i < runs; ++i) {
        reference.push_back(reference_run(home));
        shell.push_back(shell_run(home));
    }
    double ref = median(reference);
    double total = median(shell);
    std::printf(
        "services alone (spawn until all three answer, 5 ms polls): %8.1f ms (median of %d)\n", ref,
        runs);
    std::printf(
        "start_services until \"all services healthy\":              %8.1f ms (median of %d)\n",
        total, runs);
    std::printf("overhead of the start-up sequence:                          %8.1f ms (goal: below "
                "500 ms)\n",
        total - ref);
    std::printf("ratio start_services / services alone:                      %8.2f\n", total / ref);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
