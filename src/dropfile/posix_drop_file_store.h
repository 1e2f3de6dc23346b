// The drop file in a directory of a Linux file system, where names are
// case-sensitive and a rewrite must never lose the board's file.
#pragma once

#include <dirent.h>

#include <string>
#include <string_view>
#include <vector>

#include "dropfile/drop_file.h"
#include "dropfile/drop_file_errors.h"

namespace lorvane {

/// The drop file at `path`. A directory is the node directory: the drop file
/// is its entry whose name equals "door.sys" without regard to ASCII case
/// (several: "door.sys", then "DOOR.SYS", then the first in byte order).
/// Anything else is the drop file's own path, read and rewritten under that
/// exact name (an empty path is the current directory). Failures map errno
/// to the door's messages.
class PosixDropFileStore : public DropFileStore {
 public:
  /// How the node directory's entries are read: readdir(), or in a test
  /// one that fails as a file system can.
  using ReadDirectory = struct dirent* (*)(DIR*);

  explicit PosixDropFileStore(std::string path = ".", ReadDirectory readDirectory = ::readdir);

  /// The file's bytes from the start until `take` has enough. "File not
  /// found" when it does not exist; "Path/File access error" for a
  /// directory; "Device unavailable", at once and without blocking, for
  /// anything else that is not a regular file (a FIFO, a device, a socket).
  void readDropFile(const std::function<bool(std::string_view)>& take) override;

  /// Replaces the file (a symbolic link is followed and kept), creating it
  /// ("Door.Sys" in a node directory) when none exists, by replaceFileContent:
  /// a temporary file renamed over it that keeps its owner, group, ACL,
  /// extended attributes and mode, or, where a rename cannot keep the file
  /// as it was (a second link, a mount point, an owner or attribute the door
  /// cannot give, a sticky directory, a path too long), a rewrite in place.
  /// A file the door may not write is refused ("Path/File access error")
  /// before anything is written. The stop signals (stopSignals) wait until
  /// the rewrite is over.
  void writeDropFile(std::string_view content) override;

  /// After a load that found no drop file in the node directory: that
  /// directory as a whole path (a relative one after the working
  /// directory); empty otherwise (the file's own path given, or a drop file
  /// found).
  std::string directoryWithoutDropFile() const;

 private:
  /// The path of the drop file now (empty: none in the node directory), and
  /// the step a refusal while looking for it belongs to.
  std::string locate(DropFileStep step) const;

  ReadDirectory readDirectory_;
  std::string directory_;  // the node directory; empty when the file's own path is given
  std::string file_;       // the drop file's own path; empty for a node directory
  bool foundNone_ = false;  // the last load found no drop file in directory_
};

/// The line for standard error after the report when the node directory
/// held no drop file: the directory searched and the option that names the
/// file, ending in a line feed.
std::string noDropFileLine(std::string_view directory);

/// The name that "door.sys" denotes among `names` by the rule above; empty
/// when none matches.
std::string chooseDropFileName(const std::vector<std::string>& names);

}  // namespace lorvane
