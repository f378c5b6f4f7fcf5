// A real nginx speaking https on a reserved loopback port, with a certificate the test makes with
// the openssl tool: it serves a folder and answers chosen paths with a redirect, so the updater's
// https rules are tried against a real TLS server. The certificate file is the trust anchor a
// client is given instead of the system store.
#pragma once

#include "core/fs.h"
#include "core/process.h"
#include "minisign_tool.h"
#include "payload_updater/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "support/test_ports.h"

#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace brx::test {

class TlsHost {
public:
    // `redirects` maps a path to the URL its 302 answer names; other paths come from root().
    explicit TlsHost(const std::map<std::string, std::string>& redirects) { start(redirects); }
    ~TlsHost()
    {
        if (m_child) {
            (void)m_child->signal_group(SIGTERM);
            (void)m_child->wait();
        }
    }

    std::filesystem::path root() const { return m_dir / "www"; }
    std::string ca_file() const { return (m_dir / "cert.pem").string(); }
    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    void start(const std::map<std::string, std::string>& redirects)
    {
        ASSERT_TRUE(create_dir_all(m_dir / "www"));
        const std::string d = m_dir.path().string();
        run_tool({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/key.pem", "-out",
            d + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
            "subjectAltName=IP:127.0.0.1" });
        m_port = reserve_loopback_ports(1).at(0);
        std::string locations;
        for (const auto& [path, target] : redirects)
            locations += "    location = " + path + " { return 302 " + target + "; }\n";
        const std::string conf = "daemon off;\nmaster_process off;\npid " + d
            + "/nginx.pid;\nerror_log " + d + "/error.log;\nevents {}\nhttp {\n  access_log off;\n"
            + "  client_body_temp_path " + d + "/tmp_body;\n  proxy_temp_path " + d
            + "/tmp_proxy;\n  fastcgi_temp_path " + d + "/tmp_fcgi;\n  uwsgi_temp_path " + d
            + "/tmp_uwsgi;\n  scgi_temp_path " + d
            + "/tmp_scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(m_port)
            + " ssl;\n    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d
            + "/key.pem;\n    root " + d + "/www;\n" + locations + "  }\n}\n";
        ASSERT_TRUE(write_file(m_dir / "nginx.conf", conf));
        SpawnOptions options;
        options.stdout_target = StdioTarget::null();
        options.stderr_target = StdioTarget::append_to(m_dir / "stderr.log");
        auto child = spawn_process(
            { "/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf" },
            options);
        ASSERT_TRUE(child) << child.error();
        m_child.emplace(std::move(*child));
        ASSERT_TRUE(wait_until([&] { return can_connect(m_port); }, std::chrono::seconds(60)))
            << read_file(m_dir / "error.log").value_or("");
    }

    TempDir m_dir { "brx-tls-host" };
    std::uint16_t m_port = 0;
    std::optional<ChildProcess> m_child;
};

} // namespace brx::test
