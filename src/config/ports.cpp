#include "config/ports.h"

#include "core/os_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brx::ports {

namespace {

// A listening IPv4 socket on 127.0.0.1:port with SO_REUSEADDR, or -1 with errno set.
int open_listener(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

bool is_port_available(std::uint16_t port)
{
    const int fd = open_listener(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

Result<std::uint16_t> find_free_port()
{
    const int fd = open_listener(0);
    if (fd < 0)
        return fail("Failed to find free port: " + last_os_error_text());
    sockaddr_in addr {};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const std::string err = last_os_error_text();
        ::close(fd);
        return fail("Failed to get port: " + err);
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

Status allocate_ports(AppConfig& config)
{
    std::uint16_t* fields[] = {&config.analysis_port, &config.control_plane_port, &config.web_port};
    for (std::size_t i = 0; i < 3; ++i) {
        std::uint16_t& port = *fields[i];
        // A port already answered for an earlier service is as taken as one in use elsewhere;
        // port 0 stays as configured (the service lets the system pick).
        bool clashes = false;
        for (std::size_t j = 0; j < i; ++j)
            clashes = clashes || (port != 0 && *fields[j] == port);
        if (!clashes && is_port_available(port))
            continue;
        // The system can hand back an ephemeral port it just gave us for an earlier service
        // (each probe closes its listener), so ask again until it differs.
        for (int attempt = 0;; ++attempt) {
            TRY_ASSIGN(const std::uint16_t picked, find_free_port());
            bool taken = false;
            for (std::size_t j = 0; j < i; ++j)
                taken = taken || *fields[j] == picked;
            if (!taken || attempt >= 16) {
                port = picked;
                break;
            }
        }
    }
    return ok();
}

} // namespace brx::ports
