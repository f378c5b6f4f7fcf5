// How long `audio_get_status` takes through the dispatcher while long commands are in flight,
// against the same calls on an idle dispatcher in the same run. Meant to run on two processors
// (bench/dispatcher/run.sh uses `taskset -c 0,1`), with as many quick workers as processors.
//
// Each round makes 100 status calls one after the other, each dispatched as the page does and
// awaited, and prints the median, the 99th percentile and the maximum. Idle and busy rounds take
// turns five times; the summary compares the median of their 99th percentiles, since a single
// round's tail on a shared machine is mostly the scheduler's. The rounds:
//   idle:  nothing else runs;
//   busy:  a long load holds the audio engine and a graceful stop holds the service slot (stand-in
//          threads hold the two locks for the whole round, as a load of long stems and a stop
//          waiting on busy analysis jobs do), while audio_load_tracks, audio_seek,
//          get_service_metrics, get_diagnostics and stop_services wait on them through the
//          dispatcher;
//   busy, every command on the quick workers: the same, with the table registered as if no
//          command could block (the scheme where a waiting command holds a quick worker). A call
//          that takes longer than 2 seconds ends that round.
// The goal: busy p99 under 20 ms, the same as idle (ratio near 1).
//
// usage: dispatcher_bench <work dir>
#include "../support/bench_app.h"
#include "audio/audio_bridge.h"
#include "commands/dispatcher.h"
#include "core/panic.h"
#include "core/task_runtime.h"
#include "services/metrics.h"
#include "services/service_slot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sched.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 100;
constexpr auto kCallLimit = std::chrono::seconds(2);

using brx::bench::BenchApp;

using Answer = std::shared_future<brx::Result<brx::Json>>;

Answer dispatch(const brx::commands::Dispatcher& dispatcher, BenchApp& app, std::string command,
    brx::Json args = brx::Json::object())
{
    auto promise = std::make_shared<std::promise<brx::Result<brx::Json>>>();
    Answer answer = promise->get_future().share();
    brx::commands::Reply reply(command,
        [promise](brx::Result<brx::Json> outcome) { promise->set_value(std::move(outcome)); });
    if (!dispatcher.dispatch({ std::move(command), std::move(args), reply, &app, {} })) {
        std::fprintf(stderr, "unknown command\n");
        std::exit(1);
    }
    return answer;
}

struct Round {
    std::vector<double> ms;
    bool cut_short = false;
};

// 100 status calls in a row; a call beyond the limit ends the round.
Round status_round(const brx::commands::Dispatcher& dispatcher, BenchApp& app)
{
    Round round;
    for (int i = 0; i < kCalls; ++i) {
        const auto start = Clock::now();
        Answer answer = dispatch(dispatcher, app, "audio_get_status");
        if (answer.wait_for(kCallLimit) != std::future_status::ready) {
            round.cut_short = true;
            return round;
        }
        if (!answer.get()) {
            std::fprintf(stderr, "audio_get_status failed: %s\n", answer.get().error().c_str());
            std::exit(1);
        }
        round.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return round;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void print_round(const char* name, const Round& round)
{
    if (round.cut_short) {
        std::printf(
            "%-34s call %zu got no answer within %lld ms (queued behind waiting commands)\n", name,
            round.ms.size() + 1,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit).count()));
        return;
    }
    std::printf("%-34s p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n", name,
        percentile(round.ms, 0.5), percentile(round.ms, 0.99),
        *std::max_element(round.ms.begin(), round.ms.end()));
}

std::size_t processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0)
        return 2;
    return std::max<std::size_t>(2, static_cast<std::size_t>(CPU_COUNT(&set)));
}

// The busy round: the stand-ins take both locks, the long commands are dispatched and wait on
// them, the status calls run, then the locks are let go and every long command answers.
Round busy_round(const brx::commands::Dispatcher& dispatcher, BenchApp& app,
    brx::audio::AudioEngineBridgeState& audio, brx::ServiceManagerSlot& slot, const fs::path& wav)
{
    std::vector<Answer> in_flight;
    Round round;
    {
        auto engine = audio.engine.lock();
        auto services = slot.manager.lock();
        if (!engine || !services) {
            std::fprintf(stderr, "poisoned lock\n");
            std::exit(1);
        }
        in_flight.push_back(dispatch(dispatcher, app, "audio_load_tracks",
            brx::Json { { "tracks",
                brx::Json::array(
                    { brx::Json::array({ "stem", brx::Json::array({ wav.string() }) }) }) } }));
        in_flight.push_back(
            dispatch(dispatcher, app, "audio_seek", brx::Json { { "positionSeconds", 30.0 } }));
        in_flight.push_back(dispatch(dispatcher, app, "get_service_metrics"));
        in_flight.push_back(dispatch(dispatcher, app, "get_diagnostics"));
        in_flight.push_back(dispatch(dispatcher, app, "stop_services"));
        round = status_round(dispatcher, app);
    }
    for (auto& answer : in_flight)
        answer.wait();
    return round;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: dispatcher_bench <work dir>\n");
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    fs::create_directories(work / "home");
    ::setenv("HOME", (work / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    ::unsetenv("BRIVANTA_SENTRY_DSN");
    // The previous scheme's blocking helper refuses to run on a quick worker; its panics are
    // expected there and need no report.
    brx::set_panic_hook([](const brx::PanicInfo&) {});

    // A short stem: the load waits for the engine, not for the file.
    const fs::path wav = work / "stem.wav";
    {
        std::string bytes = "RIFF";
        auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        auto u16 = [&](std::uint16_t v) {
            bytes.push_back(static_cast<char>(v & 0xff));
            bytes.push_back(static_cast<char>(v >> 8));
        };
        const std::uint32_t frames = 48000;
        u32(36 + frames * 4);
        bytes += "WAVEfmt ";
        u32(16);
        u16(1);
        u16(2);
        u32(48000);
        u32(48000 * 4);
        u16(4);
        u16(16);
        bytes += "data";
        u32(frames * 4);
        bytes.append(frames * 4, '\0');
        FILE* out = std::fopen(wav.c_str(), "wb");
        if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
            std::perror(wav.c_str());
            return 1;
        }
        std::fclose(out);
    }

    const std::size_t workers = processors();
    brx::TaskRuntime runtime(brx::TaskRuntime::Options { .quick_workers = workers });

    BenchApp app;
    auto audio = brx::audio::AudioEngineBridgeState::create(std::nullopt);
    auto slot = std::make_shared<brx::ServiceManagerSlot>();
    app.states().manage(audio);
    app.states().manage(slot);
    app.states().manage(std::make_shared<brx::MetricsState>());

    brx::commands::Dispatcher dispatcher(brx::commands::build_command_table(), runtime);
    // The same table with every command on the quick workers.
    brx::commands::CommandTable all_quick_table;
    {
        const auto real = brx::commands::build_command_table();
        for (const auto& name : real.names())
            all_quick_table.add(name, *real.find(name), brx::commands::CommandKind::Quick);
    }
    brx::commands::Dispatcher all_quick(std::move(all_quick_table), runtime);

    std::printf("processors: %zu, quick workers: %zu, %d calls of audio_get_status per round\n",
        workers, runtime.quick_worker_count(), kCalls);
    (void)status_round(dispatcher, app); // warm-up
    std::vector<double> idle_p99;
    std::vector<double> busy_p99;
    double worst_busy_p99 = 0;
    for (int turn = 0; turn < 5; ++turn) {
        const Round idle = status_round(dispatcher, app);
        const Round busy = busy_round(dispatcher, app, *audio, *slot, wav);
        print_round("idle dispatcher:", idle);
        print_round("busy dispatcher:", busy);
        if (busy.cut_short)
            return 1;
        idle_p99.push_back(percentile(idle.ms, 0.99));
        busy_p99.push_back(percentile(busy.ms, 0.99));
        worst_busy_p99 = std::max(worst_busy_p99, busy_p99.back());
    }
    const Round previous = busy_round(all_quick, app, *audio, *slot, wav);
    print_round("busy, every command quick:", previous);
    const double idle_median = percentile(idle_p99, 0.5);
    const double busy_median = percentile(busy_p99, 0.5);
    std::printf("median p99: idle %.3f ms, busy %.3f ms, busy / idle %.2f; worst busy p99 %.3f ms; "
                "goal p99 under 20 ms: %s\n",
        idle_median, busy_median, busy_median / idle_median, worst_busy_p99,
        worst_busy_p99 < 20.0 ? "met" : "missed");
    runtime.shutdown();
    return 0;
}
