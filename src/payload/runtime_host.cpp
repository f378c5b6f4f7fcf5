/*
 * Builds the running application's host from the platform's resource directory and the caller's
 * event emitter.
 */
#include "payload/runtime_host.h"

#include "platform/platform.h"

namespace brx::payload {

RuntimeHost application_runtime_host(EventEmitter emit)
{
    RuntimeHost host;
    host.resource_dir = [] { return platform::resource_dir(); };
    // An empty emitter is replaced by null_event_emitter() instead of being stored as is.
    host.emit = emit ? std::move(emit) : null_event_emitter();
    return host;
}

} // namespace brx::payload
