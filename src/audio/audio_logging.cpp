#include "audio/audio_logging.h"

#include "config/app_config.h"
#include "core/fs.h"
#include "core/os_error.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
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
    // Every audio event logs under the engine lock, so the open must never wait: a FIFO put in
    // the log's place would otherwise hold the engine for good.
    auto opened = open_regular_file_for_appending(file);
    if (!opened) {
        if (opened.error().kind == OpenRegularFailure::NotRegular)
            return fail(path_text(file) + " is not a regular file");
        return fail(os_error_text(opened.error().errnum));
    }
    // One write per line: O_APPEND places it at the end atomically for lines of ordinary size.
    const Status written = write_all_fd(opened->fd.get(), line);
    const int fd = opened->fd.release();
    if (::close(fd) != 0 && written)
        return fail(last_os_error_text());
    return written;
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
