/*
 * Provides wall-clock seconds and milliseconds since the epoch, clamped at zero, and
 * strftime-style local-time formatting with added fraction specifiers. format_local_time splits
 * the format into plain strftime runs, which append_strftime renders, and "%.Nf" fractions
 * computed from the sub-second nanoseconds.
 */
#include "core/clock.h"

#include <ctime>

namespace brx {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when)
{
    auto since = when.time_since_epoch();
    // A time before the epoch answers 0 instead of wrapping to a huge unsigned value.
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_seconds_now()
{
    return unix_seconds(std::chrono::system_clock::now());
}

std::uint64_t unix_millis_now()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

    void append_strftime(std::string& out, const std::string& pattern, const std::tm& tm)
    {
        if (pattern.empty())
            return;
        // strftime answers 0 both for "too small" and for an empty result; grow a few times.
        for (std::size_t size = 64; size <= 64 * 1024; size *= 4) {
            // Tries buffers of 64, 256, 1024, 4096, 16384 and 65536 bytes. If all six answer 0,
            // nothing is appended.
            std::string buffer(size, '\0');
            std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern.c_str(), &tm);
            if (n > 0) {
                out.append(buffer.data(), n);
                return;
            }
        }
    }

} // namespace

std::string format_local_time(std::string_view format, std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    auto since = when.time_since_epoch();
    // Flooring, rather than truncating, keeps the fraction between 0 and 999999999 nanoseconds
    // even for times before the epoch.
    auto secs = floor<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm {};
    localtime_r(&t, &tm);

    std::string out;
    std::string pending; // plain strftime text collected between fraction specifiers
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 3 < format.size() && format[i + 1] == '.'
            && (format[i + 2] == '3' || format[i + 2] == '6' || format[i + 2] == '9')
            && format[i + 3] == 'f') {
            append_strftime(out, pending, tm);
            pending.clear();
            int digits = format[i + 2] - '0';
            long long value = nanos;
            // Drops the excess digits and then left-pads the result with zeros. For "%.3f",
            // 5000000 ns becomes 5 and is shown as ".005".
            for (int d = 9; d > digits; --d)
                value /= 10;
            std::string frac = std::to_string(value);
            out += '.';
            out.append(static_cast<std::size_t>(digits) - frac.size(), '0');
            out += frac;
            i += 3;
            continue;
        }
        if (format[i] == '%' && i + 1 < format.size()) {
            // Keep a specifier and its letter together, so "%%" never starts a fraction specifier.
            pending += format[i];
            pending += format[i + 1];
            ++i;
            continue;
        }
        pending += format[i];
    }
    append_strftime(out, pending, tm);
    return out;
}

std::string format_local_time(std::string_view format)
{
    return format_local_time(format, std::chrono::system_clock::now());
}

std::string local_timestamp_millis()
{
    return format_local_time("%Y-%m-%d %H:%M:%S%.3f");
}

} // namespace brx
