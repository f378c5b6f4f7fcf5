// A directory listing over a descriptor we own (opened with openat, so the walks of the storage
// section and the clean-up never resolve a path twice and never follow a link they did not mean
// to). Shared by the storage walk and the clean-up actions.
#pragma once

#include <cerrno>
#include <dirent.h>
#include <unistd.h>

namespace brx::diagnostics {

class DirStream {
public:
    // Takes the descriptor over (a negative one gives an empty stream).
    explicit DirStream(int fd)
    {
        if (fd >= 0) {
            m_dir = ::fdopendir(fd);
            if (!m_dir)
                ::close(fd);
        }
    }
    ~DirStream()
    {
        if (m_dir)
            ::closedir(m_dir);
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;

    explicit operator bool() const { return m_dir != nullptr; }
    int fd() const { return ::dirfd(m_dir); }
    // Where the listing stands, and a return there (also in another listing of the same, unchanged
    // directory).
    long tell() const { return ::telldir(m_dir); }
    void seek(long position) { ::seekdir(m_dir, position); }

    // The next entry other than "." and ".."; null at the end, and also on a listing error, which
    // leaves errno non-zero.
    dirent* next()
    {
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(m_dir);
            if (!entry)
                return nullptr;
            const char* name = entry->d_name;
            if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
                return entry;
        }
    }

private:
    DIR* m_dir = nullptr;
};

} // namespace brx::diagnostics
