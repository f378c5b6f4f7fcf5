#include "fake_payload.h"

#include "core/fs.h"
#include "platform/process_stat.h"
#include "support/test_ports.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace brx::test {

namespace fs = std::filesystem;

namespace {
    fs::path fake_script()
    {
        return fs::path(BRX_SOURCE_DIR) / "tests" / "services" / "fake_service.py";
    }
}

FakePayload::FakePayload(const Json& behaviour)
    : m_dir("brx-services")
{
    auto script = read_file(fake_script());
    EXPECT_TRUE(script.has_value());
    std::string body = script ? *script : std::string();
    fs::create_directories(runtime() / "venv" / "bin");
    fs::create_symlink("/usr/bin/python3", runtime() / "venv" / "bin" / "python");
    m_dir.write("runtime/workspace/package.json", "{\"name\":\"fake\"}");
    fs::create_directories(workspace() / "apps" / "web");
    std::string shebanged = "#!/usr/bin/python3\n" + body;
    m_dir.write("runtime/node", shebanged);
    fs::permissions(
        runtime() / "node", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::path module = workspace() / "apps" / "analysis-service" / "src" / "vex_mold_analysis";
    m_dir.write(module.lexically_relative(home()) / "__init__.py", "");
    m_dir.write(module.lexically_relative(home()) / "api" / "__init__.py", "");
    m_dir.write(module.lexically_relative(home()) / "api" / "local_server.py", body);
    set_behaviour(behaviour);
    // A start-up from this data directory reads its ports from the settings.
    save_settings_with_reserved_ports(home());
}

void FakePayload::set_behaviour(const Json& behaviour) const
{
    m_dir.write("runtime/workspace/fake-behaviour.json", to_json_compact(behaviour));
}

AppConfig FakePayload::config() const
{
    AppConfig config = AppConfig::defaults();
    config.vexmold_home = home();
    const auto ports = test::reserve_loopback_ports(3);
    config.analysis_port = ports[0];
    config.control_plane_port = ports[1];
    config.web_port = ports[2];
    return config;
}

std::optional<Json> FakePayload::recorded(const std::string& role) const
{
    auto text = read_file(home() / ("fake-" + role + ".json"));
    if (!text)
        return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

std::vector<int> live_processes_mentioning(const std::string& needle)
{
    std::vector<int> out;
    for (const pid_t pid : platform::list_process_ids()) {
        auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        auto environ = read_file("/proc/" + std::to_string(pid) + "/environ");
        auto stat = platform::read_process_stat(pid);
        if (!cmdline || !stat || stat->state == 'Z')
            continue;
        // A service may rewrite its command line; its environment still names its data folder.
        if (cmdline->find(needle) != std::string::npos
            || (environ && environ->find(needle) != std::string::npos))
            out.push_back(pid);
    }
    return out;
}

std::vector<int> zombie_children()
{
    std::vector<int> out;
    for (const pid_t pid : platform::list_process_ids()) {
        auto stat = platform::read_process_stat(pid);
        if (stat && stat->state == 'Z' && stat->ppid == ::getpid())
            out.push_back(pid);
    }
    return out;
}

std::vector<int> live_group_members(int group)
{
    std::vector<int> out;
    for (const pid_t pid : platform::list_process_ids()) {
        auto stat = platform::read_process_stat(pid);
        if (stat && stat->pgrp == group && !stat->has_exited())
            out.push_back(pid);
    }
    return out;
}

bool process_group_exists(int group)
{
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

} // namespace brx::test
