// Time: wall-clock seconds for records (time stamps of events, KPI records, update state), a
// monotonic stopwatch for durations and waits, and local-time formatting for log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brx {

// Whole seconds since the Unix epoch from the system clock; 0 when the clock stands before it.
std::uint64_t unix_seconds_now();
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);
std::uint64_t unix_millis_now();

// Measures elapsed time on the monotonic clock, unaffected by changes of the wall clock.
class Stopwatch {
public:
    Stopwatch()
        : m_start(std::chrono::steady_clock::now())
    {
    }
    void restart() { m_start = std::chrono::steady_clock::now(); }
    std::chrono::steady_clock::time_point start() const { return m_start; }
    std::chrono::steady_clock::duration elapsed() const
    {
        return std::chrono::steady_clock::now() - m_start;
    }
    std::chrono::milliseconds elapsed_ms() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed());
    }
    double elapsed_seconds() const { return std::chrono::duration<double>(elapsed()).count(); }

private:
    std::chrono::steady_clock::time_point m_start;
};

// strftime-style formatting in the local time zone, plus the fraction-of-second specifiers
// "%.3f", "%.6f" and "%.9f" (a dot and that many digits). "%Y-%m-%d %H:%M:%S%.3f" gives
// "2026-12-13 14:08:19.123".
std::string format_local_time(std::string_view format, std::chrono::system_clock::time_point when);
std::string format_local_time(std::string_view format);
// The log-line stamp: "2026-12-13 14:08:19.123" for now.
std::string local_timestamp_millis();

} // namespace brx
