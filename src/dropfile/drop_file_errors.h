// Which of the door's failure messages a refusal by the file system reads as.
// The same errno can mean different things by what the door was doing: no
// free file handle is "File not found" when loading but "Too many files" when
// saving; ENOSPC is a full directory when a file is created but a full disk
// when one is written.
#pragma once

#include <string_view>

namespace lorvane {

/// What the door was doing with the drop file when the system refused.
enum class DropFileStep {
  LoadOpen,    ///< finding or opening the file to read it
  LoadRead,    ///< reading it
  SaveOpen,    ///< finding the file to rewrite, or opening it to write in place
  SaveCreate,  ///< creating the new file beside it
  SaveWrite,   ///< writing, flushing, closing or renaming
};

/// The message for `err` (an errno value) met during `step`. Pure: a table.
std::string_view dropFileMessage(int err, DropFileStep step);

}  // namespace lorvane
