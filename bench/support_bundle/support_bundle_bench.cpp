// Building the support bundle when one of the logs has grown to 1 GB, against the reference made of
// standard tools in the same run: `tail -c 100000` of each log plus `zip -6` of the report and the
// tails. The shell also scrubs every text, which the reference does not. Goals: at most 1.0x the
// reference's time, and the shell's peak memory grows by less than the bundle cap plus 16 MB
// (only the tails are ever read).
//
// The 1 GB log is a sparse file whose last 4 MB are real log lines: both sides read only its tail,
// so what lies before does not change either measurement.
#include "core/clock.h"
#include "core/fs.h"
#include "core/process.h"
#include "diagnostics/bundle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBigLogBytes = 1024ULL * 1024 * 1024;
constexpr int kRuns = 7;

std::string log_lines(std::size_t bytes)
{
    static const char* const kLines[] = {
        "[2025-03-01 10:00:00.123] INFO analysis job 42 segment 7 of 128 done in 812 ms\n",
        "[2025-03-01 10:00:00.456] WARN GET http://127.0.0.1:8781/health?token=abc took 1200 ms\n",
        "[2025-03-01 10:00:01.001] ERROR failed to read /home/bob/Music/jams/summer/stems/bass.wav: "
        "No such file or directory (os error 2)\n",
        "[2025-03-01 10:00:01.234] DEBUG Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig\n",
    };
    std::string out;
    out.reserve(bytes + 256);
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += kLines[i % 4];
    out.resize(bytes);
    return out;
}

// A field of /proc/self/status in kB ("VmHWM" is the peak resident size, "VmRSS" the current one).
long status_kb(std::string_view field)
{
    auto text = brx::read_file("/proc/self/status");
    if (!text)
        return -1;
    const std::size_t at = text->find(std::string(field) + ":");
    if (at == std::string::npos)
        return -1;
    return std::strtol(text->c_str() + at + field.size() + 1, nullptr, 10);
}

// Resets the peak resident size to the current one, so the peak measured next belongs to what
// runs next (not to the set-up that wrote the logs).
void reset_peak_rss()
{
    (void)brx::write_file("/proc/self/clear_refs", "5");
}

std::string tool(const char* name)
{
    const char* path = std::getenv("PATH");
    auto found = brx::find_in_path(name, path ? path : "/usr/bin:/bin");
    if (!found) {
        std::fprintf(stderr, "%s is needed\n", name);
        std::exit(2);
    }
    return found->string();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmpdir ? tmpdir : "/tmp")
        / ("brx-bundle-bench-" + std::to_string(::getpid()));
    const fs::path logs = dir / "logs";
    const fs::path reference = dir / "reference";
    (void)brx::create_dir_all(logs);
    (void)brx::create_dir_all(reference);
    const std::string tail = tool("tail");
    const std::string zip = tool("zip");

    // The 1 GB log: sparse up to its last 4 MB.
    {
        const std::string real = log_lines(4 * 1024 * 1024);
        const fs::path big = logs / "analysis-api.log";
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kBigLogBytes - real.size())) != 0
            || ::lseek(fd, 0, SEEK_END) < 0 || !brx::write_all_fd(fd, real)) {
            std::fprintf(stderr, "cannot write the big log\n");
            return 1;
        }
        ::close(fd);
    }
    for (const char* name : { "control-plane.log", "web-ui.log", "browser-console.log", "native-audio.log" })
        (void)brx::write_file(logs / name, log_lines(300 * 1024));

    brx::Json report = brx::Json::object();
    report["app_version"] = "0.2.23";
    for (int i = 0; i < 200; ++i)
        report["section_" + std::to_string(i)] = { { "status", "Healthy" },
            { "path", "/home/bob/.local/share/com.brivanta.desktop/runtime/payloads/x" },
            { "size_bytes", i * 1000 } };
    const std::string report_text = report.dump(2);

    reset_peak_rss();
    const long rss_before = status_kb("VmRSS");
    std::vector<double> shell_times;
    std::size_t bundle_size = 0;
    for (int run = 0; run < kRuns; ++run) {
        brx::Stopwatch watch;
        auto bytes = brx::diagnostics::build_scrubbed_support_bundle_bytes(report, logs);
        shell_times.push_back(watch.elapsed_seconds());
        if (!bytes) {
            std::fprintf(stderr, "bundle failed: %s\n", bytes.error().c_str());
            return 1;
        }
        bundle_size = bytes->size();
    }
    const long rss_growth_kb = status_kb("VmHWM") - rss_before;

    std::vector<double> reference_times;
    for (int run = 0; run < kRuns; ++run) {
        brx::Stopwatch watch;
        (void)brx::write_file(reference / "diagnostics.json", report_text);
        std::vector<std::string> zip_argv = { zip, "-6", "-q", "-j", (reference / "out.zip").string(),
            (reference / "diagnostics.json").string() };
        for (std::string_view name : brx::diagnostics::kSupportBundleLogNames) {
            auto out = brx::run_and_capture({ tail, "-c", "100000", (logs / name).string() });
            if (!out || !out->status.success())
                return 1;
            (void)brx::write_file(reference / name, out->stdout_text);
            zip_argv.push_back((reference / name).string());
        }
        std::error_code ec;
        fs::remove(reference / "out.zip", ec);
        auto zipped = brx::run_and_capture(zip_argv);
        if (!zipped || !zipped->status.success())
            return 1;
        reference_times.push_back(watch.elapsed_seconds());
    }

    const double shell = median(shell_times);
    const double ref = median(reference_times);
    const double cap_plus_16_mb_kb = (2097152.0 + 16.0 * 1024 * 1024) / 1024;
    std::printf("support bundle with a 1 GB log (median of %d runs)\n", kRuns);
    std::printf("  shell build_scrubbed_support_bundle_bytes: %8.2f ms (bundle %zu bytes)\n",
        shell * 1000, bundle_size);
    std::printf("  reference tail -c + zip -6:                %8.2f ms\n", ref * 1000);
    std::printf("  ratio shell/reference: %.2fx (goal <= 1.0x)\n", shell / ref);
    std::printf("  shell peak memory growth: %.1f MB (goal < %.1f MB: cap + 16 MB)\n",
        rss_growth_kb / 1024.0, cap_plus_16_mb_kb / 1024.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
