// The supervisor of the three local services (analysis, control plane, web).
//
// Flow: the start-up sequence creates a manager from a copy of the settings, ends what an earlier
// run left behind (`cleanup_orphans`), launches the services (`start_all`) and shares the manager
// through ServiceManagerSlot. From then on status reads, the crash monitor and the stops work on
// it under the slot's lock. The manager's copy of the settings stays as it was taken, except the
// issue-reporting consent, which every launch reads from the settings as they stand: a "no" the
// user gives while the services run reaches them at their next start.
//
// Every service runs in a process group of its own: a stop signals the whole group, so no worker
// of a service outlives a stop. After SIGKILL nothing waits: a child that has not gone yet is
// reaped later, by the next status read, crash poll, start or stop. While a group runs, the group
// guard of the platform watches it too, so the services end with the shell even when the shell
// dies without its exit path. The payload directory the services were started from is pinned
// while they run, so no update's pruning removes it under them. An exit that a status read
// observes while the services are meant to run is kept until crash detection reports it, so no
// crash goes unnoticed because someone looked first. Nothing here fails the caller except
// `start_all`, whose error text says which step failed; on that failure nothing it started is
// left running.
#pragma once

#include "config/app_config.h"
#include "core/events.h"
#include "core/process.h"
#include "payload/payload_pointer.h"
#include "platform/process_stat.h"
#include "services/launch_plan.h"
#include "services/service_types.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brx {

namespace fs = std::filesystem;

// The waits of the supervisor. The defaults are the shell's; tests shorten them or drive them from
// a clock of their own so a two-minute busy wait takes no time at all.
struct SupervisorTiming {
    using Clock = std::chrono::steady_clock;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<Clock::time_point()> now;

    std::chrono::milliseconds busy_poll_interval { 2000 };
    std::chrono::seconds busy_wait_limit { 120 };
    std::chrono::milliseconds request_timeout { 5000 };
    std::chrono::milliseconds busy_check_timeout { 2000 };
    std::chrono::milliseconds child_poll_interval { 100 };
    int child_poll_attempts = 30;
    int orphan_poll_attempts = 50;
    std::chrono::milliseconds orphan_shutdown_timeout { 3000 };
    std::chrono::milliseconds orphan_shutdown_grace { 500 };

    // Real sleeping and the monotonic clock.
    static SupervisorTiming standard();
    void pause(std::chrono::milliseconds duration) const;
    Clock::time_point current() const;
};

struct ObservedExit {
    // Absent when a signal ended the process.
    std::optional<int> exit_code;
    std::optional<int> signal;
    // The analysis service's busy flag as it stood when the exit was observed.
    bool was_busy = false;
};

// One service's place in the manager.
struct ServiceProcessSlot {
    std::optional<ChildProcess> child;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    // Recorded at launch beside the pid file.
    std::optional<platform::ProcessIdentity> identity;
    // An exit seen by a status read while the services were meant to be running; crash detection
    // reports it later.
    std::optional<ObservedExit> unreported_exit;
};

// What a status read makes of one service.
struct ServiceSnapshot {
    ServiceStatus status = ServiceStatus::Stopped;
    std::optional<std::uint32_t> pid;
    std::string detail;
    std::optional<ObservedExit> exit;
};

// Status of one service from its slot and health flag; reaps the child when it has exited.
ServiceSnapshot snapshot_service_status(
    ServiceProcessSlot& slot, bool healthy, std::chrono::steady_clock::time_point now);

class ServiceManager {
public:
    ServiceManager(AppConfig config, fs::path workspace_root, fs::path runtime_dir);
    ServiceManager(ServiceManager&& other) noexcept;
    ServiceManager& operator=(ServiceManager&&) = delete;
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;
    // Dropping a manager neither signals nor waits: whoever owns running services stops them.
    ~ServiceManager() = default;

    const AppConfig& config() const { return m_config; }
    const fs::path& workspace_root() const { return m_workspace_root; }
    const fs::path& runtime_dir() const { return m_runtime_dir; }
    const fs::path& logs_dir() const { return m_logs_dir; }
    const std::string& path_env() const { return m_path_env; }
    bool running() const { return m_running.load(); }
    bool stopping() const { return m_stopping.load(); }
    bool analysis_busy() const { return m_analysis_busy.load(); }
    std::string analysis_base_url() const;

    void set_timing(SupervisorTiming timing) { m_timing = std::move(timing); }
    const SupervisorTiming& timing() const { return m_timing; }
    // The environment the services inherit (the shell's own unless a test sets another).
    void set_shell_environment(Environment env) { m_shell_env = std::move(env); }

    ServiceProcessSlot& slot(ServiceKind kind) { return m_slots[static_cast<std::size_t>(kind)]; }
    const ServiceProcessSlot& slot(ServiceKind kind) const
    {
        return m_slots[static_cast<std::size_t>(kind)];
    }

    // An unspawned command for `program` with the shell's environment, PATH and the consent flag.
    ServiceCommand make_cmd(fs::path program) const;
    Result<LaunchPlan> launch_plan() const;

    // Launches the three services. On failure whatever this call already spawned is stopped and
    // the manager is left as it was.
    Status start_all();
    // Points the next `start_all` at another payload: a restart takes the payload that is active
    // by then, so an update activated while the services ran is what they run next. Only for a
    // stopped manager; while services run it changes nothing.
    void use_runtime(fs::path workspace_root, fs::path runtime_dir);

    static void write_pid_file(const fs::path& home, std::string_view file_name, std::uint32_t pid);
    static void remove_pid_file(const fs::path& home, std::string_view file_name);
    void write_all_pid_files() const;

    std::vector<ServiceInfo> get_status();
    std::vector<std::pair<std::string, std::uint32_t>> get_pids() const;

    void stop_all();
    // The same graceful stop, telling the page its progress when an emitter is given.
    void stop_all_with_emitter(const EventEmitter* emit);
    // SIGTERM to the service's group, up to 3 s of polls, then SIGKILL to what is left of it;
    // a child not reaped by then is reaped later.
    void try_stop_child(ServiceProcessSlot& slot) const;
    // The payload directory the running services were started from, pinned while they run.
    bool pins_payload() const { return m_payload_pin.holds(); }

    void cleanup_orphans() const;

    std::vector<ServiceExitedPayload> check_children_for_crashes();

private:
    Status spawn_one(const ServiceCommand& command, const fs::path& log_path,
        std::optional<ChildProcess>& out, const std::string& failure_prefix) const;
    void stop_child_process(ChildProcess child) const;
    void poll_analysis_busy();
    // Takes the consent flag from the settings file into the configuration copy.
    void refresh_consent();

    AppConfig m_config;
    fs::path m_workspace_root;
    fs::path m_runtime_dir;
    fs::path m_logs_dir;
    std::string m_path_env;
    std::optional<Environment> m_shell_env;
    SupervisorTiming m_timing;
    ServiceProcessSlot m_slots[3];
    std::atomic<bool> m_analysis_busy { false };
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_stopping { false };
    payload::PayloadDirPin m_payload_pin;
};

// Ends the watch over a service whose process has exited and been reaped: the rest of its
// process group is killed and the group guard forgets it.
void release_exited_child(ServiceProcessSlot& slot);

// Children that were killed but had not gone yet; each call reaps those that have gone since.
void reap_later(ChildProcess child);
void reap_finished_children();
std::size_t children_awaiting_reap();

// Orphan clean-up for a configuration alone: the start-up sequence runs it before it reallocates
// ports, so the shutdown request still reaches the earlier run's analysis service.
void cleanup_orphans_for(const AppConfig& config, const SupervisorTiming& timing);

} // namespace brx
