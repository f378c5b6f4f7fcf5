// Paths that are not regular files, for tests that check a reader refuses them without waiting
// on them, and the bounded wait that tells a call that returned from one still blocked.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brx::test {

// Paths that name something other than a regular file, each with the way to set free a reader
// that waits on it: a FIFO that nobody writes, the terminal side of a pseudo-terminal that nobody
// types into, and the null device.
struct SpecialFile {
    std::string name;
    std::string path;
    std::function<void()> release;
};

class SpecialFiles {
public:
    explicit SpecialFiles(const std::filesystem::path& dir);
    ~SpecialFiles();
    SpecialFiles(const SpecialFiles&) = delete;
    SpecialFiles& operator=(const SpecialFiles&) = delete;

    const std::vector<SpecialFile>& all() const { return m_files; }

private:
    int m_terminal_master = -1;
    std::vector<SpecialFile> m_files;
};

// Runs `call` on a thread of its own and answers whether it returned by itself. A call still
// blocked after a generous bound (60 s) is set free with `release` and counts as having waited.
bool returns_without_waiting(
    const std::function<void()>& call, const std::function<void()>& release);

} // namespace brx::test
