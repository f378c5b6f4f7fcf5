#include "shell/gpu_probe.h"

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

} // namespace
} // namespace brx::shell
