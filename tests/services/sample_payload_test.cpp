// The whole start-up with the sample payload the build packs beside the executable: a fresh data
// directory, the archive unpacked and activated, the three sample services launched, healthy, and
// stopped again without a trace.

#include "core/http_client.h"
#include "fake_payload.h"
#include "services/startup.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "support/test_ports.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;

    TEST(SamplePayload, StartsHealthyFromAFreshDataDirectoryAndStopsCleanly)
    {
        fs::path resources = fs::path(BRX_BINARY_DIR) / "bin" / "resources";
        // The test skips when the archive was not packed in this build.
        if (!fs::exists(resources / "payload.tar.gz"))
            GTEST_SKIP() << "the sample payload has not been packed in this build";
        // Node is looked for in only these two fixed locations.
        if (!fs::exists("/usr/bin/node") && !fs::exists("/usr/local/bin/node"))
            GTEST_SKIP() << "the sample's web and control-plane services need node";

        test::TempDir home("brx-sample-home");
        // Settings are saved with reserved ports so the sample services do not collide with other
        // tests' listeners.
        test::save_settings_with_reserved_ports(home.path());
        std::mutex mutex;
        std::vector<std::pair<std::string, Json>> events;
        std::vector<std::thread> blocking;
        auto slot = std::make_shared<ServiceManagerSlot>();
        StartupHost host;
        host.home = home.path();
        // Events may be emitted from other threads, so every append and every read of events
        // happens under the same mutex.
        host.emit = [&](std::string_view event, const Json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(event), payload);
        };
        host.log_line = [](const std::string&) {};
        // Each blocking task becomes a thread kept in blocking. All of them are joined only after
        // the manager is stopped, so none outlives the locals captured by reference.
        host.spawn_blocking = [&](std::function<void()> task) -> Status {
            blocking.emplace_back(std::move(task));
            return ok();
        };
        // The resource directory is always the packed resources folder, never an error.
        host.resource_dir = [resources] { return Result<fs::path>(resources); };
        host.health_limit = 60s;
        host.health_poll_interval = 50ms;
        // Short poll intervals keep the start-up and the stop quick.
        host.timing.child_poll_interval = 20ms;

        auto answer = start_services(host, slot);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        // Health counts as reached once any health-update event carries all_healthy equal to true.
        // Earlier partial updates are simply passed over.
        bool healthy = test::wait_until(
            [&] {
                std::lock_guard lock(mutex);
                for (const auto& [event, payload] : events) {
                    if (event == "brivanta://health-update" && payload["all_healthy"] == true)
                        return true;
                }
                return false;
            },
            60s);
        EXPECT_TRUE(healthy);
        // The web URL is derived from the data directory's saved settings and then fetched at its
        // root.
        auto url = get_web_url(home.path());
        ASSERT_TRUE(url.has_value());
        auto client = HttpClient::create();
        ASSERT_TRUE(client.has_value());
        auto page = client->get(*url + "/");
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_EQ(page->status, 200);

        {
            // Stopping, resetting and advancing generation all happen under the guard, before any
            // blocking thread is joined.
            auto guard = slot->manager.lock();
            ASSERT_TRUE(guard.has_value());
            (**guard)->stop_all();
            (**guard).reset();
            slot->generation.fetch_add(1);
        }
        for (auto& t : blocking)
            t.join();
        EXPECT_TRUE(test::wait_until(
            [&] { return test::live_processes_mentioning(home.path().string()).empty(); }));
        EXPECT_TRUE(test::zombie_children().empty());
    }

} // namespace
} // namespace brx
