// Which road the caller is on, decided once before the door runs: the local
// screen and keyboard, and where a failure report goes, depend on it from
// the door's first step.
#pragma once

#include <functional>

#include "dropfile/drop_file.h"

namespace lorvane {

/// True when the drop file's line 1 names COM1 or COM2 and the environment
/// (`getenv`) names no device for it: the caller is on standard input and
/// output. A drop file that cannot be loaded is no caller's line (false):
/// the door's own load then fails the same way, and the report goes to
/// standard output.
bool callerOnStdioByDropFile(DropFileStore& store,
                             const std::function<const char*(const char*)>& getenv);

}  // namespace lorvane
