/*
 * Starts child processes with posix_spawn and tracks them until they are reaped. spawn_process
 * takes the given Environment or copies the current one, and resolves a bare program name against
 * the child's PATH with find_in_path. It then uses add_stdio to wire each standard stream to a
 * pipe, file, /dev/null or descriptor, and sets the working directory, descriptor closing, signal
 * reset and process group before spawning. ChildProcess holds the pid, the parent's pipe ends and
 * the exit status once reaped; try_wait and wait fill that status, and signal refuses afterwards.
 * run_and_capture polls both output pipes to end of stream, then reaps the child, killing it when
 * the deadline passes.
 */
#include "core/process.h"

#include "core/os_error.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's own environment array, read by Environment::current.
extern char** environ;

namespace brx {

// ---- UniqueFd ----

UniqueFd::UniqueFd(UniqueFd&& other) noexcept
    : m_fd(other.release())
{
}

// The descriptor held before is closed by reset before this object takes over the other's.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

UniqueFd::~UniqueFd()
{
    reset();
}

// Gives up ownership without closing; the caller becomes responsible for the descriptor.
int UniqueFd::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

// ---- Environment ----

Environment Environment::current()
{
    Environment env;
    // Entries without '=' or with an empty name ("=x") are skipped.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        // The first definition wins, as getenv() sees it.
        env.m_vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

void Environment::set(std::string name, std::string value)
{
    // Unlike current(), which keeps the first definition, set always overwrites.
    m_vars[std::move(name)] = std::move(value);
}

void Environment::unset(std::string_view name)
{
    auto it = m_vars.find(name);
    if (it != m_vars.end())
        m_vars.erase(it);
}

std::optional<std::string> Environment::get(std::string_view name) const
{
    auto it = m_vars.find(name);
    if (it == m_vars.end())
        return std::nullopt;
    return it->second;
}

bool Environment::contains(std::string_view name) const
{
    return m_vars.find(name) != m_vars.end();
}

// Builds the "NAME=value" strings that spawn_process passes as the child's envp.
std::vector<std::string> Environment::to_strings() const
{
    std::vector<std::string> out;
    out.reserve(m_vars.size());
    for (const auto& [name, value] : m_vars)
        out.push_back(name + "=" + value);
    return out;
}

// ---- ExitStatus ----

ExitStatus ExitStatus::from_wait_status(int status)
{
    // waitpid is called here without WUNTRACED, so a status is either death by a signal or a
    // normal exit.
    if (WIFSIGNALED(status))
        return signalled(WTERMSIG(status));
    return exited(WEXITSTATUS(status));
}

// Answers "exit status: 1", or "signal: 9" followed by the system's signal name in parentheses
// when strsignal gives one.
std::string ExitStatus::text() const
{
    if (m_exited)
        return "exit status: " + std::to_string(m_value);
    std::string text = "signal: " + std::to_string(m_value);
    if (const char* name = strsignal(m_value))
        text += std::string(" (") + name + ")";
    return text;
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_own_group(other.m_own_group)
    , m_status(std::move(other.m_status))
    , m_stdin(std::move(other.m_stdin))
    , m_stdout(std::move(other.m_stdout))
    , m_stderr(std::move(other.m_stderr))
{
}

// The pid held before is dropped without being waited for or signalled.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        m_pid = std::exchange(other.m_pid, -1);
        m_own_group = other.m_own_group;
        m_status = std::move(other.m_status);
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
    }
    return *this;
}

ChildProcess::~ChildProcess() = default;

// A cached status is returned without calling waitpid again, because a reaped pid may be reused.
// WNOHANG makes waitpid answer 0 while the child still runs, which gives nullopt. EINTR is
// retried.
Result<std::optional<ExitStatus>> ChildProcess::try_wait()
{
    if (m_status)
        return m_status;
    if (m_pid <= 0)
        return fail(os_error_text(ECHILD));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return fail(last_os_error_text());
    if (r == 0)
        return std::optional<ExitStatus>();
    m_status = ExitStatus::from_wait_status(status);
    return m_status;
}

// Blocks until the child ends, then caches its status so later calls to wait, try_wait and signal
// see it.
Result<ExitStatus> ChildProcess::wait()
{
    if (m_status)
        return *m_status;
    if (m_pid <= 0)
        return fail(os_error_text(ECHILD));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return fail(last_os_error_text());
    m_status = ExitStatus::from_wait_status(status);
    return *m_status;
}

Status ChildProcess::signal(int sig)
{
    // A reaped pid may already belong to an unrelated process.
    if (m_status || m_pid <= 0)
        return fail(os_error_text(ESRCH));
    if (::kill(m_pid, sig) != 0)
        return fail(last_os_error_text());
    return ok();
}

// kill with a negative pid signals the whole group whose id is m_pid. This only holds when the
// child was spawned with setpgroup 0, which makes it the group's leader.
Status ChildProcess::signal_group(int sig)
{
    if (!m_own_group || m_pid <= 0)
        return fail(os_error_text(EINVAL));
    // The group id stays reserved while any member lives, even after the leader was reaped.
    if (::kill(-m_pid, sig) != 0)
        return fail(last_os_error_text());
    return ok();
}

// Moves the parent's end out; a second call yields an empty UniqueFd, since a move leaves -1
// behind.
UniqueFd ChildProcess::take_stdin()
{
    return std::move(m_stdin);
}
UniqueFd ChildProcess::take_stdout()
{
    return std::move(m_stdout);
}
UniqueFd ChildProcess::take_stderr()
{
    return std::move(m_stderr);
}

// ---- spawning ----

std::optional<std::filesystem::path> find_in_path(std::string_view program, std::string_view path)
{
    // Names with a '/' are never searched. For example, "/usr/bin::/bin" tries /usr/bin, then ".",
    // then /bin. Because the loop runs while start <= size, a trailing ':' or an empty PATH also
    // tries ".".
    if (program.empty() || program.find('/') != std::string_view::npos)
        return std::nullopt;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string dir(path.substr(start, end - start));
        // An empty entry means the current directory, as in execvp.
        std::filesystem::path candidate
            = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir))
            / std::string(program);
        // The candidate must be a regular file that access() reports executable for the real user.
        struct stat st { };
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)
            && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

    // ready records whether init succeeded, so destroy only runs on an initialised object.
    struct FileActions {
        posix_spawn_file_actions_t actions;
        bool ready = false;
        FileActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
        ~FileActions()
        {
            if (ready)
                posix_spawn_file_actions_destroy(&actions);
        }
    };

    struct SpawnAttr {
        posix_spawnattr_t attr;
        bool ready = false;
        SpawnAttr() { ready = posix_spawnattr_init(&attr) == 0; }
        ~SpawnAttr()
        {
            if (ready)
                posix_spawnattr_destroy(&attr);
        }
    };

    // Both ends are close-on-exec, so the child gets only the copy that dup2 places on 0, 1 or 2;
    // the parent's end never leaks into it.
    Result<std::pair<UniqueFd, UniqueFd>> make_pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return fail(last_os_error_text());
        return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
    }

    // Prepares one standard stream. `parent_end` receives our end of a pipe.
    Status add_stdio(FileActions& fa, const StdioTarget& target, int child_fd, bool child_reads,
        std::vector<UniqueFd>& keep_alive, UniqueFd& parent_end)
    {
        int rc = 0;
        switch (target.kind) {
        case StdioTarget::Kind::Inherit:
            return ok();
        case StdioTarget::Kind::Null:
            rc = posix_spawn_file_actions_addopen(
                &fa.actions, child_fd, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
            break;
        case StdioTarget::Kind::FileAppend:
        case StdioTarget::Kind::FileTruncate: {
            // Opened here rather than in the child, so a bad path is reported with its cause.
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC
                | (target.kind == StdioTarget::Kind::FileAppend ? O_APPEND : O_TRUNC);
            // O_CLOEXEC keeps the parent's copy from reaching the child; 0666 is reduced by the
            // umask.
            int fd = ::open(target.path.c_str(), flags, 0666);
            if (fd < 0)
                return fail(last_os_error_text());
            keep_alive.emplace_back(fd);
            rc = posix_spawn_file_actions_adddup2(&fa.actions, fd, child_fd);
            break;
        }
        case StdioTarget::Kind::Fd:
            // The caller's descriptor is only duplicated, never owned, so it stays open in the
            // parent.
            if (target.fd < 0)
                return fail(os_error_text(EBADF));
            rc = posix_spawn_file_actions_adddup2(&fa.actions, target.fd, child_fd);
            break;
        case StdioTarget::Kind::Pipe: {
            TRY_ASSIGN(auto ends, make_pipe());
            // For stdin the child reads from the pipe's read end (first) and the parent keeps the
            // write end; for stdout and stderr it is the reverse.
            UniqueFd child_end = child_reads ? std::move(ends.first) : std::move(ends.second);
            parent_end = child_reads ? std::move(ends.second) : std::move(ends.first);
            rc = posix_spawn_file_actions_adddup2(&fa.actions, child_end.get(), child_fd);
            keep_alive.push_back(std::move(child_end));
            break;
        }
        }
        // The posix_spawn functions return an error number instead of setting errno.
        if (rc != 0)
            return fail(os_error_text(rc));
        return ok();
    }

} // namespace

Result<ChildProcess> spawn_process(
    const std::vector<std::string>& argv, const SpawnOptions& options)
{
    // An empty argv or program name answers "No such file or directory (os error 2)".
    if (argv.empty() || argv.front().empty())
        return fail(os_error_text(ENOENT));

    // The environment is settled first, so the PATH lookup below uses the child's PATH.
    Environment env = options.environment ? *options.environment : Environment::current();

    std::string program = argv.front();
    // The search order is the child's PATH, then this process's PATH, then a fixed default.
    if (options.search_path && program.find('/') == std::string::npos) {
        std::string path_value;
        if (auto child_path = env.get("PATH"))
            path_value = *child_path;
        else if (const char* own = std::getenv("PATH"))
            path_value = own;
        else
            path_value = "/usr/local/bin:/usr/bin:/bin";
        auto found = find_in_path(program, path_value);
        if (!found)
            return fail(os_error_text(ENOENT));
        program = found->string();
    }

    FileActions fa;
    SpawnAttr sa;
    if (!fa.ready || !sa.ready)
        return fail(os_error_text(ENOMEM));

    std::vector<UniqueFd> keep_alive; // our copies of the child's ends; closed after the spawn
    ChildProcess child;
    // Streams are set up in the order 0, 1, 2. If a later one fails, the pipes already made are
    // closed by the destructors of child and keep_alive.
    TRY(add_stdio(fa, options.stdin_target, 0, true, keep_alive, child.m_stdin));
    TRY(add_stdio(fa, options.stdout_target, 1, false, keep_alive, child.m_stdout));
    TRY(add_stdio(fa, options.stderr_target, 2, false, keep_alive, child.m_stderr));

    int rc = 0;
    if (options.working_dir)
        rc = posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir->c_str());
    // Whatever descriptor someone opened without close-on-exec (a library, another thread) must
    // not leak into a long-lived service.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    if (rc != 0)
        return fail(os_error_text(rc));

    // The child starts with no blocked signals and every changeable signal at its default action,
    // so it does not inherit this process's mask or ignored signals. SIGKILL and SIGSTOP are
    // removed because their actions cannot be changed.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigdelset(&all_signals, SIGKILL);
    sigdelset(&all_signals, SIGSTOP);
    posix_spawnattr_setsigmask(&sa.attr, &empty_mask);
    posix_spawnattr_setsigdefault(&sa.attr, &all_signals);
    // Group 0 makes the child lead a new group whose id is its pid, which signal_group relies on.
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    posix_spawnattr_setflags(&sa.attr, flags);

    // posix_spawn takes non-const char pointers but does not modify the strings.
    std::vector<char*> c_argv;
    c_argv.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        c_argv.push_back(const_cast<char*>(arg.c_str()));
    c_argv.push_back(nullptr);

    // env_strings must outlive posix_spawn because c_env points into them.
    std::vector<std::string> env_strings = env.to_strings();
    std::vector<char*> c_env;
    c_env.reserve(env_strings.size() + 1);
    for (auto& entry : env_strings)
        c_env.push_back(entry.data());
    c_env.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, c_argv.data(), c_env.data());
    if (rc != 0)
        return fail(os_error_text(rc));

    // The pid is stored only after success. Returning destroys keep_alive and closes the parent's
    // copies of the child's ends, so end of stream arrives once the child closes its own.
    child.m_pid = pid;
    child.m_own_group = options.own_process_group;
    return child;
}

// All three streams are overridden: stdin reads /dev/null and both outputs are piped for capture.
Result<CapturedOutput> run_and_capture(const std::vector<std::string>& argv, SpawnOptions options,
    std::optional<std::chrono::milliseconds> timeout, std::optional<std::size_t> output_cap)
{
    options.stdin_target = StdioTarget::null();
    options.stdout_target = StdioTarget::pipe();
    options.stderr_target = StdioTarget::pipe();
    TRY_ASSIGN(ChildProcess child, spawn_process(argv, options));

    UniqueFd out = child.take_stdout();
    UniqueFd err = child.take_stderr();
    CapturedOutput captured;
    // The deadline starts after the spawn, so spawning does not count against the time-out.
    auto deadline
        = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    bool timed_out = false;
    char buffer[65536];
    while (out || err) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out)
            fds[n++] = { out.get(), POLLIN, 0 };
        if (err)
            fds[n++] = { err.get(), POLLIN, 0 };
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            // One millisecond is added so that truncation does not wake poll just before the
            // deadline; for example 1.4 ms left casts to 1 and waits 2. The value is capped at
            // 2^30 to fit an int.
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        int r = ::poll(fds, n, wait_ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // The error text is taken before the kill and wait calls can change errno.
            std::string error = last_os_error_text();
            (void)child.signal_group(SIGKILL);
            (void)child.wait();
            return fail(error);
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            // The stream is identified by descriptor, because n and the slot order change once one
            // stream closes.
            bool is_out = out && fds[i].fd == out.get();
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                std::string& text = is_out ? captured.stdout_text : captured.stderr_text;
                std::size_t keep = static_cast<std::size_t>(got);
                // keep is min(got, cap - min(cap, size)); with a cap of 100, 90 bytes kept and 30
                // read, 10 are appended. Bytes past the cap are still read and dropped, so the
                // child never blocks on a full pipe.
                if (output_cap)
                    keep = std::min(keep, *output_cap - std::min(*output_cap, text.size()));
                text.append(buffer, keep);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                (is_out ? out : err).reset();
            }
        }
    }
    // The streams can close before the tool ends; with a time-out, keep watching the clock.
    while (deadline && !timed_out) {
        // Polls the child every 5 ms until it ends or the deadline passes.
        TRY_ASSIGN(auto finished, child.try_wait());
        if (finished)
            break;
        if (std::chrono::steady_clock::now() >= *deadline)
            timed_out = true;
        else
            ::usleep(5000);
    }
    // The whole group is killed when there is one, so descendants holding the pipes die too, and
    // the child is reaped before the error is returned.
    if (timed_out) {
        if (child.has_own_process_group())
            (void)child.signal_group(SIGKILL);
        else
            (void)child.signal(SIGKILL);
        (void)child.wait();
        return fail(
            argv.front() + " did not finish within " + std::to_string(timeout->count()) + " ms");
    }
    // The normal path: without a time-out this blocks until the child ends.
    TRY_ASSIGN(captured.status, child.wait());
    return captured;
}

} // namespace brx
