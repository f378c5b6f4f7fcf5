// The audio log: every audio step that matters for support is echoed to standard error and
// appended, time-stamped, to "native-audio.log" in the data directory's "logs" folder. Logging
// never fails the caller: a missing settings file, an unwritable folder or a failed write only
// lose the file line, never the standard-error echo, which comes first. Each line is one open,
// append and close, so concurrent writers never overwrite one another. Never call this from the
// audio output thread.
#pragma once

#include "core/result.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace brx::audio {

inline constexpr std::string_view kAudioLogFileName = "native-audio.log";

void log_audio_event(std::string_view message);
void log_audio_event(std::string&& message);
void log_audio_event(const char* message);

Status append_audio_log_line(const std::filesystem::path& logs_folder, std::string_view message);

// "2024-05-17 09:03:41.207" in local time.
std::string format_audio_log_time(std::chrono::system_clock::time_point when);

} // namespace brx::audio
