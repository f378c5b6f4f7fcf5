#include "diagnostics/tree_walk.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "diagnostics/dir_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brx::diagnostics {

namespace {

    // At most this many directories of one walk are open at a time.
    constexpr std::size_t kMaxOpenLevels = 8;

    // One directory on the way down from the root: its name in its parent, its identity, its
    // listing while it is among the kMaxOpenLevels deepest, and where that listing stood when the
    // walk went down from it.
    struct Level {
        std::string name;
        dev_t dev = 0;
        ino_t ino = 0;
        std::unique_ptr<DirStream> listing;
        long position = 0;
    };

    // Takes `fd` over; fills the level's identity and listing.
    Status enter(Level& level, int fd)
    {
        struct stat st { };
        if (::fstat(fd, &st) != 0) {
            const int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        level.dev = st.st_dev;
        level.ino = st.st_ino;
        level.listing = std::make_unique<DirStream>(fd);
        if (!*level.listing)
            return fail(last_os_error_text());
        return ok();
    }

    // Reopens the parent of the deepest level through "..", which is never a link. It must still
    // be the directory entered on the way down.
    Status reopen_parent(std::vector<Level>& levels, Relisting relisting)
    {
        const Level& child = levels.back();
        Level& parent = levels[levels.size() - 2];
        const dev_t dev = parent.dev;
        const ino_t ino = parent.ino;
        const int fd
            = ::openat(child.listing->fd(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail(last_os_error_text());
        TRY(enter(parent, fd));
        if (parent.dev != dev || parent.ino != ino)
            return fail(
                "A folder was moved elsewhere while it was being walked: " + path_text(child.name));
        if (relisting == Relisting::WhereItStood)
            parent.listing->seek(parent.position);
        return ok();
    }

} // namespace

Status walk_tree(int root_fd, const TreeWalkHooks& hooks)
{
    std::vector<Level> levels(1);
    TRY(enter(levels[0], root_fd));
    for (;;) {
        DirStream& listing = *levels.back().listing;
        dirent* entry = listing.next();
        if (!entry) {
            if (errno != 0)
                return fail(last_os_error_text());
            if (levels.size() == 1)
                return ok();
            if (!levels[levels.size() - 2].listing)
                TRY(reopen_parent(levels, hooks.relisting));
            const std::string name = std::move(levels.back().name);
            levels.pop_back();
            if (hooks.leave)
                TRY(hooks.leave(levels.back().listing->fd(), name));
            continue;
        }
        TRY_ASSIGN(const int fd, hooks.entry(listing.fd(), entry->d_name, entry->d_type));
        if (fd < 0)
            continue;
        levels.back().position = listing.tell();
        Level child;
        child.name = entry->d_name;
        TRY(enter(child, fd));
        levels.push_back(std::move(child));
        if (levels.size() > kMaxOpenLevels)
            levels[levels.size() - 1 - kMaxOpenLevels].listing.reset();
    }
}

} // namespace brx::diagnostics
