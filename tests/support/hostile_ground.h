// A node directory that other local users may write, as a test run as root
// plays it: the users by number, a child process that becomes one of them,
// a record of a tree to show that nothing in it changed, and a system call
// refused as a container's seccomp profile refuses one it does not know.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace lorvane::testing {

/// Users and a group a test as root plays; numbers need no entry in the
/// user database. NOBODY also runs the door where the test is about another
/// user's say-so.
inline constexpr uid_t NOBODY = 65534;
inline constexpr uid_t BOARD_USER = 65533;  // the board, owner of the node directory
inline constexpr uid_t OTHER_USER = 65532;  // another local user who may write there
inline constexpr gid_t SHARED_GROUP = 65531;  // the node directory's group, shared by board and other

/// Runs `body` in a forked child and returns its report: "" when all went
/// well, "SKIP: why" when the machine does not allow it, anything else a
/// fault. A DoorFailure or other exception that escapes `body` is a fault,
/// and so is a child that dies.
std::string inChild(const std::function<std::string()>& body);

/// In a child: becomes `uid` with group `gid` and the groups `more` (root
/// only). "" once done, else why not.
std::string becomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& more = {});

/// Every entry below `root` (itself included): its path, kind, owner, group,
/// mode, inode and link count, and a link's target or a file's bytes; one
/// line each, sorted. Equal before and after: nothing there was written,
/// created, changed or removed.
std::string treeRecord(const std::string& root);

/// From now on this process and its children get `err` for the system call
/// `number` (a seccomp filter; no_new_privs is set for it). "" once in
/// place, else why not.
std::string refuseSystemCall(long number, int err);

}  // namespace lorvane::testing
