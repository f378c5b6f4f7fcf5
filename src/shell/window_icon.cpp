// The window's default icon, 32 x 32 RGBA (4,096 bytes), compiled in so the window has its icon
// without reading or decoding anything at run time.
#include "shell/app_context.h"

namespace brx::shell {

namespace {

    constexpr unsigned char kWindowIconRgba[] = {
#include "shell/window_icon_rgba.inc"
    };
    static_assert(sizeof kWindowIconRgba == 32 * 32 * 4, "the window icon is 32 x 32 RGBA");

} // namespace

WindowIcon default_window_icon()
{
    return { 32, 32, kWindowIconRgba };
}

} // namespace brx::shell
