// Stands in for a running shell of an install: it takes the lock on the folder it runs from as
// the shell does at start-up, says "ready", and then runs until its standard input closes,
// answering each line with the resources' version.txt of the folder it runs from (read through
// that folder's descriptor, so wherever an install moved it), or "gone" once it was removed.
// Usage: copied into an application folder and started from there.
#include "shell/updater/install.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <string>
#include <unistd.h>

int main()
{
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ec || folder_fd < 0)
        return 1;
    if (auto held = brx::shell::updater::hold_running_folder(); !held) {
        std::fprintf(stderr, "%s\n", held.error().c_str());
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string version = "gone";
        const int file = ::openat(folder_fd, "resources/version.txt", O_RDONLY | O_CLOEXEC);
        if (file >= 0) {
            char buffer[64] = {};
            const ssize_t got = ::read(file, buffer, sizeof buffer - 1);
            version.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
            ::close(file);
        }
        std::cout << version << std::endl;
    }
    return 0;
}
