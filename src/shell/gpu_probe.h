// Whether this machine draws OpenGL in hardware. WebKit composites the page with OpenGL; on a
// machine without a usable GPU (a virtual machine, a remote session, a headless X server) Mesa
// falls back to a software rasterizer, and compositing through it costs far more CPU than drawing
// the page directly: every change of the page is composited again by the CPU in several threads.
// The shell then turns WebKit's accelerated compositing off.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brx::shell {

// The OpenGL ES renderer string of the default GPU ("llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa
// Intel(R) UHD Graphics 620 (KBL GT2)"), read from a context made without a window; none when no
// context could be made.
std::optional<std::string> probe_gl_renderer();

// True for the renderer strings of software rasterizers.
bool is_software_renderer(std::string_view renderer);

// The probe, run on a thread of its own from the start of the shell so it overlaps the window's
// construction; `wait` gives its answer, or none when it did not come in time (the thread then
// finishes by itself and its answer is dropped) or no thread could be started for it.
class RendererProbe {
public:
    RendererProbe();
    std::optional<std::string> wait(std::chrono::milliseconds limit);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace brx::shell
