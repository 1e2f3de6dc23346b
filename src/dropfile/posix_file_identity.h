// What makes a file the file it was beyond its bytes, given to the new file
// that is to replace it: its owner and group, its extended attributes (the
// ACL, system.posix_acl_access, among them) and its permission bits.
#pragma once

#include <sys/stat.h>

namespace lorvane {

/// Gives the file open on `fd` (of which fstat said `now`) all that `old`,
/// the stat of the file open for reading on `oldFd`, has besides its
/// content (a descriptor that may not be read gives none): owner and
/// group, every extended attribute it has and none it lacks, then its
/// permission bits. False, with the new file half-changed, as soon as one
/// cannot be given (an owner this user may not give, an attribute it may not
/// read or set); then only a rewrite in place keeps the file as it was.
bool giveIdentity(int fd, const struct stat& now, int oldFd, const struct stat& old);

}  // namespace lorvane
