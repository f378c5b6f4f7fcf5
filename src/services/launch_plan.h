// How the three services are launched: the search path every service receives, the Python
// interpreter of the analysis service, the node program, the environment of each service and the
// command line. Everything here is decided from paths and the shell's environment alone, before
// any process exists, so the rules can be checked without spawning anything.
#pragma once

#include "config/app_config.h"
#include "core/process.h"
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brx {

namespace fs = std::filesystem;

// The inputs of the search path that come from the shell's own environment.
struct SearchPathEnvironment {
    std::optional<std::string> nvm_dir; // "NVM_DIR" when set and valid UTF-8
    std::optional<fs::path> home_dir; // the user's home directory, when known
    std::optional<std::string> path; // "PATH" when set and valid UTF-8

    static SearchPathEnvironment current();
};

std::string compose_search_path(
    const fs::path& runtime_dir, const fs::path& workspace_root, const SearchPathEnvironment& env);

// "exists": a metadata query succeeds, symbolic links followed.
bool path_exists_following(const fs::path& path);

// The six interpreter candidates in the order they are searched.
std::vector<fs::path> python_candidates(
    const fs::path& runtime_dir, const fs::path& workspace_root);
Result<fs::path> find_python_interpreter(
    const fs::path& runtime_dir, const fs::path& workspace_root);

// RUNTIME/node when it exists, else the bare name "node" (resolved through the child's PATH).
fs::path node_program(const fs::path& runtime_dir);
// The `next` entry of the web service.
fs::path next_script(const fs::path& workspace_root);

std::string source_root_from_workspace(const fs::path& workspace_root);

// An unspawned command: program, arguments, working directory and the complete environment.
struct ServiceCommand {
    fs::path program;
    std::vector<std::string> args;
    fs::path working_dir;
    Environment env;
    // Whether the program is a bare name to look up in the child's PATH.
    bool search_path = false;

    std::vector<std::string> argv() const;
};

// Sets the variable only when the shell's own environment lacks it (an empty value counts as
// present), so a value the user exported passes through.
void set_env_default(ServiceCommand& command, const Environment& shell_env, const std::string& name,
    const std::string& value);

// The three commands of one launch, built from the configuration copy and the two directories.
struct LaunchPlan {
    ServiceCommand analysis;
    ServiceCommand control_plane;
    ServiceCommand web;
    fs::path python;
    fs::path node;
    // The model-cache folders the analysis service expects to exist.
    std::vector<fs::path> cache_dirs;
};

struct LaunchInputs {
    const AppConfig& config;
    const fs::path& workspace_root;
    const fs::path& runtime_dir;
    const std::string& path_env;
    // The shell's own environment every command starts from.
    const Environment& shell_env;
};

// Fails only when no Python interpreter exists.
Result<LaunchPlan> build_launch_plan(const LaunchInputs& inputs);

// The base environment of every service command: the shell's environment, PATH, and the consent.
ServiceCommand make_service_command(const LaunchInputs& inputs, fs::path program);

} // namespace brx
