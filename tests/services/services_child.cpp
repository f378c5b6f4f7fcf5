// A stand-in for the shell in the guard tests: it launches the three services of a data directory
// the way the start-up does, prints "ready" on standard output and then ends the way it is told:
// "wait" waits to be killed, "abort" aborts (as a crash would end it). Neither runs an exit path.
//
// usage: services_child <data dir> <analysis port> <control-plane port> <web port> wait|abort
#include "config/app_config.h"
#include "services/service_manager.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <data dir> <ports...> wait|abort\n", argv[0]);
        return 2;
    }
    brx::AppConfig config = brx::AppConfig::defaults();
    config.vexmold_home = argv[1];
    config.analysis_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    config.control_plane_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    config.web_port = static_cast<std::uint16_t>(std::atoi(argv[4]));
    const std::filesystem::path runtime = config.vexmold_home / "runtime";
    brx::ServiceManager manager(config, runtime / "workspace", runtime);
    if (auto started = manager.start_all(); !started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (std::string(argv[5]) == "abort") {
        // A crash without a core file left in the test's folder.
        rlimit none { 0, 0 };
        (void)::setrlimit(RLIMIT_CORE, &none);
        std::abort();
    }
    for (;;)
        ::pause();
}
