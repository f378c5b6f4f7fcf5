/*
 * Creates uniquely named directories with mkdtemp and records each one in a process-wide registry
 * together with the pid that made it. The destructor drops that entry and then removes the tree
 * without following links, while remove_temp_dirs_made_here walks the registry to clean up in a
 * child that ends without running destructors.
 */
#include "support/temp_dir.h"

#include "core/fs.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace brx::test {

namespace {

    std::filesystem::path temporary_folder()
    {
        const char* base = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp.
        return base && *base ? base : "/tmp";
    }

    struct Made {
        std::filesystem::path path;
        pid_t by = 0;
    };

    // The directories that live TempDirs hold, each with the process that made it.
    struct Registry {
        std::mutex mutex;
        std::vector<Made> made;
    };

    Registry& registry()
    {
        // The registry is allocated once and never destroyed, so a TempDir destroyed late during
        // process exit still finds its mutex and list alive.
        static Registry* const instance = new Registry();
        return *instance;
    }

} // namespace

TempDir::TempDir(std::string_view prefix)
    : TempDir(prefix, temporary_folder())
{
}

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base)
{
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = buffer.data();
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    all.made.push_back({ m_path, ::getpid() });
}

TempDir::~TempDir()
{
    {
        Registry& all = registry();
        const std::lock_guard lock(all.mutex);
        const pid_t self = ::getpid();
        // Matching the pid as well as the path means a child only drops entries it made itself,
        // leaving its copy of the parent's entries alone.
        std::erase_if(
            all.made, [&](const Made& each) { return each.path == m_path && each.by == self; });
    }
    (void)remove_all_no_follow(m_path);
}

void remove_temp_dirs_made_here()
{
    Registry& all = registry();
    // A thread of the parent may have held the lock when this child was forked: then it stays
    // held, and the directories are left rather than the child hanging.
    std::unique_lock lock(all.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // Entries copied from the parent at fork carry the parent's pid and are skipped, so a child
    // never removes directories its parent still uses.
    const pid_t self = ::getpid();
    for (const Made& each : all.made) {
        if (each.by == self)
            (void)remove_all_no_follow(each.path);
    }
}

std::filesystem::path TempDir::write(
    const std::filesystem::path& relative, std::string_view bytes) const
{
    std::filesystem::path target = m_path / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + target.string());
    return target;
}

} // namespace brx::test
