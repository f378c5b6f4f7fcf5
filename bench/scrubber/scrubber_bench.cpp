// Two parts. Throughput of scrub_and_truncate_text on realistic log text (home paths, service URLs,
// signed download links, quoted jam names), at 1, 5 and 10 MB, against `sed -E` running comparable
// substitutions over the same bytes in the same run: the scrubber should stay linear in the input
// size (MB/s about constant across the three sizes) and reach at least 100 MB/s.
//
// Then hostile text: 1 MB of each form that could make one of the scrubber's passes rescan what it
// has passed (repeated "x://" and its JSON-escaped form, nested, escaped and unclosed quotes, long
// runs of key=value, markers without their ends, header values that stop at a quote, folded
// headers), each timed against the same size of realistic log text, the reference, in the same
// run. Goal: no hostile form takes more than twice the reference's time ("ratio" at most 2.00).
// `sed -E` is timed on the same bytes for comparison.
#include "core/clock.h"
#include "core/fs.h"
#include "core/process.h"
#include "issues/scrubber.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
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

std::string repeated(std::string_view part, std::size_t bytes)
{
    std::string out;
    out.reserve(bytes + part.size());
    while (out.size() < bytes)
        out.append(part);
    out.resize(bytes);
    return out;
}

struct HostileForm {
    const char* name;
    std::string_view part;
    // Written once before the repeated parts.
    std::string_view lead = {};
};

// Each pass's worst case: what it would rescan if it searched again from every marker.
constexpr HostileForm kHostileForms[] = {
    { "x://", "x://" },
    { "x://a?", "x://a?" },
    { "x://u@", "x://u@" },
    { "key=value run", "key=value&token=" },
    { "bare key= run", "key=" },
    { "unclosed quotes", "token=\"a'" },
    { "nested quotes", "\"'\"'jam=\"password='" },
    { "jam markers", "jam=\"jam:'" },
    { "escaped quotes", "\\\"token\\\":\\\"a\\\\" },
    { "header params", "Authorization: a=\"b\\\"\" " },
    { "open header param", "authorization=x=\"" },
    { "bearer run", "bearer " },
    // A header value that stops early at a quote, each later one on the line rescanning the rest
    // if every header looked for its line's end anew.
    { "header quote run", "Authorization: a\"" },
    { "headers in JSON", "{\"h\":\"Authorization: Bearer t\"}," },
    { "folded headers", "Authorization: Bearer\r\n\t" },
    { "scheme, line break", "Authorization: Basic\n" },
    { "padded, next key", "Authorization: Basic a=\",\"" },
    { "rejected params", "Authorization: a=\"," },
    { "escaped URLs", "x:\\/\\/" },
    { "escaped URL parts", "https:\\/\\/u:p@h\\/?" },
    { "quoted bearers", "bearer \"t\" " },
    { "open quoted bearer", "Bearer \"" },
    { "bearer params", "bearer a=\"b\"" },
    { "placeholder tokens", "Bearer <redacted>x" },
    { "escaped blanks", "bearer\\u00a0\\n" },
    { "quote depths", "token=\\\\\\\"a token=\\\"b " },
    { "open quote lines", "api_key='x\n" },
    // Rules that read the next line, or split a credential off the name run into it.
    { "scheme, next key", "scheme = Bearer\npassword = x\n" },
    { "empty, quoted key", "Authorization:\\n\\\"x-api-key\\\": \\\"v\\\"" },
    { "YAML after header", "authorization: none\n  timeout: 30\n" },
    { "frames after header", "Authorization: Bearer\n    at f (x.js:1)\n" },
    { "glued names", "A1B2C3D4E5password=" },
    { "glued padding", "Authorization: Basic\nA1B2C3D4E5=Basic\n" },
    { "bearer lines", "bearer\n" },
    // Words after "bearer" that are spelt like English: a word made of two, and one that is none.
    { "bearer compounds", "bearer keepalive x " },
    { "bearer non-words", "bearer meinzetc (x) " },
    { "challenges", "WWW-Authenticate: Bearer realm=\"a\", error=\"b\" " },
    // A directory after each of many names, each read to the end of the run if read anew.
    { "working directories", "PWD=/" },
    { "home prefixes", "/home//Users/" },
    { "windows prefixes", "C:\\Users\\\\\\Users\\\\" },
    { "file urls", "file:///x:///" },
    { "local urls", "http://127.0.0.1https://localhost" },
    { "white space runs", " \t\u00a0\u3000\n" },
    // A header's name written again at each line's end: each value goes on onto the next line,
    // which the rule reads again for the header on it, and no further.
    { "names at line ends", "x authorization:\n" },
    // One value of backslashes, each asked whether an escape or a quote ends the run.
    { "backslash value", "\\", "token=" },
    // One cookie header of cookies without names, each read for whether it is a session's.
    { "nameless cookies", "Qv7KHB2V9TJ6aX3d ", "Cookie: " },
    // Cookie headers run together, each of one cookie without a name: what each reads for a
    // session's value ends where the next header's name starts.
    { "cookie headers run together", "Cookie=a1b2c3d4e5f6-" },
    { "cookie headers and signs", "Cookie=/a1b2c3d4e5f6-" },
};

double best_scrub_seconds(const std::string& text, int rounds)
{
    double best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        best = std::min(best, seconds_of([&] {
            (void)brx::scrub_and_truncate_text(text, std::numeric_limits<std::size_t>::max());
        }));
    }
    return best;
}

// The best time of `sed -E` running comparable substitutions over the text, or 0 without sed.
double best_sed_seconds(const std::optional<std::filesystem::path>& sed,
    const std::filesystem::path& dir, const std::string& text, int rounds)
{
    if (!sed)
        return 0;
    const auto file = dir / "log.txt";
    (void)brx::write_file(file, text);
    double best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        best = std::min(best, seconds_of([&] {
            (void)brx::run_and_capture(
                { sed->string(), "-E", "-e", "s#https?://(127\\.0\\.0\\.1|localhost)#<local_url>#g",
                    "-e", "s#file://#<file_url>://#g", "-e", "s#/(Users|home)/[^/ ]*#/\\1/<user>#g",
                    "-e", "s#[?][^ \"']*##g", "-e", "s#[[:space:]]+# #g", "-e",
                    "s#jam=\"[^\"]*\"#jam=\"<redacted>\"#g", file.string() });
        }));
    }
    return best;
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

        const double sed_seconds = best_sed_seconds(sed, dir, text, 3);
        const double reference
            = sed_seconds > 0 ? static_cast<double>(text.size()) / 1e6 / sed_seconds : 0;
        std::printf("%-6zu %14.1f %14.1f %10.2f   (output %zu bytes)\n", mb, ours, reference,
            reference > 0 ? ours / reference : 0.0, out_size);
    }

    // Every hostile form against the reference, 1 MB each. Their rounds alternate, so a machine
    // that gets busier or quieter meanwhile weighs on both alike; the best round of each counts.
    constexpr std::size_t kHostileBytes = 1000 * 1000;
    const std::string plain = realistic_log(kHostileBytes);
    std::printf("\n%-18s %12s %12s %8s %12s\n", "1 MB of", "scrubber ms", "plain log ms", "ratio",
        "sed -E ms");
    std::printf("%-18s %12s %12s %8s %12.2f\n", "plain log", "", "", "",
        best_sed_seconds(sed, dir, plain, 3) * 1e3);
    double worst = 0;
    const char* worst_name = "";
    for (const HostileForm& form : kHostileForms) {
        const std::string text
            = std::string(form.lead) + repeated(form.part, kHostileBytes - form.lead.size());
        double seconds = 1e9;
        double plain_seconds = 1e9;
        for (int round = 0; round < 11; ++round) {
            plain_seconds = std::min(plain_seconds, best_scrub_seconds(plain, 1));
            seconds = std::min(seconds, best_scrub_seconds(text, 1));
        }
        const double ratio = seconds / plain_seconds;
        if (ratio > worst) {
            worst = ratio;
            worst_name = form.name;
        }
        std::printf("%-18s %12.2f %12.2f %8.2f %12.2f\n", form.name, seconds * 1e3,
            plain_seconds * 1e3, ratio, best_sed_seconds(sed, dir, text, 3) * 1e3);
    }
    std::printf("worst hostile form: %s, %.2fx the plain log's time (goal: at most 2.00x) %s\n",
        worst_name, worst, worst <= 2.0 ? "MET" : "MISSED");

    (void)brx::remove_all_no_follow(dir);
    return 0;
}
