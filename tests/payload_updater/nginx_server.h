// A real nginx serving a folder on a loopback port, started by the test and stopped with it.
#pragma once

#include "core/fs.h"
#include "core/process.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "support/test_ports.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brx::test {

inline bool can_connect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Starts nginx in its constructor and stops it in its destructor. The ASSERTs inside start()
// return only from start(), so a failed step leaves a fatal failure and possibly no child.
class NginxServer {
public:
    NginxServer() { start(); }
    void start()
    {
        ASSERT_TRUE(create_dir_all(m_dir / "www"));
        ASSERT_TRUE(create_dir_all(m_dir / "logs"));
        // A reserved port: one the kernel picked and released could be taken before nginx binds it.
        m_port = reserve_loopback_ports(1).at(0);
        const std::string d = m_dir.path().string();
        // Runs nginx in the foreground as a single process. The pid file, logs and every temp path
        // sit in the temp directory, and it listens only on loopback, serving the www folder.
        const std::string conf = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d
            + "/logs/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " + d
            + "/tmp_body;\n  proxy_temp_path " + d + "/tmp_proxy;\n  fastcgi_temp_path " + d
            + "/tmp_fcgi;\n  uwsgi_temp_path " + d + "/tmp_uwsgi;\n  scgi_temp_path " + d
            + "/tmp_scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + ";\n    root " + d
            + "/www;\n  }\n}\n";
        ASSERT_TRUE(write_file(m_dir / "nginx.conf", conf));
        SpawnOptions options;
        options.stdout_target = StdioTarget::null();
        options.stderr_target = StdioTarget::append_to(m_dir / "logs" / "stderr.log");
        // -p sets the prefix, and -e sends early errors to the log before the config is read.
        auto child = spawn_process({"/usr/sbin/nginx", "-p", d, "-e", d + "/logs/error.log", "-c", d + "/nginx.conf"},
            options);
        ASSERT_TRUE(child) << child.error();
        m_child.emplace(std::move(*child));
        // Waits up to 10 s for the port to accept connections; on timeout the error log is
        // printed.
        ASSERT_TRUE(wait_until([&] { return can_connect(m_port); }, std::chrono::seconds(10)))
            << *read_file(m_dir / "logs" / "error.log");
    }
    ~NginxServer()
    {
        // SIGTERM goes to the child's process group, then the child is reaped; failures are
        // ignored in the destructor.
        if (m_child) {
            (void)m_child->signal_group(SIGTERM);
            (void)m_child->wait();
        }
    }
    // Files written here are served at url("/<name>").
    std::filesystem::path root() const { return m_dir / "www"; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    // Members are destroyed after the destructor body has stopped nginx, so the directory outlives
    // the server.
    TempDir m_dir { "brx-nginx" };
    std::uint16_t m_port = 0;
    std::optional<ChildProcess> m_child;
};

} // namespace brx::test
