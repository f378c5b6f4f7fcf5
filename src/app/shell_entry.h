// The shell's process entry: shared state, set-up, menu actions and the exit path around the
// desktop Application.
#pragma once

namespace brx::app {

// Runs the shell; answers only when the event loop has ended (the process exit code).
int run();

} // namespace brx::app
