// A unique directory under the system's temporary folder, removed with everything in it when the
// object goes away (symbolic links inside are removed, never followed).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brx::test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "brx-test");
    // Below `base` instead of the temporary folder.
    TempDir(std::string_view prefix, const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const
    {
        return m_path / relative;
    }
    // Writes a file below the directory (creating parents) and answers its path.
    std::filesystem::path write(
        const std::filesystem::path& relative, std::string_view bytes) const;

private:
    std::filesystem::path m_path;
};

// Removes the directories that this process made and has not yet removed: a child that ends with
// _Exit (see ChildChecks) runs no destructor, and would leave its own behind. A child made by
// fork() shares its parent's list but not its directories, which stay.
void remove_temp_dirs_made_here();

} // namespace brx::test
