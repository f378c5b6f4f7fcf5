#include "support/test_ports.h"

#include "config/ports.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace brx::test {

namespace {

    struct PortSpan {
        unsigned first;
        unsigned count;
    };

    // Where test ports come from: below the kernel's ephemeral range (32768-60999 unless
    // configured otherwise), else above it, else, on a machine whose range leaves no room on
    // either side, anywhere above 10000, where only the locks protect a pick.
    PortSpan test_port_span()
    {
        constexpr unsigned kLowest = 15000;
        constexpr unsigned kEnough = 2000;
        unsigned low = 32768;
        unsigned high = 60999;
        std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
        if (unsigned l = 0, h = 0; in >> l >> h && l <= h && h <= 65535) {
            low = l;
            high = h;
        }
        if (low >= kLowest + kEnough)
            return { kLowest, low - kLowest };
        if (high + kEnough <= 65535)
            return { high + 1, 65535 - high };
        return { 10000, 65536 - 10000 };
    }

    std::filesystem::path lock_folder()
    {
        std::error_code error;
        auto folder = std::filesystem::temp_directory_path(error);
        if (error)
            folder = "/tmp";
        folder /= "brx-test-ports-" + std::to_string(::getuid());
        std::filesystem::create_directories(folder, error);
        return folder;
    }

    // The port's lock, held through the returned descriptor; -1 when another process holds it.
    int lock_port(const std::filesystem::path& folder, std::uint16_t port)
    {
        const auto file = folder / (std::to_string(port) + ".lock");
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

} // namespace

std::vector<std::uint16_t> reserve_loopback_ports(std::size_t count)
{
    const auto [first, span] = test_port_span();
    const auto folder = lock_folder();
    std::mt19937 random(std::random_device {}());
    const unsigned offset = std::uniform_int_distribution<unsigned>(0, span - 1)(random);

    std::vector<std::uint16_t> ports;
    for (unsigned tried = 0; tried < span && ports.size() < count; ++tried) {
        const auto port = static_cast<std::uint16_t>(first + (offset + tried) % span);
        // A port reserved earlier, by this process or another, is still locked: flock on a second
        // descriptor of the same file fails even within one process, so no port is handed out
        // twice. A reserved port's descriptor stays open for the rest of the process.
        const int lock = lock_port(folder, port);
        if (lock < 0)
            continue;
        if (ports::is_port_available(port))
            ports.push_back(port);
        else
            ::close(lock);
    }
    if (ports.size() < count)
        throw std::runtime_error("no free loopback port for a test service");
    return ports;
}

AppConfig save_settings_with_reserved_ports(const std::filesystem::path& home)
{
    AppConfig config = AppConfig::defaults();
    config.vexmold_home = home;
    const auto ports = reserve_loopback_ports(3);
    config.analysis_port = ports[0];
    config.control_plane_port = ports[1];
    config.web_port = ports[2];
    if (auto saved = save(config); !saved)
        throw std::runtime_error("cannot store test settings: " + saved.error());
    return config;
}

} // namespace brx::test
