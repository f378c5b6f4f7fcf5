// Makes one file impossible to remove, even for root: the immutable attribute where the file system
// has it, else (for an ordinary user) a folder without write permission. Restored at destruction.
#pragma once

#include <filesystem>

namespace brx::test {

class Unremovable {
public:
    explicit Unremovable(const std::filesystem::path& file);
    ~Unremovable();
    Unremovable(const Unremovable&) = delete;
    Unremovable& operator=(const Unremovable&) = delete;
    bool active() const { return m_immutable || m_locked_folder; }

private:
    bool set_immutable(bool on) const;

    std::filesystem::path m_file;
    bool m_immutable = false;
    bool m_locked_folder = false;
};

} // namespace brx::test
