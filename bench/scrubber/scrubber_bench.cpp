// Throughput of scrub_and_truncate_text on realistic log text (home paths, service URLs, signed
// download links, quoted jam names), at 1, 5 and 10 MB, against `sed -E` running comparable
// substitutions over the same bytes in the same run. The scrubber should stay linear in the input
// size (MB/s about constant across the three sizes) and reach at least 100 MB/s.
#include "core/clock.h"
#include "core/fs.h"
#include "core/process.h"
#include "issues/scrubber.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

std::string realistic_log(std::size_t bytes)
{
    static const char* const kLines[] = {
        "[startup] Failed to spawn /Users/alice/Library/Application "
        "Support/com.brivanta.desktop/runtime/python/bin/python3: No such file or directory (os "
        "error 2)\n",
        "[health] analysis not ready at http://127.0.0.1:8781/health after 500 ms (attempt 12)\n",
        "[runtime-update] download "
        "https://user:token@cdn.example.com/payloads/1.4.0/"
        "linux-x64.tar.gz?X-Amz-Signature=0123456789abcdef&X-Amz-Expires=900 failed: timed out\n",
        "[audio] opened jam=\"Summer Demo 3\" with 4 tracks from "
        "/home/bob/Music/Brivantix/jams/summer/stems\n",
        "[web] GET http://localhost:3001/api/jams?limit=50 200 in 12 ms; "
        "file:///home/bob/Music/a.wav cached\n",
        "plain progress line with nothing to hide, segment 42 of 128 done\tnext: jam: 'Night "
        "Session'\n",
    };
    std::string out;
    out.reserve(bytes + 256);
    std::size_t i = 0;
    while (out.size() < bytes)
        out += kLines[i++ % (sizeof kLines / sizeof *kLines)];
    out.resize(bytes);
    return out;
}

double seconds_of(const std::function<void()>& fn)
{
    brx::Stopwatch watch;
    fn();
    return watch.elapsed_seconds();
}

} // namespace

int main()
{
    const char* tmpdir = std::getenv("TMPDIR");
    const std::filesystem::path dir = std::filesystem::path(tmpdir ? tmpdir : "/tmp")
        / ("brx-scrubber-bench-" + std::to_string(::getpid()));
    (void)brx::create_dir_all(dir);
    const char* path_env = std::getenv("PATH");
    const auto sed = brx::find_in_path("sed", path_env ? path_env : "/usr/bin:/bin");

    std::printf("%-6s %14s %14s %10s\n", "MB", "scrubber MB/s", "sed -E MB/s", "ratio");
    for (std::size_t mb : { 1, 5, 10 }) {
        const std::string text = realistic_log(mb * 1000 * 1000);
        std::size_t out_size = 0;
        double best = 1e9;
        // Best of several rounds: the first ones also pay for the buffers' first page faults.
        for (int round = 0; round < 6; ++round) {
            best = std::min(best, seconds_of([&] {
                out_size
                    = brx::scrub_and_truncate_text(text, std::numeric_limits<std::size_t>::max())
                          .size();
            }));
        }
        const double ours = static_cast<double>(text.size()) / 1e6 / best;

        double reference = 0;
        if (sed) {
            const auto file = dir / "log.txt";
            (void)brx::write_file(file, text);
            double sed_best = 1e9;
            for (int round = 0; round < 3; ++round) {
                sed_best = std::min(sed_best, seconds_of([&] {
                    (void)brx::run_and_capture({ sed->string(), "-E", "-e",
                        "s#https?://(127\\.0\\.0\\.1|localhost)#<local_url>#g", "-e",
                        "s#file://#<file_url>://#g", "-e", "s#/(Users|home)/[^/ ]*#/\\1/<user>#g",
                        "-e", "s#[?][^ \"']*##g", "-e", "s#[[:space:]]+# #g", "-e",
                        "s#jam=\"[^\"]*\"#jam=\"<redacted>\"#g", file.string() });
                }));
            }
            reference = static_cast<double>(text.size()) / 1e6 / sed_best;
        }
        std::printf("%-6zu %14.1f %14.1f %10.2f   (output %zu bytes)\n", mb, ours, reference,
            reference > 0 ? ours / reference : 0.0, out_size);
    }
    (void)brx::remove_all_no_follow(dir);
    return 0;
}
