/*
 * Builds a temporary data directory whose runtime runs one Python script as every service, plus
 * helpers that start the services child and inspect processes through /proc. The constructor
 * copies the script to two places: "runtime/node", with a python3 shebang and owner execute
 * permission, and the analysis module's local_server.py. It also links the venv's python to the
 * machine's python3, writes the behaviour file and saves settings with reserved ports. config()
 * reserves three fresh loopback ports on every call, apart from those saved settings.
 */
#include "fake_payload.h"

#include "core/fs.h"
#include "platform/process_stat.h"
#include "services/pid_files.h"
#include "services/service_types.h"
#include "support/test_ports.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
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
    // An unreadable script fails the test but construction goes on with an empty body, so the
    // layout still exists.
    auto script = read_file(fake_script());
    EXPECT_TRUE(script.has_value());
    std::string body = script ? *script : std::string();
    fs::create_directories(runtime() / "venv" / "bin");
    fs::create_symlink("/usr/bin/python3", runtime() / "venv" / "bin" / "python");
    m_dir.write("runtime/workspace/package.json", "{\"name\":\"fake\"}");
    fs::create_directories(workspace() / "apps" / "web");
    // The shebang lets "runtime/node" run directly as the script once the permissions below grant
    // owner execute.
    std::string shebanged = "#!/usr/bin/python3\n" + body;
    m_dir.write("runtime/node", shebanged);
    fs::permissions(
        runtime() / "node", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::path module = workspace() / "apps" / "analysis-service" / "src" / "vex_mold_analysis";
    // TempDir::write is given paths relative to the data directory, so the absolute module path is
    // made relative to home first.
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
    // Each call reserves a new set, so two configs from one payload need not share ports; index 0
    // is analysis, 1 control plane, 2 web.
    const auto ports = test::reserve_loopback_ports(3);
    config.analysis_port = ports[0];
    config.control_plane_port = ports[1];
    config.web_port = ports[2];
    return config;
}

std::optional<Json> FakePayload::recorded(const std::string& role) const
{
    // The role names the file, e.g. role "web" reads "fake-web.json" in home; a missing file or
    // invalid JSON both give nullopt.
    auto text = read_file(home() / ("fake-" + role + ".json"));
    if (!text)
        return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

std::optional<ChildProcess> start_services_child(
    const FakePayload& payload, const AppConfig& config, const char* mode)
{
    SpawnOptions options;
    options.stdout_target = StdioTarget::pipe();
    // The child's arguments are, in order: data directory, analysis port, control plane port, web
    // port, mode.
    auto shell = spawn_process({ BRX_SERVICES_CHILD, payload.home().string(),
                                   std::to_string(config.analysis_port),
                                   std::to_string(config.control_plane_port),
                                   std::to_string(config.web_port), mode },
        options);
    EXPECT_TRUE(shell.has_value()) << (shell ? "" : shell.error());
    if (!shell)
        return std::nullopt;
    UniqueFd out = shell->take_stdout();
    std::string said;
    char buffer[256];
    ssize_t got;
    // Reading stops as soon as "ready\n" has arrived anywhere in the text so far, or at end of
    // stream or a read error, EINTR included.
    while (said.find("ready\n") == std::string::npos
        && (got = ::read(out.get(), buffer, sizeof buffer)) > 0)
        said.append(buffer, static_cast<std::size_t>(got));
    EXPECT_NE(said.find("ready\n"), std::string::npos) << said;
    return std::move(*shell);
}

void disown_pid_files(const fs::path& home)
{
    // A child that waits for the pipe to close: its identity is read while it lives, then it ends.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ends[1]);
        char c;
        // The child blocks until the write end closes (read returns 0); only EINTR restarts the
        // read.
        while (::read(ends[0], &c, 1) < 0 && errno == EINTR) { }
        ::_exit(0);
    }
    ::close(ends[0]);
    // The identity is taken while the child is still blocked, so it names a live process; closing
    // the write end then lets it exit, and waitpid reaps it.
    auto identity = platform::read_process_identity(child);
    ::close(ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(identity.has_value());
    // Only services whose pid file exists get an owner record.
    for (const auto& service : kServiceDescriptors) {
        if (fs::exists(home / "run" / service.pid_file)) {
            ASSERT_TRUE(write_file_atomic(owner_record_path(home, service.pid_file),
                platform::process_identity_to_text(*identity)));
        }
    }
}

std::vector<int> live_processes_mentioning(const std::string& needle)
{
    std::vector<int> out;
    for (const pid_t pid : platform::list_process_ids()) {
        auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        auto environ = read_file("/proc/" + std::to_string(pid) + "/environ");
        auto stat = platform::read_process_stat(pid);
        // Processes whose command line cannot be read are skipped; an unreadable environment
        // leaves only the command line to match.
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
    // Signal 0 to a negative pid only probes the group; EPERM means it exists but cannot be
    // signalled, any other failure gives false.
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

} // namespace brx::test
