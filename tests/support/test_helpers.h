// Small helpers for tests: waiting for a condition without fixed sleeps, and setting environment
// variables for the duration of one test.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace brx::test {

// Polls the predicate every few milliseconds until it holds (true) or the time-out passes (false).
// The time-out is a safety net against hanging, never the thing a test measures.
bool wait_until(const std::function<bool()>& predicate,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sets (or, with nullopt, removes) an environment variable and restores the earlier state at
// destruction. Tests that use it must not run threads reading the environment meanwhile.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// Removes an environment variable for the rest of the process.
void free_env(const std::string& name);

} // namespace brx::test
