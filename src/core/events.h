// Events from native code to the page ("brivanta://startup-step", "brivanta://health-update", ...).
// Native modules take an EventEmitter so they never depend on the window; the desktop host supplies
// one that marshals the event onto the GTK thread, tests supply one that records.
#pragma once

#include "core/json.h"

#include <functional>
#include <string_view>

namespace brx {

using EventEmitter = std::function<void(std::string_view event, const Json& payload)>;

// An emitter that drops everything, for callers that have no window (tools, tests).
inline EventEmitter null_event_emitter()
{
    return [](std::string_view, const Json&) {};
}

} // namespace brx
