// Opening a device as the caller's line: only a terminal device is one.
#pragma once

#include <string>

namespace lorvane {

/// Opens `path` read-write, not blocking, not as a controlling terminal and
/// closed on exec, when it is a terminal device; gives its descriptor, or -1
/// after saying why once on `errorFd`: a path that cannot be looked at or
/// opened, one that is no character device (a stale regular file, a FIFO),
/// a character device that is no terminal (/dev/null), or a pty master.
int openCallerDevice(const std::string& path, int errorFd);

}  // namespace lorvane
