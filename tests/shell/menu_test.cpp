/*
 * Tests zoom stepping from the start value and the turning of "CmdOrCtrl" accelerators into GTK
 * accelerator strings.
 */
#include "shell/menu.h"
#include "shell/zoom.h"

#include <gtest/gtest.h>

namespace brx::shell {
namespace {

    TEST(ZoomTest, StepsFromTheStartValue)
    {
        struct Case {
            ZoomAction action;
            int times;
            double expected;
        };
        // kStartZoom is 1/1.15², about 0.7561. One In step gives 0.8696 (1/1.15) and two give 1.0,
        // so In multiplies by 1.15 up to the cap of 3.0. Out divides by 1.15: 0.6575, then 0.5718,
        // then it stops at 0.5. Reset gives 1.0.
        const Case cases[] = {
            { ZoomAction::In, 1, 0.8695652173913044 },
            { ZoomAction::In, 2, 1.0 },
            { ZoomAction::In, 10, 3.0 },
            { ZoomAction::In, 15, 3.0 },
            { ZoomAction::Out, 1, 0.6575162324319883 },
            { ZoomAction::Out, 2, 0.5717532455930333 },
            { ZoomAction::Out, 3, 0.5 },
            { ZoomAction::Out, 9, 0.5 },
            { ZoomAction::Reset, 1, 1.0 },
        };
        for (const auto& c : cases) {
            double zoom = kStartZoom;
            for (int i = 0; i < c.times; ++i)
                zoom = next_zoom(zoom, c.action);
            // Exact equality holds because the expected values are the doubles these repeated
            // steps produce.
            EXPECT_EQ(zoom, c.expected) << static_cast<int>(c.action) << " x" << c.times;
        }
        EXPECT_EQ(kStartZoom, 1.0 / 1.15 / 1.15);
    }

    TEST(MenuAcceleratorTest, CmdOrCtrlMapsToControl)
    {
        struct Case {
            const char* in;
            const char* out;
        };
        // Per these cases, letters are lowercased and symbols are named. An empty text, or an
        // unknown modifier such as Hyper, yields "".
        const Case cases[] = {
            { "CmdOrCtrl+=", "<Control>equal" },
            { "CmdOrCtrl+-", "<Control>minus" },
            { "CmdOrCtrl+0", "<Control>0" },
            { "CmdOrCtrl+Shift+Z", "<Control><Shift>z" },
            { "", "" },
            { "Hyper+X", "" },
        };
        for (const auto& c : cases)
            EXPECT_EQ(gtk_accelerator(c.in), c.out) << c.in;
    }

} // namespace
} // namespace brx::shell
