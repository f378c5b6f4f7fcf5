#include "services/service_manager.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "services/health.h"
#include "platform/group_guard.h"
#include "services/pid_files.h"

#include <cerrno>
#include <mutex>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brx {

SupervisorTiming SupervisorTiming::standard()
{
    return SupervisorTiming {};
}

void SupervisorTiming::pause(std::chrono::milliseconds duration) const
{
    if (sleep)
        sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

SupervisorTiming::Clock::time_point SupervisorTiming::current() const
{
    return now ? now() : Clock::now();
}

ServiceManager::ServiceManager(AppConfig config, fs::path workspace_root, fs::path runtime_dir)
    : m_config(std::move(config))
    , m_workspace_root(std::move(workspace_root))
    , m_runtime_dir(std::move(runtime_dir))
{
    m_logs_dir = m_config.vexmold_home / "logs";
    m_path_env
        = compose_search_path(m_runtime_dir, m_workspace_root, SearchPathEnvironment::current());
}

void ServiceManager::use_runtime(fs::path workspace_root, fs::path runtime_dir)
{
    for (const auto& service_slot : m_slots) {
        if (service_slot.child)
            return;
    }
    m_workspace_root = std::move(workspace_root);
    m_runtime_dir = std::move(runtime_dir);
    m_path_env
        = compose_search_path(m_runtime_dir, m_workspace_root, SearchPathEnvironment::current());
}

ServiceManager::ServiceManager(ServiceManager&& other) noexcept
    : m_config(std::move(other.m_config))
    , m_workspace_root(std::move(other.m_workspace_root))
    , m_runtime_dir(std::move(other.m_runtime_dir))
    , m_logs_dir(std::move(other.m_logs_dir))
    , m_path_env(std::move(other.m_path_env))
    , m_shell_env(std::move(other.m_shell_env))
    , m_timing(std::move(other.m_timing))
    , m_analysis_busy(other.m_analysis_busy.load())
    , m_running(other.m_running.load())
    , m_stopping(other.m_stopping.load())
    , m_payload_pin(std::move(other.m_payload_pin))
{
    for (std::size_t i = 0; i < 3; ++i)
        m_slots[i] = std::move(other.m_slots[i]);
}

std::string ServiceManager::analysis_base_url() const
{
    return "http://" + m_config.analysis_host + ":" + std::to_string(m_config.analysis_port);
}

ServiceCommand ServiceManager::make_cmd(fs::path program) const
{
    Environment shell = m_shell_env ? *m_shell_env : Environment::current();
    LaunchInputs inputs { m_config, m_workspace_root, m_runtime_dir, m_path_env, shell };
    return make_service_command(inputs, std::move(program));
}

void ServiceManager::refresh_consent()
{
    // Consent is the user's to change at any moment (the Diagnostics screen), and the services
    // must not report on a "no" given after this manager took its copy: every launch reads it from
    // the settings as they stand. A settings file that is missing, cannot be read or is damaged
    // is no consent, as everywhere else; an earlier "yes" is never kept on a guess.
    m_config.issue_reporting_opt_in = issue_reporting_opt_in_now(m_config.vexmold_home);
}

Result<LaunchPlan> ServiceManager::launch_plan() const
{
    Environment shell = m_shell_env ? *m_shell_env : Environment::current();
    LaunchInputs inputs { m_config, m_workspace_root, m_runtime_dir, m_path_env, shell };
    return build_launch_plan(inputs);
}

Status ServiceManager::spawn_one(const ServiceCommand& command, const fs::path& log_path,
    std::optional<ChildProcess>& out, const std::string& failure_prefix) const
{
    // O_APPEND: when the logs clean-up truncates the file under a running service, the service
    // goes on writing at the new end instead of at its old offset, which would leave a hole.
    UniqueFd log(
        ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
    if (!log)
        return fail(last_os_error_text());
    SpawnOptions options;
    options.working_dir = command.working_dir;
    options.environment = command.env;
    options.search_path = command.search_path;
    options.own_process_group = true;
    // Both streams share one file so the service's output stays interleaved as it was written.
    options.stdout_target = StdioTarget::duplicate_of(log.get());
    options.stderr_target = StdioTarget::duplicate_of(log.get());
    auto child = spawn_process(command.argv(), options);
    if (!child)
        return fail(failure_prefix + child.error());
    // From here on the group ends with the shell, however the shell ends.
    if (child->has_own_process_group())
        platform::guard_process_group(child->pid());
    out.emplace(std::move(*child));
    return ok();
}

Status ServiceManager::start_all()
{
    reap_finished_children();
    // A restart through the same manager must not orphan what it still holds; once that is
    // stopped, nothing runs from the pinned payload any more.
    bool stopped_any = false;
    for (auto& service_slot : m_slots) {
        if (service_slot.child) {
            try_stop_child(service_slot);
            stopped_any = true;
        }
    }
    if (stopped_any)
        m_payload_pin.release();

    std::error_code ec;
    fs::create_directories(m_logs_dir, ec);
    if (ec)
        return fail(error_code_text(ec));
    refresh_consent();
    TRY_ASSIGN(LaunchPlan plan, launch_plan());

    std::optional<ChildProcess> spawned[3];
    SupervisorTiming::Clock::time_point started[3];
    // Services of this call that already run are stopped before the error is answered: nothing
    // else would know about them.
    auto abandon = [&](Status error) -> Status {
        for (auto& child : spawned) {
            if (child)
                stop_child_process(std::move(*child));
        }
        return error;
    };

    for (const fs::path& dir : plan.cache_dirs) {
        std::error_code ignored;
        fs::create_directories(dir, ignored);
    }
    const ServiceCommand* commands[3] = { &plan.analysis, &plan.control_plane, &plan.web };
    const std::string prefixes[3] = {
        "Failed to start analysis (" + path_text(plan.python) + "): ",
        "Failed to start control plane (" + path_text(plan.node) + "): ",
        "Failed to start web (next): ",
    };
    for (std::size_t i = 0; i < 3; ++i) {
        Status spawned_ok = spawn_one(
            *commands[i], m_logs_dir / kServiceDescriptors[i].log_file, spawned[i], prefixes[i]);
        if (!spawned_ok)
            return abandon(spawned_ok);
        started[i] = m_timing.current();
    }

    for (std::size_t i = 0; i < 3; ++i) {
        // Read while the child is ours and unreaped, so its number cannot name anyone else yet.
        m_slots[i].identity = platform::read_process_identity(spawned[i]->pid());
        m_slots[i].child = std::move(spawned[i]);
        m_slots[i].started_at = started[i];
        m_slots[i].unreported_exit.reset();
    }
    m_payload_pin = payload::PayloadDirPin(m_runtime_dir);
    m_stopping.store(false);
    m_running.store(true);
    write_all_pid_files();
    return ok();
}

void ServiceManager::write_pid_file(
    const fs::path& home, std::string_view file_name, std::uint32_t pid)
{
    brx::write_pid_file(home, file_name, pid);
}

namespace {

    struct LateReaper {
        std::mutex mutex;
        std::vector<ChildProcess> children;
    };

    LateReaper& late_reaper()
    {
        static LateReaper* reaper = new LateReaper; // lives as long as the process
        return *reaper;
    }

    void sweep(std::vector<ChildProcess>& children)
    {
        std::erase_if(children, [](ChildProcess& child) {
            auto state = child.try_wait();
            // A child that cannot be queried any more is no longer ours to reap.
            return !state || state->has_value();
        });
    }

} // namespace

void reap_later(ChildProcess child)
{
    LateReaper& reaper = late_reaper();
    std::lock_guard lock(reaper.mutex);
    reaper.children.push_back(std::move(child));
    sweep(reaper.children);
}

void reap_finished_children()
{
    LateReaper& reaper = late_reaper();
    std::lock_guard lock(reaper.mutex);
    sweep(reaper.children);
}

std::size_t children_awaiting_reap()
{
    LateReaper& reaper = late_reaper();
    std::lock_guard lock(reaper.mutex);
    sweep(reaper.children);
    return reaper.children.size();
}

void ServiceManager::remove_pid_file(const fs::path& home, std::string_view file_name)
{
    brx::remove_pid_file(home, file_name);
}

void ServiceManager::write_all_pid_files() const
{
    for (std::size_t i = 0; i < 3; ++i) {
        if (m_slots[i].child)
            brx::write_pid_file(m_config.vexmold_home, kServiceDescriptors[i].pid_file,
                m_slots[i].child->id(), m_slots[i].identity);
    }
}

void release_exited_child(ServiceProcessSlot& slot)
{
    if (!slot.child)
        return;
    // Workers the service started must not outlive it. The group's number stays reserved while
    // any member lives, so this reaches only what is left of our group.
    pid_t group = slot.child->has_own_process_group() ? slot.child->pid() : 0;
    slot.child.reset();
    slot.started_at.reset();
    slot.identity.reset();
    if (group > 0) {
        ::kill(-group, SIGKILL);
        platform::release_process_group(group);
    }
}

ServiceSnapshot snapshot_service_status(
    ServiceProcessSlot& slot, bool healthy, std::chrono::steady_clock::time_point now)
{
    ServiceSnapshot snapshot;
    if (!slot.child) {
        snapshot.status = ServiceStatus::Stopped;
        snapshot.detail = "Not running.";
        return snapshot;
    }
    ChildProcess& child = *slot.child;
    auto state = child.try_wait();
    if (!state) {
        snapshot.status = ServiceStatus::Failed;
        snapshot.pid = child.id();
        snapshot.detail = "Failed to inspect process state: " + state.error() + ".";
        return snapshot;
    }
    if (state->has_value()) {
        const ExitStatus& status = **state;
        // A process ended by a signal is simply not running (the page then points to its log);
        // crash detection still reports the death, with no exit code.
        if (status.is_signalled()) {
            snapshot.status = ServiceStatus::Stopped;
            snapshot.detail = "Not running.";
        } else {
            snapshot.status = ServiceStatus::Failed;
            snapshot.detail = "Process exited with code " + std::to_string(*status.code()) + ".";
        }
        snapshot.exit = ObservedExit { status.code(), status.signal() };
        release_exited_child(slot);
        return snapshot;
    }
    snapshot.pid = child.id();
    if (healthy) {
        snapshot.status = ServiceStatus::Healthy;
        snapshot.detail = "Health check responding.";
        return snapshot;
    }
    auto since
        = slot.started_at ? now - *slot.started_at : std::chrono::steady_clock::duration::zero();
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    if (seconds < 0)
        seconds = 0;
    if (seconds < 30) {
        snapshot.status = ServiceStatus::Starting;
        snapshot.detail
            = "Process started " + std::to_string(seconds) + "s ago; waiting for health check.";
    } else {
        snapshot.status = ServiceStatus::Failed;
        snapshot.detail = "Process is still running but did not become healthy after "
            + std::to_string(seconds) + "s.";
    }
    return snapshot;
}

std::vector<ServiceInfo> ServiceManager::get_status()
{
    reap_finished_children();
    HealthReport health = health::check_all(m_config);
    bool flags[3] = { health.analysis, health.control_plane, health.web };
    std::uint16_t ports[3]
        = { m_config.analysis_port, m_config.control_plane_port, m_config.web_port };
    auto now = m_timing.current();
    bool watching = m_running.load() && !m_stopping.load();

    std::vector<ServiceInfo> infos;
    bool exited[3] = { false, false, false };
    for (std::size_t i = 0; i < 3; ++i) {
        ServiceSnapshot snapshot = snapshot_service_status(m_slots[i], flags[i], now);
        if (snapshot.exit) {
            exited[i] = true;
            // Crash detection still owes the page (and the issue reporter) this exit, with the
            // busy flag as it stood before the exit: its next poll finds no analysis to ask.
            if (watching) {
                snapshot.exit->was_busy
                    = kServiceDescriptors[i].kind == ServiceKind::Analysis && m_analysis_busy.load();
                m_slots[i].unreported_exit = snapshot.exit;
            }
        }
        infos.push_back({ std::string(kServiceDescriptors[i].name), snapshot.status, snapshot.pid,
            ports[i], std::move(snapshot.detail) });
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (exited[i])
            remove_pid_file(m_config.vexmold_home, kServiceDescriptors[i].pid_file);
    }
    return infos;
}

std::vector<std::pair<std::string, std::uint32_t>> ServiceManager::get_pids() const
{
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (std::size_t i = 0; i < 3; ++i) {
        if (m_slots[i].child)
            out.emplace_back(std::string(kServiceDescriptors[i].name), m_slots[i].child->id());
    }
    return out;
}

} // namespace brx
