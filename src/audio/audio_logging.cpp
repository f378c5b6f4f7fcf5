#include "audio/audio_logging.h"

#include "config/app_config.h"
#include "core/os_error.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace brx::audio {

std::string format_audio_log_time(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    if (millis < 0) {
        millis += 1000;
        secs -= seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local {};
    localtime_r(&t, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis));
    return std::string(text, n) + ms;
}

Status append_audio_log_line(const std::filesystem::path& logs_folder, std::string_view message)
{
    std::error_code ec;
    std::filesystem::create_directories(logs_folder, ec);
    if (ec)
        return fail(error_code_text(ec));
    const std::string line = "[" + format_audio_log_time(std::chrono::system_clock::now()) + "] "
        + std::string(message) + "\n";
    const auto file = logs_folder / std::string(kAudioLogFileName);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(last_os_error_text());
    // One write per line: O_APPEND places it at the end atomically for lines of ordinary size.
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int errnum = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(os_error_text(errnum));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return fail(last_os_error_text());
    return ok();
}

void log_audio_event(std::string_view message)
{
    std::cerr << message << '\n' << std::flush;
    auto config = load_or_create_from(default_vexmold_home());
    if (!config)
        return;
    (void)append_audio_log_line(config->vexmold_home / "logs", message);
}

void log_audio_event(std::string&& message)
{
    log_audio_event(std::string_view(message));
}

} // namespace brx::audio

namespace brx::audio {

void log_audio_event(const char* message)
{
    log_audio_event(std::string_view(message));
}

} // namespace brx::audio
