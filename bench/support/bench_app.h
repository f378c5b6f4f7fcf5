// The application handle of the benchmarks that call commands through the dispatcher: the state
// registry and nothing else of the window. The opener succeeds without opening anything.
#pragma once

#include "commands/app_handle.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brx::bench {

class BenchApp final : public commands::AppHandle {
public:
    commands::StateRegistry& states() override { return m_states; }
    void emit(std::string_view, const Json&) override { }
    Status open_url(std::string_view) override { return ok(); }
    Status open_path(const std::filesystem::path&) override { return ok(); }
    Status reveal_path(const std::filesystem::path&) override { return ok(); }
    Result<std::filesystem::path> resource_dir() override { return fail(std::string("none")); }
    Result<std::filesystem::path> home_dir() override { return fail(std::string("none")); }
    Result<std::filesystem::path> download_dir() override { return fail(std::string("none")); }
    [[noreturn]] void restart() override { std::abort(); }

private:
    commands::StateRegistry m_states;
};

} // namespace brx::bench
