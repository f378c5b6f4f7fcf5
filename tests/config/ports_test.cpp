#include "config/ports.h"
#include "support/test_ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brx {
namespace {

// Holds a listening socket on 127.0.0.1 for the length of a test.
struct Occupied {
    int fd = -1;
    std::uint16_t port = 0;
    Occupied()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Occupied() { ::close(fd); }
};

TEST(Ports, ProbesRealSockets)
{
    Occupied taken;
    EXPECT_FALSE(ports::is_port_available(taken.port));
    EXPECT_TRUE(ports::is_port_available(0));
    // A port the kernel picks is free when it answers; it is released at once, so whether it is
    // still free a moment later depends on everything else running on the machine.
    auto picked = ports::find_free_port();
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_GT(*picked, 0);
    // A reserved port stays out of every other test's hands, so it is still free when checked.
    const auto reserved = test::reserve_loopback_ports(1);
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_TRUE(ports::is_port_available(reserved[0]));
}

TEST(Ports, AllocationTable)
{
    Occupied taken;
    // Ports that no other test can take between the reservation and the allocation below.
    const auto reserved = test::reserve_loopback_ports(3);
    ASSERT_EQ(reserved.size(), 3u);
    const auto a = reserved[0], b = reserved[1], c = reserved[2];
    struct Case {
        const char* name;
        std::uint16_t in[3];
        bool changed[3];
    };
    const Case cases[] = {
        {"all free: unchanged", {a, b, c}, {false, false, false}},
        {"analysis taken: only it changes", {taken.port, b, c}, {true, false, false}},
        {"web taken", {a, b, taken.port}, {false, false, true}},
        {"zero stays zero", {0, b, c}, {false, false, false}},
        {"equal ports: the later one moves", {a, a, c}, {false, true, false}},
        {"all equal", {a, a, a}, {false, true, true}},
    };
    for (const auto& cs : cases) {
        AppConfig config;
        config.analysis_port = cs.in[0];
        config.control_plane_port = cs.in[1];
        config.web_port = cs.in[2];
        ASSERT_TRUE(ports::allocate_ports(config)) << cs.name;
        const std::uint16_t out[3] = {config.analysis_port, config.control_plane_port, config.web_port};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(out[i] != cs.in[i], cs.changed[i]) << cs.name << " field " << i;
            if (cs.changed[i]) {
                EXPECT_GT(out[i], 0) << cs.name;
            }
        }
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 3; ++j)
                if (out[i] != 0) {
                    EXPECT_NE(out[i], out[j]) << cs.name;
                }
    }
}

} // namespace
} // namespace brx
