// New content put in place of a file on a Linux file system so that the file
// stays the file it was: a temporary file beside it that takes the old one's
// owner, group, attributes and mode, flushed and renamed over it; where a
// rename cannot keep all that, the file rewritten where it stands. Every
// step works in the one directory it is given, open, on the one name.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace lorvane {

/// The file a rewrite replaces.
struct RewriteTarget {
  int directory = -1;  ///< the directory the file is an entry of (open)
  std::string name;    ///< its name there
  /// What fstat said of the file there now (null: there is none; it is
  /// created, and the rewrite fails if a file has appeared under the name).
  const struct stat* old = nullptr;
  /// The file there now, open for reading (its attributes are copied from
  /// it), or -1 / a path-only descriptor where it may not be read.
  int oldFile = -1;
  /// Names in the directory that may be temporary files of killed rewrites.
  std::vector<std::string> leftovers;
};

/// Puts `content` in place of the regular file `target` names. The rename
/// is the save where the new file can keep everything the old one had: one
/// link, owner and group, extended attributes and ACL, permission bits, a
/// temporary name that fits beside it, a directory that takes new files and
/// lets them go (not append-only), and an entry that a rename may replace (a
/// mount point may not be; nor another user's file in a sticky directory).
/// Anywhere else the file is rewritten where it stands: the new length is
/// taken first (a disk that cannot give it refuses with the old file whole),
/// the old content is never cut before the new is in, and where the length
/// stays only the bytes that differ are written, in one write. The file
/// there must still be `old` (same device and inode) when it is opened to be
/// written; else nothing is written ("Path/File access error"). The
/// temporary file is locked while it lives, removed unless it was renamed
/// into place, and named to the emergency ends; the leftovers that are
/// regular files of the door's own user, unlocked, are removed first.
/// Failures raise the door's messages at "saveDropFile". Gives the device
/// and inode of the file now under the name (st_dev, st_ino).
struct stat replaceFileContent(const RewriteTarget& target, std::string_view content);

/// `name` in `directory` (empty: the current directory).
std::string joinPath(const std::string& directory, const std::string& name);

/// Whether `name` is one of the temporary names a rewrite uses.
bool isRewriteTempName(std::string_view name);

}  // namespace lorvane
