// A shell's exports, one after another, for the tests that run two of these at once (two shells
// of one user, each with its own data directory, share the temporary directory). Every export must
// succeed and its file must still be there once the export has answered.
//
// usage: bundle_export_child <count> <logs dir>; the temporary directory comes from TMPDIR. Exits
// 0 when every export held, 1 otherwise, with one line per failure on standard error.
#include "core/fs.h"
#include "diagnostics/bundle.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <count> <logs dir>\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[1]);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        auto exported = brx::diagnostics::export_bundle(brx::Json { { "n", i } }, argv[2]);
        if (!exported) {
            std::fprintf(stderr, "export %d failed: %s\n", i, exported.error().c_str());
            ++failed;
            continue;
        }
        if (auto read = brx::read_file(*exported); !read) {
            std::fprintf(stderr, "export %d: its file is gone: %s\n", i, read.error().c_str());
            ++failed;
        }
    }
    std::fprintf(stdout, "%d of %d exports failed\n", failed, count);
    return failed == 0 ? 0 : 1;
}
