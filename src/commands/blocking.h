// Runs a piece of command work that waits on files, processes or HTTP, in place, behind a panic
// boundary of its own. Commands that may block are started on the task runtime's blocking pool
// (see CommandKind), so the work already runs where waiting is allowed and answers from there:
// handing it to yet another thread and waiting for it would only hold two threads instead of one.
//
// Failure rule: a panic inside the work answers `failure_prefix` followed by the panic's text
// ("Metrics task failed: " + ...). Called on a quick worker it panics: a command that does
// blocking work must be registered as a blocking one, since a quick worker never waits.
#pragma once

#include "core/panic.h"
#include "core/result.h"
#include "core/task_runtime.h"

#include <functional>
#include <string>

namespace brx::commands {

template <class T>
Result<T> run_blocking(std::string failure_prefix, std::function<Result<T>()> work)
{
    if (TaskRuntime::current_pool() == TaskRuntime::Pool::Quick)
        panic("blocking work on a quick worker (" + failure_prefix + "...)");
    std::string panic_text;
    auto outcome = catch_panic_value([&] { return work(); }, &panic_text);
    if (!outcome)
        return fail(failure_prefix + panic_text);
    return std::move(*outcome);
}

} // namespace brx::commands
