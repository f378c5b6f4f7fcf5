// A depth-first walk of a directory tree without recursion and with a bounded number of open
// directories, however deep the tree: the storage measurement and the clean-up share it, so a tree
// of a hundred thousand levels neither runs the stack out nor takes every descriptor the shell
// has. Only the deepest few levels keep their listing open; the names and identities of the others
// wait on a stack, and the walk climbs back to them through "..", checking that each is still the
// directory it entered (a tree moved under the walk stops it with an error). Entering is the
// caller's choice and the caller's open (with O_NOFOLLOW), so a link is never followed.
#pragma once

#include "core/result.h"

#include <functional>
#include <string>

namespace brx::diagnostics {

// Where the listing of a directory the walk climbs back to (through "..") goes on.
enum class Relisting {
    // Just after the entry the walk went down into: for walks that leave the tree as it is.
    WhereItStood,
    // From the top again: for walks that remove what they handled, where positions in the old
    // listing may no longer hold.
    FromTheTop,
};

struct TreeWalkHooks {
    // Called with each entry of a directory other than "." and ".." (`type` is the listing's
    // d_type). Answers a descriptor of the entry opened as a directory to enter it, or -1 to go on
    // with the next entry; the walk takes the descriptor over. A failure ends the walk.
    std::function<Result<int>(int dir_fd, const char* name, unsigned char type)> entry;
    // Called once a directory entered through `entry` has been listed to its end, with its parent
    // and its name there (the clean-up removes it here). A failure ends the walk. May be empty.
    std::function<Status(int parent_fd, const std::string& name)> leave;
    Relisting relisting = Relisting::WhereItStood;
};

// Walks the tree below `root_fd` (taken over). Answers the first failure of a hook, of a listing
// or of the climb back.
Status walk_tree(int root_fd, const TreeWalkHooks& hooks);

} // namespace brx::diagnostics
