// Runs one runtime payload update check against the manifest URL and key in the environment, for
// the test that kills an update at random points. Usage: update_child <data directory>
#include "config/app_config.h"
#include "payload/update_check.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    brx::AppConfig config;
    config.vexmold_home = argv[1];
    auto result = brx::payload::check_for_runtime_payload_updates(config, nullptr);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    std::printf("%s\n", result->status.c_str());
    return 0;
}
