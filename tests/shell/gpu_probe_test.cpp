#include "shell/gpu_probe.h"
#include "support/test_helpers.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace brx::shell {
namespace {

    TEST(GpuProbe, SoftwareRenderersAreToldFromHardwareOnes)
    {
        const struct {
            const char* renderer;
            bool software;
        } cases[] = {
            { "llvmpipe (LLVM 15.0.6, 256 bits)", true },
            { "softpipe", true },
            { "Software Rasterizer", true },
            { "Mesa DRI swrast", true },
            { "Google SwiftShader", true },
            { "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false },
            { "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false },
            { "NVIDIA GeForce RTX 3060/PCIe/SSE2", false },
            { "virgl (Intel(R) UHD Graphics)", false },
            { "", false },
        };
        for (const auto& c : cases)
            EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
    }

    // Without a GPU device Mesa can only rasterize in software, and the probe must say so: this is
    // the machine where compositing through OpenGL costs the most.
    TEST(GpuProbe, AMachineWithoutAGpuDeviceIsFoundToRenderInSoftware)
    {
        if (std::filesystem::exists("/dev/dri"))
            GTEST_SKIP() << "this machine has a GPU device";
        RendererProbe probe;
        const auto renderer = probe.wait(std::chrono::seconds(60));
        ASSERT_TRUE(renderer.has_value());
        EXPECT_TRUE(is_software_renderer(*renderer)) << *renderer;
    }

    [[noreturn]] void probe_without_room_for_threads()
    {
        test::ChildChecks checks;
        test::NoRoomForNewThreads limit;
        checks.check(limit.active(), "the address space is capped");
        RendererProbe probe;
        checks.check(!probe.wait(std::chrono::hours(1)).has_value(), "no renderer is answered");
        checks.end();
    }

    // The probe starts with the window, on the GTK thread: when no thread can be started for it
    // (the system's limits reached, in a child process of its own whose address space is capped),
    // it answers none at once instead of taking the shell down.
    TEST(GpuProbeDeathTest, AProbeWithoutAThreadAnswersNoneAtOnce)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(probe_without_room_for_threads(), ::testing::ExitedWithCode(0), "");
    }

} // namespace
} // namespace brx::shell
