#include "support/temp_dir.h"

#include "core/fs.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace brx::test {

namespace {

    std::filesystem::path temporary_folder()
    {
        const char* base = std::getenv("TMPDIR");
        return base && *base ? base : "/tmp";
    }

} // namespace

TempDir::TempDir(std::string_view prefix)
    : TempDir(prefix, temporary_folder())
{
}

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base)
{
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = buffer.data();
}

TempDir::~TempDir()
{
    (void)remove_all_no_follow(m_path);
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
