/*
 * Linux answers to the platform questions: paths made absolute against a fixed starting directory,
 * the home and data directories from the environment or the password database, the default SIGCHLD
 * disposition, and the locations of the executable and its resources. home_dir runs its answer
 * through absolute_path, and user_data_dir builds on home_dir when XDG_DATA_HOME is not usable.
 */
#include "platform/platform.h"

#include "core/fs.h"
#include "core/os_error.h"

#include <csignal>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace brx::platform {

std::optional<std::filesystem::path> absolute_path(const std::filesystem::path& path)
{
    if (path.is_absolute())
        return path;
    // The working directory of the first call, which the shell makes before anything reads the
    // data directory: every later answer names the same place, whatever directory the process is
    // in by then.
    static const std::optional<std::filesystem::path> base = [] {
        // If current_path fails at the first call, base stays empty for the life of the process,
        // so every later relative path gets no answer.
        std::error_code ec;
        auto current = std::filesystem::current_path(ec);
        return ec ? std::nullopt : std::optional<std::filesystem::path>(std::move(current));
    }();
    if (!base)
        return std::nullopt;
    // E.g. base /home/u/work and path foo give /home/u/work/foo; the result is not normalised, so
    // ".." stays as written.
    return *base / path;
}

void restore_default_child_signal()
{
    // SIG_DFL without SA_NOCLDWAIT: exited children wait to be collected by waitpid.
    struct sigaction standard { };
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)::sigaction(SIGCHLD, &standard, nullptr);
}

std::optional<std::filesystem::path> home_dir()
{
    // An empty HOME counts as unset; a relative one is made absolute, and when that fails the
    // password database is asked next.
    if (const char* home = std::getenv("HOME"); home && *home) {
        if (auto absolute = absolute_path(home))
            return absolute;
    }
    // sysconf returns -1 when no limit is known; 16384 bytes is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when no entry exists, so the result and a non-empty
    // home field are checked as well.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir
        && *result->pw_dir)
        return absolute_path(result->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        // A relative XDG_DATA_HOME is ignored rather than made absolute, and the home-based
        // default applies.
        std::filesystem::path p(xdg);
        if (p.is_absolute())
            return p;
    }
    if (auto home = home_dir())
        return *home / ".local" / "share";
    return std::nullopt;
}

Result<std::filesystem::path> executable_path()
{
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail("Failed to locate the executable: " + error_code_text(ec));
    return p;
}

Result<std::filesystem::path> resource_dir()
{
    TRY_ASSIGN(auto exe, executable_path());
    const auto dir = exe.parent_path();
    const auto beside = dir / "resources";
    if (std::filesystem::is_directory(beside))
        return beside;
    // E.g. an executable at /usr/bin/brivantix looks for /usr/bin/resources, then
    // /usr/share/brivantix/resources.
    const auto installed = dir.parent_path() / "share" / "brivantix" / "resources";
    if (std::filesystem::is_directory(installed))
        return installed;
    return fail("Failed to resolve resource directory: no resources beside " + path_text(exe));
}

} // namespace brx::platform
