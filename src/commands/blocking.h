// Runs a piece of command work on the task runtime's blocking pool and waits for its answer, so a
// command task never ties up a quick worker with files, processes or HTTP.
//
// Failure rule: a panic inside the work, a runtime that is shutting down, or a task dropped before
// it ran all answer `failure_prefix` followed by why ("Metrics task failed: " + ...).
#pragma once

#include "core/panic.h"
#include "core/result.h"
#include "core/task_runtime.h"

#include <functional>
#include <future>
#include <memory>
#include <string>

namespace brx::commands {

template <class T>
Result<T> run_blocking(std::string failure_prefix, std::function<Result<T>()> work)
{
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    const bool accepted
        = TaskRuntime::global().spawn_blocking([promise, work = std::move(work), failure_prefix] {
              std::string panic_text;
              auto outcome = catch_panic_value([&] { return work(); }, &panic_text);
              promise->set_value(
                  outcome ? std::move(*outcome) : Result<T>(fail(failure_prefix + panic_text)));
          });
    if (!accepted)
        return fail(failure_prefix + "the task runtime is shutting down");
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail(failure_prefix + "the task was dropped");
    }
}

} // namespace brx::commands
