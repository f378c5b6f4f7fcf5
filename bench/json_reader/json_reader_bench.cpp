// Reads one JSON body from standard input with the shell's reader, as the updaters read a
// manifest or a release document, and prints one line: the seconds the reading took, the
// process's peak resident memory and how much of it the reading added (both in KiB), and the
// outcome ("parsed" or the error text). Usage: json_reader_bench < body.json
#include "core/json.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

long peak_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The body in one buffer of its own size, as the bounded fetch hands it over.
bool read_stdin(std::string& out)
{
    struct stat st { };
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode))
        out.reserve(static_cast<std::size_t>(st.st_size));
    char block[1 << 16];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        out.append(block, static_cast<std::size_t>(n));
    }
}

} // namespace

int main()
{
    std::string body;
    if (!read_stdin(body)) {
        std::perror("read");
        return 2;
    }
    const long before = peak_kib();
    const auto start = std::chrono::steady_clock::now();
    auto parsed = brx::parse_json(body, "Benchmark body");
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const long after = peak_kib();
    std::printf("%.3f %ld %ld %s\n", elapsed.count(), after, after - before,
        parsed ? "parsed" : parsed.error().c_str());
    return 0;
}
