/*
 * Checks the clock helpers at fixed instants: format_local_time with its %.Nf fraction specifiers
 * and escaped percent signs, and the Unix-second helpers. The fixture pins TZ to UTC and calls
 * tzset so the C library rereads the zone. TearDown calls tzset again, so a test that changes TZ
 * itself leaves the fixture's UTC in force afterwards.
 */
#include "core/clock.h"
#include "support/test_helpers.h"

#include <ctime>
#include <gtest/gtest.h>

namespace brx {
namespace {

    using namespace std::chrono;

    // Local time in a fixed zone, so the expected texts do not depend on the machine.
    class ClockTest : public ::testing::Test {
    protected:
        void SetUp() override { tzset(); }
        void TearDown() override { tzset(); }
        test::ScopedEnv m_zone { "TZ", "UTC" };
    };

    TEST_F(ClockTest, FormatsLocalTimeWithFractionSpecifiers)
    {
        // 2026-12-13 14:08:19.123456789 UTC
        auto when = system_clock::time_point(
            duration_cast<system_clock::duration>(seconds(1797170899) + nanoseconds(123456789)));
        // Each case pairs a format with the text expected at the shared instant. "%%" yields a
        // literal percent, so "%%.3f" prints "%.3f" and no fraction, and an empty format yields an
        // empty text.
        struct Case {
            const char* format;
            const char* expected;
        };
        const Case cases[] = {
            { "%Y-%m-%d %H:%M:%S%.3f", "2026-12-13 14:08:19.123" },
            { "%H:%M:%S%.6f", "14:08:19.123456" },
            { "%S%.9f", "19.123456789" },
            { "100%% at %H", "100% at 14" },
            { "%%.3f", "%.3f" },
            { "", "" },
        };
        for (const auto& c : cases)
            EXPECT_EQ(format_local_time(c.format, when), c.expected) << c.format;
    }

    TEST_F(ClockTest, MillisecondsArePaddedAndTheLocalZoneApplies)
    {
        // Seven milliseconds must print as ".007", with the leading zeros kept.
        auto when = system_clock::time_point(
            duration_cast<system_clock::duration>(seconds(1797170899) + milliseconds(7)));
        EXPECT_EQ(format_local_time("%Y-%m-%d %H:%M:%S%.3f", when), "2026-12-13 14:08:19.007");
        test::ScopedEnv zone("TZ", "CET-1"); // POSIX form: needs no zone database
        // tzset makes the C library reread TZ; without it the earlier UTC rules could still be in
        // force.
        tzset();
        // "CET-1" puts local time one hour ahead of UTC, so 14:08 UTC reads 15:08.
        EXPECT_EQ(format_local_time("%H:%M", when), "15:08");
    }

    TEST(UnixSecondsTest, CountsWholeSecondsAndZeroBeforeTheEpoch)
    {
        // unix_seconds truncates, so the extra 999 ms are dropped and not rounded up.
        EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(1797170899) + milliseconds(999))),
            1797170899u);
        // An instant before the epoch gives 0 instead of a wrapped unsigned value.
        EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0u);
        EXPECT_GT(unix_seconds_now(), 1700000000u);
        // Only the length is checked: 23 characters, the width of a "YYYY-MM-DD HH:MM:SS.mmm"
        // text.
        EXPECT_EQ(local_timestamp_millis().size(), std::string("2026-12-13 14:08:19.123").size());
    }

} // namespace
} // namespace brx
