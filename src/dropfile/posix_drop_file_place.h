// Where the drop file stands, found on ground the door may not trust: a
// node directory that other local users may write. The entry is found once,
// through symbolic links only a trusted user made, and the directory that
// holds it is kept open, so that no later step looks a path up again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "dropfile/drop_file_errors.h"
#include "runtime/posix_fd.h"

namespace lorvane {

/// An entry of an open directory, and what was found there.
struct DropFilePlace {
  /// The directory the entry is in: the node directory, or where a trusted
  /// link led (then held open by `held`).
  int directory = -1;
  std::shared_ptr<Descriptor> held;
  std::string name;
  bool exists = false;
  struct stat found {};  // the entry itself, never a link (valid when it exists)
};

/// The entry `name` of the open node directory `directory`, followed link by
/// link to what it leads to: a link is followed only where trustedOwner
/// (runtime/posix_fd.h) says
/// so of it and the node directory (wherever the link stands: a directory on
/// the way may be another user's); so is every link on the way to its
/// target's directory. Refused with "Path/File access error": another user's
/// link (`why` then says whose), a loop or more than 40 links; a refusal by
/// the system reads as `step` says. A target that does not exist is a place
/// that does not exist.
DropFilePlace followTrustedLinks(int directory, std::string name, DropFileStep step, std::string& why);

}  // namespace lorvane
