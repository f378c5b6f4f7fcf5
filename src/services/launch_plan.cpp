/*
 * Decides each launch detail from what exists on disk and from the shell's environment. Existence
 * is tested with stat, so links are followed. build_launch_plan resolves node and Python first; a
 * missing interpreter ends it before any command is built. Each of the three commands starts from
 * the same base of make_service_command, then gets its own arguments and variables.
 */
#include "services/launch_plan.h"

#include "core/fs.h"
#include "core/text.h"
#include "platform/platform.h"

#include <cstdlib>
#include <sys/stat.h>

namespace brx {

namespace {

    // The analysis service's key: one line of text.
    constexpr std::uint64_t kApiKeyFileMaxBytes = 64 * 1024;

    // An unset variable and one that is not valid UTF-8 are both treated as absent.
    std::optional<std::string> utf8_env(const char* name)
    {
        const char* value = std::getenv(name);
        if (!value || !is_valid_utf8(value))
            return std::nullopt;
        return std::string(value);
    }

    std::string text_of(const fs::path& path)
    {
        return path_text(path);
    }

} // namespace

SearchPathEnvironment SearchPathEnvironment::current()
{
    SearchPathEnvironment env;
    env.nvm_dir = utf8_env("NVM_DIR");
    env.home_dir = platform::home_dir();
    env.path = utf8_env("PATH");
    return env;
}

// Any stat failure, such as a missing file, a dangling link or an unreadable parent, counts as
// absent.
bool path_exists_following(const fs::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0;
}

// Bundled tools come first and the inherited PATH comes last. Example: runtime /r holding node and
// venv/bin, with no NVM_DIR, home or PATH, gives
// "/r:/r/venv/bin:/opt/homebrew/bin:/usr/local/bin".
std::string compose_search_path(
    const fs::path& runtime_dir, const fs::path& workspace_root, const SearchPathEnvironment& env)
{
    std::vector<std::string> entries;
    if (path_exists_following(runtime_dir / "node"))
        entries.push_back(text_of(runtime_dir));
    for (const fs::path& dir : { runtime_dir / "venv" / "bin", runtime_dir / "python-home" / "bin",
             workspace_root / ".venv" / "bin" }) {
        if (path_exists_following(dir))
            entries.push_back(text_of(dir));
    }
    // These two are added whether or not they exist.
    entries.emplace_back("/opt/homebrew/bin");
    entries.emplace_back("/usr/local/bin");

    std::optional<std::string> nvm;
    // A set NVM_DIR wins even when empty, and an empty one drops the nvm entry instead of falling
    // back to home/.nvm.
    if (env.nvm_dir)
        nvm = env.nvm_dir;
    else if (env.home_dir)
        nvm = text_of(*env.home_dir / ".nvm");
    if (nvm && !nvm->empty()) {
        fs::path current_bin = fs::path(*nvm) / "current" / "bin";
        if (path_exists_following(current_bin))
            entries.push_back(text_of(current_bin));
    }
    if (env.path)
        entries.push_back(*env.path);

    std::string joined;
    // Entries are joined with ':' as they are; a PATH that already holds colons is appended whole.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i)
            joined += ':';
        joined += entries[i];
    }
    return joined;
}

std::vector<fs::path> python_candidates(const fs::path& runtime_dir, const fs::path& workspace_root)
{
    std::vector<fs::path> out;
    // The runtime venv comes before the workspace .venv, and within each the names python,
    // python3, python3.12; python-home is not searched.
    for (const fs::path& bin : { runtime_dir / "venv" / "bin", workspace_root / ".venv" / "bin" }) {
        for (const char* name : { "python", "python3", "python3.12" })
            out.push_back(bin / name);
    }
    return out;
}

Result<fs::path> find_python_interpreter(
    const fs::path& runtime_dir, const fs::path& workspace_root)
{
    auto candidates = python_candidates(runtime_dir, workspace_root);
    // The first candidate that exists wins; whether it can be executed is not checked.
    for (const auto& candidate : candidates) {
        if (path_exists_following(candidate))
            return candidate;
    }
    // The error lists all six candidates in search order.
    std::string searched;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i)
            searched += ", ";
        searched += text_of(candidates[i]);
    }
    return fail(
        "No Python binary found. The runtime payload may be damaged \u2014 try reinstalling "
        "the application. Searched: "
        + searched);
}

fs::path node_program(const fs::path& runtime_dir)
{
    fs::path bundled = runtime_dir / "node";
    if (path_exists_following(bundled))
        return bundled;
    // A bare name has no parent path, so make_service_command marks it for lookup in the child's
    // PATH.
    return fs::path("node");
}

fs::path next_script(const fs::path& workspace_root)
{
    fs::path in_app
        = workspace_root / "apps" / "web" / "node_modules" / "next" / "dist" / "bin" / "next";
    if (path_exists_following(in_app))
        return in_app;
    fs::path hoisted = workspace_root / "node_modules" / "next" / "dist" / "bin" / "next";
    if (path_exists_following(hoisted))
        return hoisted;
    // When neither exists, the in-app path is returned rather than an error.
    return in_app;
}

std::string source_root_from_workspace(const fs::path& workspace_root)
{
    return text_of(workspace_root);
}

std::vector<std::string> ServiceCommand::argv() const
{
    std::vector<std::string> out;
    out.push_back(program.string());
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

void set_env_default(ServiceCommand& command, const Environment& shell_env, const std::string& name,
    const std::string& value)
{
    if (shell_env.contains(name))
        return;
    command.env.set(name, value);
}

ServiceCommand make_service_command(const LaunchInputs& inputs, fs::path program)
{
    ServiceCommand command;
    // Read before the move, so it reflects the program as passed in.
    command.search_path = !program.has_parent_path();
    command.program = std::move(program);
    command.working_dir = inputs.workspace_root;
    command.env = inputs.shell_env;
    // The composed search path replaces the shell's PATH, and the consent flag is always set, to
    // "1" or "0".
    command.env.set("PATH", inputs.path_env);
    command.env.set(
        "VEXMOLD_ISSUE_REPORTING_OPT_IN", inputs.config.issue_reporting_opt_in ? "1" : "0");
    return command;
}

Result<LaunchPlan> build_launch_plan(const LaunchInputs& inputs)
{
    const AppConfig& config = inputs.config;
    const fs::path& runtime = inputs.runtime_dir;
    const fs::path& workspace = inputs.workspace_root;

    LaunchPlan plan;
    plan.node = node_program(runtime);
    // The only step that can fail the plan; on failure it returns before any command exists.
    TRY_ASSIGN(plan.python, find_python_interpreter(runtime, workspace));

    std::string home = text_of(config.vexmold_home);
    std::string analysis_port = std::to_string(config.analysis_port);
    std::string control_plane_port = std::to_string(config.control_plane_port);
    std::string web_port = std::to_string(config.web_port);
    std::string analysis_base_url = "http://" + config.analysis_host + ":" + analysis_port;
    std::string control_plane_base_url
        = "http://" + config.control_plane_host + ":" + control_plane_port;
    std::string source_root = source_root_from_workspace(workspace);
    std::string fixtures_root = source_root + "/jams";
    bool has_runtime_venv = path_exists_following(runtime / "venv");

    // Analysis.
    ServiceCommand& analysis = plan.analysis;
    analysis = make_service_command(inputs, plan.python);
    // The interpreter is the full path of a found file, never a bare name.
    analysis.search_path = false;
    analysis.args = { "-m", "vex_mold_analysis.api.local_server" };
    // A relative entry, resolved against the working directory, which is the workspace root.
    analysis.env.set("PYTHONPATH", "apps/analysis-service/src");
    analysis.env.set("VEXMOLD_HOME", home);
    analysis.env.set("VEXMOLD_SOURCE_ROOT", source_root);
    analysis.env.set("VEXMOLD_FIXTURES_ROOT", fixtures_root);
    analysis.env.set("VEXMOLD_ANALYSIS_HOST", config.analysis_host);
    analysis.env.set("VEXMOLD_ANALYSIS_PORT", analysis_port);
    // When the file reads, its trimmed text replaces any key the shell exported; otherwise the
    // shell's value, if any, passes through.
    if (auto key = read_text_file(config.vexmold_home / "api.key", kApiKeyFileMaxBytes))
        analysis.env.set("VEXMOLD_API_KEY", std::string(trim_whitespace(*key)));

    fs::path hf = runtime / "model-cache" / "hf";
    fs::path xdg = runtime / "model-cache" / "xdg";
    fs::path torch = runtime / "model-cache" / "torch";
    plan.cache_dirs = { hf, xdg, torch };
    const Environment& shell = inputs.shell_env;
    set_env_default(analysis, shell, "VEXMOLD_TAGGING_BACKEND", "pytorch_ast");
    set_env_default(analysis, shell, "VEXMOLD_SSM_AST_BACKEND", "pytorch_ast");
    set_env_default(analysis, shell, "VEXMOLD_TEMPO_BEAT_BACKEND", "beat_this_pytorch");
    set_env_default(analysis, shell, "VEXMOLD_ENABLE_TAGGING_ML", "1");
    // A cache variable the user exported wins here, yet cache_dirs still lists the runtime
    // folders.
    set_env_default(analysis, shell, "HF_HOME", text_of(hf));
    set_env_default(analysis, shell, "XDG_CACHE_HOME", text_of(xdg));
    set_env_default(analysis, shell, "TORCH_HOME", text_of(torch));
    set_env_default(analysis, shell, "HF_HUB_DISABLE_TELEMETRY", "1");
    fs::path python_home = runtime / "python-home";
    // PYTHONHOME is offered only when both the runtime venv and python-home exist.
    if (has_runtime_venv && path_exists_following(python_home))
        set_env_default(analysis, shell, "PYTHONHOME", text_of(python_home));

    // Control plane.
    ServiceCommand& control_plane = plan.control_plane;
    control_plane = make_service_command(inputs, plan.node);
    // The script path is relative to the workspace root, the working directory.
    control_plane.args
        = { "--experimental-strip-types", "apps/control-plane/src/cli/local_server.js" };
    control_plane.env.set("VEXMOLD_HOME", home);
    control_plane.env.set("VEXMOLD_SOURCE_ROOT", source_root);
    control_plane.env.set("VEXMOLD_FIXTURES_ROOT", fixtures_root);
    control_plane.env.set("VEXMOLD_CONTROL_PLANE_HOST", config.control_plane_host);
    control_plane.env.set("VEXMOLD_CONTROL_PLANE_PORT", control_plane_port);
    control_plane.env.set("VEXMOLD_ANALYSIS_API_BASE_URL", analysis_base_url);

    // Web.
    ServiceCommand& web = plan.web;
    web = make_service_command(inputs, plan.node);
    // Web alone runs from apps/web, so its `next` script is given as a full path.
    web.working_dir = workspace / "apps" / "web";
    web.args = { text_of(next_script(workspace)), "start", "-p", web_port, "-H", config.web_host };
    web.env.set("VEXMOLD_HOME", home);
    web.env.set("VEXMOLD_SOURCE_ROOT", source_root);
    web.env.set("VEXMOLD_WEB_HOST", config.web_host);
    web.env.set("VEXMOLD_WEB_PORT", web_port);
    web.env.set("VEXMOLD_ANALYSIS_API_BASE_URL", analysis_base_url);
    web.env.set("VEXMOLD_CONTROL_PLANE_API_BASE_URL", control_plane_base_url);
    return plan;
}

} // namespace brx
