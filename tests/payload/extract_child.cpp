// Runs the start-up preparation of a data directory in its own process, so a test can kill it at
// a known point of the unpacking: after `stop_after` archive entries it prints "ready" on
// standard output and waits to be killed.
//
// usage: payload_extract_child <resource dir> <data dir> <stop_after>
#include "config/app_config.h"
#include "payload/runtime_prep.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <resource dir> <data dir> <stop_after>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path resources = argv[1];
    const std::uint64_t stop_after = std::strtoull(argv[3], nullptr, 10);
    auto config = brx::load_or_create_from(argv[2]);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return 1;
    }
    brx::payload::RuntimeHost host;
    host.resource_dir = [resources]() -> brx::Result<std::filesystem::path> { return resources; };
    host.on_entry_extracted = [stop_after](std::uint64_t entries) {
        if (entries != stop_after)
            return;
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        for (;;)
            ::pause();
    };
    auto result = brx::payload::ensure_runtime_ready(*config, host);
    std::puts(result ? "finished" : ("failed: " + result.error()).c_str());
    return result ? 0 : 1;
}
