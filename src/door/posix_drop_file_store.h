// The drop file in a directory of a Linux file system, where names are
// case-sensitive and a rewrite must never lose the board's file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "door/drop_file.h"

namespace lorvane {

/// The drop file is the entry of `directory` whose name equals "door.sys"
/// without regard to ASCII case (several: "door.sys", then "DOOR.SYS", then
/// the first in byte order). Failures map errno to the door's messages.
class PosixDropFileStore : public DropFileStore {
 public:
  explicit PosixDropFileStore(std::string directory = ".");

  /// The whole file. "File not found" when no entry matches; "Path/File
  /// access error" for a directory of that name.
  Text readDropFile() override;

  /// Replaces the matching entry (a symbolic link is followed and kept),
  /// creating "Door.Sys" when none exists: temporary file in the same
  /// directory, flushed, renamed over the old one, directory flushed, mode
  /// and owner kept. A file the door may not write is refused ("Path/File
  /// access error") before anything is written. Only where the directory
  /// refuses new files is the file rewritten in place. The stop signals
  /// (stopSignals) wait until the rewrite is over.
  void writeDropFile(std::string_view content) override;

 private:
  std::string directory_;
};

/// The name that "door.sys" denotes among `names` by the rule above; empty
/// when none matches.
std::string chooseDropFileName(const std::vector<std::string>& names);

}  // namespace lorvane
