// A data directory with a runtime whose three services are the small Python stand-in of
// fake_service.py, laid out where the launch looks for them: "runtime/venv/bin/python" (the
// machine's Python), the analysis module below the workspace, and "runtime/node" (the stand-in
// again, playing the control plane and the web service). What each service does is set per test
// in "workspace/fake-behaviour.json". Its settings hold three loopback ports of its own.
#pragma once

#include "config/app_config.h"
#include "core/json.h"
#include "core/process.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brx::test {

class FakePayload {
public:
    explicit FakePayload(const Json& behaviour = Json::object());

    const std::filesystem::path& home() const { return m_dir.path(); }
    std::filesystem::path runtime() const { return home() / "runtime"; }
    std::filesystem::path workspace() const { return runtime() / "workspace"; }

    void set_behaviour(const Json& behaviour) const;
    void write_api_key(const std::string& text) const { m_dir.write("api.key", text); }
    // A settings record for this data directory with three free loopback ports.
    AppConfig config() const;
    // What the stand-in of a role recorded about itself (argv, cwd, env, pid), once it has.
    std::optional<Json> recorded(const std::string& role) const;

private:
    TempDir m_dir;
};

// Starts the stand-in shell services_child on the payload's data directory with the ports of
// `config` ("wait" or "abort") and answers it once it has said "ready", its services launched.
std::optional<ChildProcess> start_services_child(
    const FakePayload& payload, const AppConfig& config, const char* mode);

// Makes the services recorded in the pid files of `home` look left behind: their owner records
// name a shell that has ended since (a real process, started and reaped here).
void disown_pid_files(const std::filesystem::path& home);

// Processes (other than zombies) whose command line or environment mentions `needle`.
std::vector<int> live_processes_mentioning(const std::string& needle);
// Zombie children of this process.
std::vector<int> zombie_children();
bool process_group_exists(int group);
// Members of a process group that are alive (zombies waiting for a reaper do not count).
std::vector<int> live_group_members(int group);

} // namespace brx::test
