// Ending the services: the graceful stop, the per-child signal sequence, the clean-up of what an
// earlier run left behind, and crash detection.

#include "core/fs.h"
#include "platform/group_guard.h"
#include "platform/process_stat.h"
#include "core/http_client.h"
#include "core/json.h"
#include "services/pid_files.h"
#include "services/service_manager.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace brx {

namespace {

    // How the reader names the analysis service's answers in its errors.
    constexpr std::string_view kAnalysisAnswer = "Analysis service answer";

    Result<HttpClient> client_with_timeout(std::chrono::milliseconds timeout)
    {
        HttpClientOptions options;
        options.connect_timeout = timeout;
        options.total_timeout = timeout;
        return HttpClient::create(std::move(options));
    }

    bool group_alive(pid_t group)
    {
        return platform::group_has_live_members(group);
    }

    void write_stderr(const std::string& line)
    {
        std::fputs(line.c_str(), stderr);
    }

} // namespace

void ServiceManager::stop_child_process(ChildProcess child) const
{
    pid_t pid = child.pid();
    bool own_group = child.has_own_process_group();
    auto send = [&](int sig) {
        if (own_group)
            ::kill(-pid, sig);
        else
            (void)child.signal(sig);
    };
    auto leader_done = [&] {
        auto state = child.try_wait();
        return state && state->has_value();
    };
    auto finish = [&] {
        if (own_group)
            platform::release_process_group(pid);
        // Nothing waits after SIGKILL: a process in uninterruptible sleep would hold the slot's
        // lock for ever. Whatever has not gone yet is reaped later.
        if (!leader_done())
            reap_later(std::move(child));
    };

    send(SIGTERM);
    bool exited = false;
    for (int attempt = 0; attempt < m_timing.child_poll_attempts; ++attempt) {
        if (!exited)
            exited = leader_done();
        if (exited && !(own_group && group_alive(pid)))
            return finish();
        m_timing.pause(m_timing.child_poll_interval);
    }
    if (!exited)
        exited = leader_done();
    if (!exited || (own_group && group_alive(pid)))
        send(SIGKILL);
    finish();
}

void ServiceManager::try_stop_child(ServiceProcessSlot& service_slot) const
{
    if (!service_slot.child)
        return;
    std::optional<ChildProcess> child = std::move(service_slot.child);
    service_slot.child.reset();
    service_slot.identity.reset();
    stop_child_process(std::move(*child));
}

void ServiceManager::stop_all()
{
    stop_all_with_emitter(nullptr);
}

void ServiceManager::stop_all_with_emitter(const EventEmitter* emit)
{
    m_stopping.store(true);
    m_running.store(false);
    auto progress = [&](const char* text) {
        if (emit && *emit)
            (*emit)(kShutdownProgressEvent, Json(std::string(text)));
    };

    // Only an analysis service this manager started is asked to shut down: a manager that never
    // started one (or whose start failed) must not stop whatever else listens on that port, such
    // as the service of another running shell.
    std::string base = analysis_base_url();
    const bool owns_analysis = slot(ServiceKind::Analysis).child.has_value();
    if (auto client = client_with_timeout(m_timing.request_timeout); owns_analysis && client) {
        auto response = client->post(base + "/shutdown", "", "");
        bool deferred = false;
        if (response) {
            auto body = parse_json(response->body, kAnalysisAnswer);
            if (body && body->is_object()) {
                auto it = body->find("deferred");
                deferred = it != body->end() && it->is_boolean() && it->get<bool>();
            }
        }
        if (deferred) {
            progress("Waiting for analysis to finish\u2026");
            auto start = m_timing.current();
            if (auto status_client = client_with_timeout(m_timing.request_timeout)) {
                for (;;) {
                    auto elapsed = m_timing.current() - start;
                    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed)
                        >= m_timing.busy_wait_limit) {
                        progress("Max wait exceeded, forcing shutdown\u2026");
                        break;
                    }
                    m_timing.pause(m_timing.busy_poll_interval);
                    auto status = status_client->get(base + "/status");
                    if (!status)
                        break;
                    auto parsed = parse_json(status->body, kAnalysisAnswer);
                    if (!parsed)
                        continue;
                    bool busy = false;
                    std::uint64_t jobs = 0;
                    if (parsed->is_object()) {
                        auto b = parsed->find("busy");
                        busy = b != parsed->end() && b->is_boolean() && b->get<bool>();
                        auto j = parsed->find("active_jobs");
                        if (j != parsed->end() && j->is_number_unsigned())
                            jobs = j->get<std::uint64_t>();
                        else if (j != parsed->end() && j->is_number_integer()
                            && j->get<std::int64_t>() >= 0)
                            jobs = static_cast<std::uint64_t>(j->get<std::int64_t>());
                    }
                    if (!busy) {
                        progress("Analysis finished, shutting down services\u2026");
                        break;
                    }
                    double seconds
                        = std::chrono::duration<double>(m_timing.current() - start).count();
                    std::string text = "Waiting for " + std::to_string(jobs)
                        + " analysis job(s) to finish\u2026 ("
                        + std::to_string(static_cast<long long>(std::llround(seconds))) + "s)";
                    if (emit && *emit)
                        (*emit)(kShutdownProgressEvent, Json(text));
                }
            }
        }
    }

    for (auto& service_slot : m_slots) {
        try_stop_child(service_slot);
        service_slot.started_at.reset();
        // A deliberate stop is not a crash, whatever a status read saw before it.
        service_slot.unreported_exit.reset();
    }
    for (const auto& service : kServiceDescriptors)
        remove_pid_file(m_config.vexmold_home, service.pid_file);
    // Nothing runs from the payload directory any more: the next prune may take it.
    m_payload_pin.release();
    reap_finished_children();
}

void cleanup_orphans_for(const AppConfig& config, const SupervisorTiming& timing)
{
    fs::path run = config.vexmold_home / "run";
    if (!path_exists_following(run))
        return;
    std::string base
        = "http://" + config.analysis_host + ":" + std::to_string(config.analysis_port);
    for (const auto& service : kServiceDescriptors) {
        fs::path file = run / service.pid_file;
        std::string name(service.pid_file);
        // The pid file and the identity recorded beside it go together.
        auto remove_file = [&] { remove_pid_file(config.vexmold_home, service.pid_file); };
        if (!path_exists_following(file)) {
            remove_file();
            continue;
        }
        auto text = read_text_file(file, kPidFileMaxBytes);
        if (!text) {
            remove_file();
            continue;
        }
        auto parsed = parse_pid_file_text(*text);
        if (!parsed) {
            remove_file();
            continue;
        }
        std::uint32_t number = *parsed;
        std::string pid_text = std::to_string(number);
        if (!pid_is_signallable(number)) {
            write_stderr("[orphan-cleanup] Ignoring PID file " + name + " (pid=" + pid_text
                + "): not a service process id \u2014 removing\n");
            remove_file();
            continue;
        }
        pid_t pid = static_cast<pid_t>(number);
        // Only the identity recorded at launch proves the process ours: its title and command
        // line may have been rewritten (`next start` does), and a reused number names a stranger.
        std::optional<platform::VerifiedProcess> process;
        auto identity = platform::VerifiedProcess::open(
            pid, read_process_record(config.vexmold_home, service.pid_file), process);
        if (identity == platform::IdentityCheck::Gone) {
            write_stderr("[orphan-cleanup] Stale PID file " + name + " (pid=" + pid_text
                + ", dead) \u2014 removing\n");
            remove_file();
            continue;
        }
        if (identity == platform::IdentityCheck::Foreign || !process) {
            write_stderr("[orphan-cleanup] PID file " + name + " (pid=" + pid_text
                + ") names a process that is not our " + std::string(service.name)
                + " service \u2014 leaving it alone, removing the file\n");
            remove_file();
            continue;
        }
        // The shell that launched the process still runs (another shell on this data directory,
        // or this one): the process is that shell's to stop, not an orphan. Its files stay.
        if (auto owner = read_owner_record(config.vexmold_home, service.pid_file);
            owner && owner_is_alive(*owner)) {
            write_stderr("[orphan-cleanup] PID file " + name + " (pid=" + pid_text
                + ") belongs to a running shell (pid=" + std::to_string(owner->pid)
                + ") \u2014 leaving it alone\n");
            continue;
        }
        write_stderr(
            "[orphan-cleanup] Orphan process found: " + name + " (pid=" + pid_text + ")\n");
        if (service.kind == ServiceKind::Analysis) {
            if (auto client = client_with_timeout(timing.orphan_shutdown_timeout))
                (void)client->post(base + "/shutdown", "", "");
            timing.pause(timing.orphan_shutdown_grace);
        }
        // Our services lead their own process groups; their workers go with them. The group is
        // signalled only while its verified leader is alive (so the number is still that group),
        // or while members of it remain after the leader (which keeps the number reserved).
        const bool leads_group = process->leads_group();
        auto send = [&](int sig) {
            if (leads_group && (process->alive() || group_alive(pid)))
                ::kill(-pid, sig);
            else
                process->signal(sig);
        };
        auto remains = [&] { return process->alive() || (leads_group && group_alive(pid)); };
        send(SIGTERM);
        for (int attempt = 0; attempt < timing.orphan_poll_attempts; ++attempt) {
            if (!remains())
                break;
            timing.pause(timing.child_poll_interval);
        }
        if (remains())
            send(SIGKILL);
        remove_file();
    }
}

void ServiceManager::cleanup_orphans() const
{
    cleanup_orphans_for(m_config, m_timing);
}

void ServiceManager::poll_analysis_busy()
{
    if (!m_slots[static_cast<std::size_t>(ServiceKind::Analysis)].child) {
        m_analysis_busy.store(false);
        return;
    }
    auto client = client_with_timeout(m_timing.busy_check_timeout);
    if (!client)
        return;
    auto response = client->get(analysis_base_url() + "/status");
    if (!response)
        return;
    auto parsed = parse_json(response->body, kAnalysisAnswer);
    if (!parsed)
        return;
    bool busy = false;
    if (parsed->is_object()) {
        auto it = parsed->find("busy");
        busy = it != parsed->end() && it->is_boolean() && it->get<bool>();
    }
    m_analysis_busy.store(busy);
}

std::vector<ServiceExitedPayload> ServiceManager::check_children_for_crashes()
{
    if (!m_running.load() || m_stopping.load())
        return {};
    reap_finished_children();
    poll_analysis_busy();

    std::vector<ServiceExitedPayload> exits;
    std::vector<std::string_view> pid_files;
    for (const auto& service : kServiceDescriptors) {
        ServiceProcessSlot& service_slot = slot(service.kind);
        std::optional<ObservedExit> observed = std::move(service_slot.unreported_exit);
        service_slot.unreported_exit.reset();
        if (!observed && service_slot.child) {
            auto state = service_slot.child->try_wait();
            if (state && state->has_value()) {
                observed = ObservedExit { (*state)->code(), (*state)->signal(),
                    service.kind == ServiceKind::Analysis && m_analysis_busy.load() };
                release_exited_child(service_slot);
            }
        }
        if (!observed)
            continue;
        std::string code
            = observed->exit_code ? "Some(" + std::to_string(*observed->exit_code) + ")" : "None";
        write_stderr("[crash-monitor] Service '" + std::string(service.name)
            + "' exited unexpectedly (code=" + code + ")\n");
        ServiceExitedPayload payload;
        payload.service = std::string(service.name);
        payload.exit_code = observed->exit_code;
        if (service.kind == ServiceKind::Analysis) {
            payload.was_busy = observed->was_busy;
            m_analysis_busy.store(false);
        }
        exits.push_back(std::move(payload));
        pid_files.push_back(service.pid_file);
    }
    for (auto file : pid_files)
        remove_pid_file(m_config.vexmold_home, file);
    return exits;
}

} // namespace brx
