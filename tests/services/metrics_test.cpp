// Process metrics of the services and of the shell itself.

#include "core/panic.h"
#include "fake_payload.h"
#include "services/metrics.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

    // One MetricsState is carried through four phases in order: an empty slot, running services
    // sampled twice, stopped services, and a poisoned lock. With no manager in the slot, the
    // analysis, control_plane and web entries are null and only the desktop entry is filled.
    TEST(ServiceMetrics, EmptySlotGivesOnlyTheShellAndRunningServicesGiveFigures)
    {
        ServiceManagerSlot slot;
        MetricsState state;
        auto report = get_service_metrics(slot, state);
        ASSERT_TRUE(report.has_value());
        Json json = report->to_json();
        EXPECT_TRUE(json["analysis"].is_null());
        EXPECT_TRUE(json["control_plane"].is_null());
        EXPECT_TRUE(json["web"].is_null());
        ASSERT_TRUE(json["desktop"].is_object());
        std::vector<std::string> keys;
        // Walking the object collects its keys in the order the JSON holds them, so the expected
        // vector pins the key order of to_json as well as the key set.
        for (auto it = json["desktop"].begin(); it != json["desktop"].end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys,
            (std::vector<std::string> {
                "cpu_usage", "memory_bytes", "disk_read_bytes", "disk_write_bytes", "threads" }));
        EXPECT_GT(json["desktop"]["memory_bytes"].get<std::uint64_t>(), 0u);
        // The thread count is expected to read zero here, even though the shell process is alive.
        EXPECT_EQ(json["desktop"]["threads"], 0);

        test::FakePayload payload;
        {
            auto guard = slot.manager.lock();
            (**guard).emplace(payload.config(), payload.workspace(), payload.runtime());
            ASSERT_TRUE((**guard)->start_all().has_value());
        }
        ASSERT_TRUE(test::wait_until([&] { return payload.recorded("web").has_value(); }));
        // Two calls in a row: the second covers only the short interval since the first.
        for (int call = 0; call < 2; ++call) {
            report = get_service_metrics(slot, state);
            ASSERT_TRUE(report.has_value());
            for (const auto* figures :
                { &report->analysis, &report->control_plane, &report->web }) {
                ASSERT_TRUE(figures->has_value());
                EXPECT_GT((*figures)->memory_bytes, 0u);
                EXPECT_GE((*figures)->cpu_usage, 0.0f);
                // Each service's thread count is expected to be zero, as for the shell.
                EXPECT_EQ((*figures)->threads, 0u);
            }
        }
        {
            auto guard = slot.manager.lock();
            (**guard)->stop_all();
        }
        report = get_service_metrics(slot, state);
        ASSERT_TRUE(report.has_value());
        // Once stopped, the web entry disappears, while the desktop entry stays because it
        // measures the shell itself.
        EXPECT_FALSE(report->web.has_value());
        EXPECT_TRUE(report->desktop.has_value());

        // A poisoned metrics lock is the one error.
        catch_panic([&] {
            // The guard is still held when panic unwinds, which poisons the table lock;
            // catch_panic keeps that panic from ending the test.
            auto guard = state.table.lock();
            panic("failed while measuring");
        });
        report = get_service_metrics(slot, state);
        ASSERT_FALSE(report.has_value());
        // The exact error text is checked, not just the failure.
        EXPECT_EQ(report.error(), "poisoned lock: another task failed inside");
    }

} // namespace
} // namespace brx
