// What makes a file the file it was beyond its bytes, given to the new file
// that is to replace it: its owner and group, its extended attributes (the
// ACL, system.posix_acl_access, among them) and its permission bits.
#pragma once

#include <string>
#include <sys/stat.h>

namespace lorvane {

/// Gives the file open on `fd` (of which fstat said `now`) all that `old`,
/// the stat of the file at `oldPath`, has besides its content: owner and
/// group, every extended attribute it has and none it lacks, then its
/// permission bits. False, with the new file half-changed, as soon as one
/// cannot be given (an owner this user may not give, an attribute it may not
/// read or set); then only a rewrite in place keeps the file as it was.
bool giveIdentity(int fd, const struct stat& now, const std::string& oldPath, const struct stat& old);

}  // namespace lorvane
