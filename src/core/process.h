// Child processes through posix_spawn with an argument vector: no shell ever sees the arguments.
// The child gets exactly the environment it is given, its own process group (so a stop can signal
// the service and everything it started), a clean signal mask with default dispositions, and no
// descriptor of ours besides 0, 1 and 2 (ours are close-on-exec, and the rest are closed in the
// child before exec).
//
// Failure rule: spawn errors are the operating system's text alone ("No such file or directory
// (os error 2)"), so callers can put them into their own sentence ("Failed to start web (next):
// ..."). A ChildProcess that goes out of scope closes its pipes and neither signals nor waits.
#pragma once

#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace brx {

// A descriptor we own; closed at destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    int release();
    void reset(int fd = -1);
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// An environment to hand to a child, name -> value (sorted by name).
class Environment {
public:
    Environment() = default;
    // The calling process's environment (entries that are not NAME=value are skipped).
    static Environment current();

    void set(std::string name, std::string value);
    void unset(std::string_view name);
    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const;
    const std::map<std::string, std::string, std::less<>>& entries() const { return m_vars; }
    // "NAME=value" strings.
    std::vector<std::string> to_strings() const;

private:
    std::map<std::string, std::string, std::less<>> m_vars;
};

// Where one of the child's standard streams goes.
struct StdioTarget {
    enum class Kind { Inherit, Null, FileAppend, FileTruncate, Fd, Pipe };
    Kind kind = Kind::Inherit;
    std::filesystem::path path {}; // FileAppend / FileTruncate (created with mode 0666 & ~umask)
    int fd = -1; // Fd: a descriptor of ours, duplicated onto the stream (not taken over)

    static StdioTarget inherit() { return {}; }
    static StdioTarget null() { return { Kind::Null, {}, -1 }; }
    static StdioTarget append_to(std::filesystem::path file)
    {
        return { Kind::FileAppend, std::move(file), -1 };
    }
    static StdioTarget truncate(std::filesystem::path file)
    {
        return { Kind::FileTruncate, std::move(file), -1 };
    }
    static StdioTarget duplicate_of(int descriptor) { return { Kind::Fd, {}, descriptor }; }
    static StdioTarget pipe() { return { Kind::Pipe, {}, -1 }; }
};

struct SpawnOptions {
    std::optional<std::filesystem::path> working_dir {};
    // nullopt: the calling process's environment.
    std::optional<Environment> environment {};
    // With a program name without "/", look it up in the PATH of the child's environment (the
    // caller's PATH when the environment has none). Otherwise argv[0] is used as a path as is.
    bool search_path = false;
    bool own_process_group = true;
    StdioTarget stdin_target = StdioTarget::inherit();
    StdioTarget stdout_target = StdioTarget::inherit();
    StdioTarget stderr_target = StdioTarget::inherit();
};

// How a process ended.
class ExitStatus {
public:
    static ExitStatus exited(int code) { return ExitStatus(true, code); }
    static ExitStatus signalled(int sig) { return ExitStatus(false, sig); }
    // From a waitpid status word.
    static ExitStatus from_wait_status(int status);

    bool is_exited() const { return m_exited; }
    bool is_signalled() const { return !m_exited; }
    bool success() const { return m_exited && m_value == 0; }
    std::optional<int> code() const
    {
        return m_exited ? std::optional<int>(m_value) : std::nullopt;
    }
    std::optional<int> signal() const
    {
        return m_exited ? std::nullopt : std::optional<int>(m_value);
    }
    // "exit status: 3" or "signal: 9 (Killed)".
    std::string text() const;
    bool operator==(const ExitStatus&) const = default;

private:
    ExitStatus(bool exited_normally, int value)
        : m_exited(exited_normally)
        , m_value(value)
    {
    }
    bool m_exited;
    int m_value;
};

class ChildProcess {
public:
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }
    std::uint32_t id() const { return static_cast<std::uint32_t>(m_pid); }
    bool has_own_process_group() const { return m_own_group; }

    // nullopt while the process runs. Once reaped, the status is remembered and answered again.
    Result<std::optional<ExitStatus>> try_wait();
    Result<ExitStatus> wait();

    // To the process itself; refused once the process has been reaped (its pid may be reused).
    Status signal(int sig);
    // To its whole process group (only for a child spawned with own_process_group).
    Status signal_group(int sig);

    // Pipe ends of the streams spawned with StdioTarget::pipe(); empty otherwise or once taken.
    UniqueFd take_stdin();
    UniqueFd take_stdout();
    UniqueFd take_stderr();

private:
    friend Result<ChildProcess> spawn_process(
        const std::vector<std::string>& argv, const SpawnOptions& options);
    ChildProcess() = default;

    pid_t m_pid = -1;
    bool m_own_group = false;
    std::optional<ExitStatus> m_status;
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
};

Result<ChildProcess> spawn_process(
    const std::vector<std::string>& argv, const SpawnOptions& options);

struct CapturedOutput {
    ExitStatus status = ExitStatus::exited(0);
    std::string stdout_text {};
    std::string stderr_text {};
};

// Runs a tool to its end, collecting both output streams (stdin reads /dev/null; the stdio
// targets of `options` are ignored). With a time-out the tool's process group is killed when it
// is exceeded and the error reads "<program> did not finish within <N> ms". With an output cap,
// each stream keeps at most that many bytes; the rest is read and dropped, so a chatty tool neither
// blocks on a full pipe nor fills our memory.
Result<CapturedOutput> run_and_capture(const std::vector<std::string>& argv,
    SpawnOptions options = {}, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    std::optional<std::size_t> output_cap = std::nullopt);

// The first executable regular file named `program` in the ":"-separated directories of `path`.
std::optional<std::filesystem::path> find_in_path(std::string_view program, std::string_view path);

} // namespace brx
