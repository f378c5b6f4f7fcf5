#include "core/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <typeinfo>
#include <unistd.h>

namespace brx {

namespace {

    std::mutex& hook_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    // Shared so a hook being replaced while another thread runs it stays alive until it returns.
    std::shared_ptr<const PanicHook>& hook_slot()
    {
        static std::shared_ptr<const PanicHook> slot;
        return slot;
    }

    thread_local std::optional<std::string> t_thread_name;
    // A panic raised while the hook runs on this thread would recurse; it aborts instead.
    thread_local bool t_in_hook = false;

    void run_hook(const PanicInfo& info)
    {
        if (t_in_hook) {
            std::fprintf(
                stderr, "thread panicked while processing panic: %s\n", info.message.c_str());
            std::abort();
        }
        std::shared_ptr<const PanicHook> hook;
        {
            std::lock_guard lock(hook_mutex());
            hook = hook_slot();
        }
        t_in_hook = true;
        try {
            if (hook && *hook)
                (*hook)(info);
            else
                default_panic_hook(info);
        } catch (...) {
            // A hook must not turn one failure into two; what it threw is dropped.
        }
        t_in_hook = false;
    }

    std::string exception_text(std::exception_ptr error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const PanicUnwind& unwind) {
            return unwind.message();
        } catch (const std::exception& e) {
            return std::string("uncaught exception: ") + e.what();
        } catch (...) {
            return "uncaught exception of unknown type";
        }
    }

    bool is_panic(std::exception_ptr error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const PanicUnwind&) {
            return true;
        } catch (...) {
            return false;
        }
    }

    void terminate_backstop()
    {
        if (std::exception_ptr error = std::current_exception()) {
            // A panic has been through the hook already; anything else has not.
            if (!is_panic(error)) {
                PanicInfo info;
                info.message = exception_text(error);
                info.file = "<unknown>";
                info.thread_name = t_thread_name;
                run_hook(info);
            }
        } else {
            std::fputs("terminate called without an active exception\n", stderr);
        }
        std::abort();
    }

} // namespace

void default_panic_hook(const PanicInfo& info)
{
    std::string text = "thread '" + info.thread_name.value_or("<unnamed>") + "' panicked at "
        + info.file + ":" + std::to_string(info.line) + ":\n" + info.message + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void panic(std::string text, SourceLocation location)
{
    PanicInfo info;
    info.message = text;
    info.file = location.file_name();
    info.line = location.line();
    info.column = location.column();
    info.thread_name = t_thread_name;
    run_hook(info);
    throw PanicUnwind(std::move(text));
}

void set_panic_hook(PanicHook hook)
{
    auto next = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(next);
}

void set_current_thread_name(std::string name)
{
    // The kernel keeps at most 15 bytes plus the terminator. The main thread's kernel name is the
    // process's own, by which ps and pgrep find the program: it stays.
    if (::gettid() != ::getpid()) {
        std::string short_name = name.substr(0, 15);
        pthread_setname_np(pthread_self(), short_name.c_str());
    }
    t_thread_name = std::move(name);
}

std::optional<std::string> current_thread_name()
{
    return t_thread_name;
}

namespace detail {
    std::string report_foreign_exception(std::exception_ptr error)
    {
        std::string text = exception_text(error);
        if (!is_panic(error)) {
            PanicInfo info;
            info.message = text;
            info.file = "<unknown>";
            info.thread_name = t_thread_name;
            run_hook(info);
        }
        return text;
    }
} // namespace detail

void install_terminate_backstop()
{
    static std::once_flag once;
    std::call_once(once, [] { std::set_terminate(terminate_backstop); });
}

} // namespace brx
