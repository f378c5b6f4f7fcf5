// Panics: how a broken invariant ends an operation. `panic(text)` hands a PanicInfo to the
// process-wide hook exactly once, on the panicking thread, and then unwinds with a PanicUnwind.
// PanicUnwind is deliberately not a std::exception, so ordinary `catch (const std::exception&)`
// blocks let it pass; only a boundary (`catch_panic`, used by every task and dedicated thread)
// stops it. A PoisonableMutex guard destroyed during that unwind marks its mutex poisoned.
//
// Anything else that escapes to a boundary (a stray std::exception, for instance) is treated as a
// panic too: it is reported through the hook and contained, so a worker thread never dies of it.
#pragma once

#if !defined(__clang__)
#include <source_location>
#endif

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace brx {

struct PanicInfo {
    std::string message;
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    // The name given with set_current_thread_name, when the panicking thread has one.
    std::optional<std::string> thread_name;
};

// What unwinds the stack after a panic. Holds the message only; the hook has already seen the
// whole PanicInfo by the time this is thrown.
class PanicUnwind {
public:
    explicit PanicUnwind(std::string message)
        : m_message(std::move(message))
    {
    }
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

// Where panic() was called. std::source_location is missing from clang 14 with libstdc++, so the
// same compiler built-ins are used directly.
class SourceLocation {
public:
#if defined(__clang__)
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
        std::uint32_t line = __builtin_LINE(), std::uint32_t column = __builtin_COLUMN())
    {
        return SourceLocation(file, line, column);
    }
#else
    static constexpr SourceLocation current(std::source_location where = std::source_location::current())
    {
        return SourceLocation(where.file_name(), where.line(), where.column());
    }
#endif
    constexpr const char* file_name() const { return m_file; }
    constexpr std::uint32_t line() const { return m_line; }
    constexpr std::uint32_t column() const { return m_column; }

private:
    constexpr SourceLocation(const char* file, std::uint32_t line, std::uint32_t column)
        : m_file(file)
        , m_line(line)
        , m_column(column)
    {
    }
    const char* m_file;
    std::uint32_t m_line;
    std::uint32_t m_column;
};

[[noreturn]] void panic(std::string text, SourceLocation location = SourceLocation::current());

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook; an empty function restores the default hook, which writes
// "thread '<name>' panicked at <file>:<line>:" and the message to standard error.
void set_panic_hook(PanicHook hook);
// The default hook, for hooks that want to print as well as record.
void default_panic_hook(const PanicInfo& info);

// Names the calling thread for panic reports (and, cut to 15 bytes, for the system's tools; the
// main thread keeps the process's name there).
void set_current_thread_name(std::string name);
std::optional<std::string> current_thread_name();

// The outcome of running a function behind a panic boundary.
struct PanicOutcome {
    bool panicked = false;
    std::string message; // the panic's text when panicked
};

namespace detail {
    // Reports an escaped foreign exception through the hook and answers its text.
    std::string report_foreign_exception(std::exception_ptr error);
}

// Runs fn; a panic (or any other exception) that escapes it is caught here.
template <class F> PanicOutcome catch_panic(F&& fn)
{
    try {
        std::forward<F>(fn)();
        return {};
    } catch (const PanicUnwind& unwind) {
        return { true, unwind.message() };
    } catch (...) {
        return { true, detail::report_foreign_exception(std::current_exception()) };
    }
}

// Same boundary for a function with a value: answers the value, or nullopt with the panic text in
// `message_out` (when given).
template <class F, class R = std::invoke_result_t<F>>
requires(!std::is_void_v<R>) std::optional<R> catch_panic_value(
    F&& fn, std::string* message_out = nullptr)
{
    try {
        return std::optional<R>(std::forward<F>(fn)());
    } catch (const PanicUnwind& unwind) {
        if (message_out)
            *message_out = unwind.message();
    } catch (...) {
        std::string text = detail::report_foreign_exception(std::current_exception());
        if (message_out)
            *message_out = std::move(text);
    }
    return std::nullopt;
}

// Installs a std::terminate handler that reports an exception escaping a thread without a
// boundary (through the hook, unless it is a panic that already went through it) and then aborts.
// Idempotent.
void install_terminate_backstop();

} // namespace brx
