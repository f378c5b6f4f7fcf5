/*
 * Finds out whether OpenGL ES draws in hardware, without a window or display server.
 * probe_gl_renderer opens a surfaceless Mesa EGL display, makes an ES 2 context with no config and
 * no surface, reads GL_RENDERER and tears everything down again. is_software_renderer matches that
 * text against names of software rasterizers. RendererProbe runs the probe on a detached thread
 * that writes into a State shared through a shared_ptr, and wait blocks on State's condition
 * variable up to a limit. The thread holds its own reference to State, so State outlives the
 * RendererProbe for as long as the thread runs.
 */
#include "shell/gpu_probe.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace brx::shell {

namespace {

    // Matches whole space-separated names only, so "EGL_KHR_foo" is not found in
    // "EGL_KHR_foo_bar". A null list, from a failed query, counts as not having the extension.
    // Example: for list "A B" and name "B", "A" fails, "A " is dropped, and the rest "B" matches.
    bool has_extension(const char* list, std::string_view name)
    {
        if (!list)
            return false;
        std::string_view rest(list);
        while (!rest.empty()) {
            const auto end = rest.find(' ');
            if (rest.substr(0, end) == name)
                return true;
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
        return false;
    }

} // namespace

std::optional<std::string> probe_gl_renderer()
{
    // The surfaceless platform needs no display server: it opens the GPU's render node when there
    // is one and falls back to Mesa's software rasterizer when there is none.
    const char* client_extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    // Client extensions are queried with EGL_NO_DISPLAY, before any display exists; without the
    // surfaceless platform there is nothing to open.
    if (!has_extension(client_extensions, "EGL_MESA_platform_surfaceless"))
        return std::nullopt;
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_platform_display)
        return std::nullopt;
    EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY)
        return std::nullopt;
    EGLint major = 0;
    EGLint minor = 0;
    // The version numbers are not used; eglInitialize only has to succeed.
    if (!eglInitialize(display, &major, &minor))
        return std::nullopt;
    std::optional<std::string> renderer;
    const char* display_extensions = eglQueryString(display, EGL_EXTENSIONS);
    // Both extensions are needed: no_config lets the context be made without choosing an
    // EGLConfig, and surfaceless_context lets it be made current with no surface at all.
    if (has_extension(display_extensions, "EGL_KHR_surfaceless_context")
        && has_extension(display_extensions, "EGL_KHR_no_config_context") && eglBindAPI(EGL_OPENGL_ES_API)) {
        const std::array<EGLint, 3> attributes { EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE };
        EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes.data());
        if (context != EGL_NO_CONTEXT) {
            if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
                    renderer = std::string(text);
                // The context is released from this thread before it is destroyed.
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    // Frees the per-thread EGL state of the calling thread, which for RendererProbe is the probe's
    // own short-lived thread.
    eglReleaseThread();
    return renderer;
}

// Compares in lower case, so "llvmpipe (LLVM 15.0.6, 256 bits)" matches "llvmpipe" whatever its
// capitals.
bool is_software_renderer(std::string_view renderer)
{
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view name : { "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader" }) {
        if (lower.find(name) != std::string::npos)
            return true;
    }
    return false;
}

struct RendererProbe::State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> renderer;
};

RendererProbe::RendererProbe()
    : m_state(std::make_shared<State>())
{
    try {
        // The lambda captures its own copy of the shared_ptr, so the thread's writes never reach
        // freed memory, even when wait timed out and the RendererProbe is gone.
        std::thread([state = m_state] {
            auto renderer = probe_gl_renderer();
            std::lock_guard lock(state->mutex);
            state->renderer = std::move(renderer);
            state->finished = true;
            state->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the probe (the system's limit on threads reached): the answer is none at
        // once, and the window keeps WebKit's own choice of compositing.
        std::lock_guard lock(m_state->mutex);
        m_state->finished = true;
    }
}

std::optional<std::string> RendererProbe::wait(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_state->mutex);
    // wait_for returns false only when the limit passed with finished still false. A finished
    // probe that found no renderer also gives none, and a later call after the probe finished
    // returns at once with the same answer.
    if (!m_state->done.wait_for(lock, limit, [&] { return m_state->finished; }))
        return std::nullopt;
    return m_state->renderer;
}

} // namespace brx::shell
