// Downloads a shell release archive and checks its minisign signature, as the updater does, and
// prints the seconds it took. Usage: shell_update_bench <url> <signature file> <public key file>
// <folder>
#include "core/fs.h"
#include "shell/updater/updater.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    using namespace brx::shell::updater;
    if (argc != 5) {
        std::fprintf(
            stderr, "usage: %s <url> <signature file> <public key file> <folder>\n", argv[0]);
        return 2;
    }
    UpdaterSettings settings;
    settings.current_version = "0.0.1";
    settings.public_key = brx::read_file(argv[3]).value_or("");
    Release release;
    release.version = "9.9.9";
    release.download = ReleaseDownload { argv[1], brx::read_file(argv[2]).value_or("") };
    const auto start = std::chrono::steady_clock::now();
    auto downloaded = download_update(settings, release, argv[4], nullptr);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!downloaded) {
        std::fprintf(stderr, "%s\n", downloaded.error().c_str());
        return 1;
    }
    std::printf("%.3f\n", elapsed.count());
    return 0;
}
