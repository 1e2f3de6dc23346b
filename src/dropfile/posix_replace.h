// New content put in place of a file on a Linux file system so that the file
// stays the file it was: a temporary file beside it that takes the old one's
// owner, group, attributes and mode, flushed and renamed over it; where a
// rename cannot keep all that, the file rewritten where it stands.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace lorvane {

/// Puts `content` in place of the regular file at `target` (not a symbolic
/// link; `old` is what stat said of it), or creates it with the mode the
/// umask gives when `old` is null. The rename is the save where the new file
/// can keep everything the old one had: one link, owner and group, extended
/// attributes and ACL, permission bits, a temporary name that fits beside it,
/// a directory that takes new files and an entry that a rename may replace
/// (a mount point may not be; nor another user's file in a sticky
/// directory). Anywhere else the old file is emptied and the content written
/// over it. The temporary file is locked while it lives, removed unless it
/// was renamed into place, and named to the emergency ends; temporary files
/// of killed rewrites, unlocked, are removed first. Failures raise the door's
/// messages at "saveDropFile".
void replaceFileContent(const std::string& target, const struct stat* old, std::string_view content);

/// The path a symbolic link leads to, hop by hop, ending at the first path
/// that is not a link (existing or not), as open() would follow it; a loop
/// fails with "Path/File access error".
std::string followLinks(std::string path);

/// `name` in `directory` (empty: the current directory).
std::string joinPath(const std::string& directory, const std::string& name);

/// Whether `name` is one of the temporary names a rewrite uses.
bool isRewriteTempName(std::string_view name);

}  // namespace lorvane
