/*
 * Makes one file unremovable for as long as the object lives, trying the immutable flag first and
 * otherwise locking the file's folder, and undoes whichever of the two it set.
 */
#include "support/unremovable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace brx::test {

namespace fs = std::filesystem;

Unremovable::Unremovable(const fs::path& file)
    : m_file(file)
{
    if (set_immutable(true)) {
        m_immutable = true;
    } else if (::geteuid() != 0) {
        fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        m_locked_folder = true;
    }
}

Unremovable::~Unremovable()
{
    if (m_immutable)
        set_immutable(false);
    if (m_locked_folder)
        fs::permissions(m_file.parent_path(), fs::perms::owner_all);
}

bool Unremovable::set_immutable(bool on) const
{
    int fd = ::open(m_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // The flags are read first so that setting them changes only the immutable bit.
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace brx::test
