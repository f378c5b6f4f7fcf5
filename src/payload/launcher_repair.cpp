#include "payload/launcher_repair.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "payload/bootability.h"
#include "payload/tree_writer.h"

#include <optional>
#include <utility>
#include <vector>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace brx::payload {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view kHomePrefix = "home = ";

    // The new text of "pyvenv.cfg", or nothing when no line changes.
    std::optional<std::string> rewritten_pyvenv(std::string_view text, const fs::path& python_home_bin)
    {
        const std::string new_line = std::string(kHomePrefix) + path_text(python_home_bin);
        bool changed = false;
        std::string out;
        out.reserve(text.size() + new_line.size());
        for (const std::string_view line : split_config_lines(text)) {
            if (line.starts_with(kHomePrefix)) {
                changed = changed || line != new_line;
                out += new_line;
            } else {
                out += line;
            }
            out += '\n';
        }
        if (!changed)
            return std::nullopt;
        return out;
    }

    Status rewrite_pyvenv_in_tree(PayloadTree& tree, const TreePath& cfg, std::string_view text,
        const fs::path& python_home_bin)
    {
        auto out = rewritten_pyvenv(text, python_home_bin);
        if (!out)
            return ok();
        if (auto written = tree.write_file_atomic(cfg, *out); !written)
            return fail("Failed to rewrite " + path_text(tree.full_path(cfg)) + ": " + written.error());
        return ok();
    }

} // namespace

Status remove_path_if_present(const fs::path& path)
{
    // The folder that holds the entry is taken as given; the entry itself, and everything inside
    // it, is removed through the tree writer, which never follows a link.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto tree = PayloadTree::open(parent, RootLink::Follow);
    if (!tree) {
        struct stat st { };
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            return ok();
        return fail("Failed to inspect " + path_text(path) + ": " + tree.error());
    }
    if (auto removed = tree->remove_in_the_way({ path.filename().string() }); !removed)
        return fail(removal_error_text(removed.error(), "Failed to inspect", path));
    return ok();
}

Status rewrite_pyvenv_home_if_needed(
    const fs::path& cfg_path, std::string_view text, const fs::path& python_home_bin)
{
    if (!rewritten_pyvenv(text, python_home_bin))
        return ok();
    auto tree = PayloadTree::open(cfg_path.parent_path());
    if (!tree)
        return fail("Failed to rewrite " + path_text(cfg_path) + ": " + tree.error());
    return rewrite_pyvenv_in_tree(*tree, { cfg_path.filename().string() }, text, python_home_bin);
}

Status repair_runtime_python_launchers(const fs::path& runtime_dir)
{
    const fs::path venv = runtime_dir / "venv";
    const fs::path cfg_path = venv / "pyvenv.cfg";
    if (!path_exists(venv) || !path_exists(cfg_path))
        return ok();
    auto text = read_text_file(cfg_path, kPyvenvCfgMaxBytes);
    if (!text)
        return fail("Failed to read " + path_text(cfg_path) + ": " + text.error());
    const PyvenvValues values = read_pyvenv_values(*text);

    const fs::path bin = venv / "bin";
    const fs::path launcher = bin / "python";
    const fs::path python_home_bin = runtime_dir / "python-home" / "bin";

    // Everything below is written inside the payload, through its tree writer: a link that the
    // payload itself holds (at "venv", "venv/bin" or the config) is never written through. The
    // directory handed in is the active payload or the runtime root; the user may have replaced
    // the latter by a link to another disk, so a link there is followed.
    auto opened = PayloadTree::open(runtime_dir, RootLink::Follow);
    if (!opened)
        return fail("Failed to open runtime dir " + path_text(runtime_dir) + ": " + opened.error());
    PayloadTree& tree = *opened;
    const TreePath cfg_in_tree { "venv", "pyvenv.cfg" };
    const TreePath bin_in_tree { "venv", "bin" };

    // The runtime's own interpreter wins: the environment is re-pointed at it even when the
    // launcher still works, because the recorded home is where the runtime was built, not here.
    std::optional<std::string> target;
    if (values.version && path_exists(python_home_bin / ("python" + *values.version))) {
        TRY(rewrite_pyvenv_in_tree(tree, cfg_in_tree, *text, python_home_bin));
        target = "../../python-home/bin/python" + *values.version;
    }
    if (launcher_exists(launcher))
        return ok();

    if (auto created = tree.make_dir(bin_in_tree, InTheWay::Refuse); !created)
        return fail(
            "Failed to create python launcher dir " + path_text(bin) + ": " + created.error());

    if (!target && values.home) {
        const fs::path home(*values.home);
        std::vector<fs::path> candidates;
        if (values.version)
            candidates.push_back(home / ("python" + *values.version));
        candidates.push_back(home / "python3");
        candidates.push_back(home / "python");
        for (const auto& candidate : candidates) {
            if (path_exists(candidate)) {
                target = path_text(candidate);
                break;
            }
        }
    }
    if (!target)
        return ok();

    // The launcher first, then its aliases, each replacing whatever stands at its name.
    std::vector<std::pair<std::string, std::string>> links { { "python", *target }, { "python3", "python" } };
    if (values.version && *values.version != "")
        links.emplace_back("python" + *values.version, "python");
    for (const auto& [name, link_target] : links) {
        const TreePath link { "venv", "bin", name };
        if (auto removed = tree.remove_in_the_way(link); !removed)
            return fail(removal_error_text(removed.error(), "Failed to inspect", bin / name));
        if (auto linked = tree.make_symlink(link, link_target, InTheWay::Refuse); !linked)
            return fail("Failed to recreate bundled python launcher " + path_text(bin / name) + " -> "
                + link_target + ": " + linked.error());
    }
    return ok();
}

} // namespace brx::payload
