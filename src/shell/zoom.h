// Zoom steps of the View menu: a factor of 1.15 per step between 0.5 and 3.0; "Actual Size" is 1.0.
// The window starts at 1 / 1.15 / 1.15, which suits the page's design at the default window size.
#pragma once

#include "core/poisonable_mutex.h"

#include <algorithm>
#include <string_view>

namespace brx::shell {

inline constexpr double kStartZoom = 0.7561436672967865;
inline constexpr double kZoomStep = 1.15;
inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 3.0;

enum class ZoomAction { In, Out, Reset };

inline double next_zoom(double current, ZoomAction action)
{
    switch (action) {
    case ZoomAction::In:
        return std::min(current * kZoomStep, kMaxZoom);
    case ZoomAction::Out:
        return std::max(current / kZoomStep, kMinZoom);
    case ZoomAction::Reset:
        return 1.0;
    }
    return current;
}

// The shared zoom factor of the web view; changed only by the View menu, never saved.
struct ZoomState {
    PoisonableMutex<double> factor { kStartZoom };
};

} // namespace brx::shell
