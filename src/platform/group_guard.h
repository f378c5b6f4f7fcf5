// The second watch over the services: a small guard process that ends their process groups when
// this process dies without its exit path (SIGKILL, a crash, an abort).
//
// The guard is forked on first use. It sits in a session of its own, so the terminal's signals
// do not reach it, and holds one end of a socket pair whose other end only this process has (it
// is close-on-exec, so no child inherits it). Registrations travel over the socket. When the
// socket reports end of file, this process is gone: the guard sends SIGTERM to every group still
// registered, gives them a second, sends SIGKILL to what is left and exits. A clean exit path
// stops the services first and releases their groups, so the guard then finds nothing to do.
//
// Failure rule: the guard is best effort. When it cannot be started or has died, registration
// tries once to start a new one (with every group still registered) and otherwise gives up
// quietly; the orphan clean-up at the next start remains.
#pragma once

#include <sys/types.h>

namespace brx::platform {

// Ends `group` (a process group led by a child of ours) if this process dies first.
void guard_process_group(pid_t group);
// The group has been ended by us (or its leader reaped): the guard forgets it.
void release_process_group(pid_t group);
// The guard's process id, 0 while none runs (for tests).
pid_t group_guard_pid();

} // namespace brx::platform
