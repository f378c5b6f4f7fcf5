// Errors are values. A Result<T> holds either the value or the human-readable error text that
// travels unchanged to the page ("Failed to create downloads directory: No such file ...").
// TRY / TRY_ASSIGN propagate the error of an expression out of the current function.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace brx {

template <class T>
using Result = tl::expected<T, std::string>;
using Status = Result<void>;

// Builds the error side of any Result: `return fail("Failed to ...: " + cause);`
inline tl::unexpected<std::string> fail(std::string message)
{
    return tl::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

} // namespace brx

#define BRX_CONCAT_INNER(a, b) a##b
#define BRX_CONCAT(a, b) BRX_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Result; on error returns that error from the enclosing function.
#define TRY(expr)                                                                         \
    do {                                                                                  \
        auto&& brx_try_result_ = (expr);                                                  \
        if (!brx_try_result_)                                                             \
            return ::brx::fail(std::move(brx_try_result_).error());                       \
    } while (0)

// TRY_ASSIGN(decl, expr): `TRY_ASSIGN(auto text, read_file(p));` declares and assigns the value,
// or returns the error from the enclosing function.
#define TRY_ASSIGN(decl, expr) BRX_TRY_ASSIGN_IMPL(BRX_CONCAT(brx_try_tmp_, __LINE__), decl, expr)
#define BRX_TRY_ASSIGN_IMPL(tmp, decl, expr)                                              \
    auto tmp = (expr);                                                                    \
    if (!tmp)                                                                             \
        return ::brx::fail(std::move(tmp).error());                                       \
    decl = std::move(*tmp)
