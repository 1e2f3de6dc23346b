/*
 * Parses the whole drop file, then judges its port line against the environment.
 */
#include "door/caller_road.h"

#include "link/posix_serial_link.h"
#include "runtime/door_failure.h"

namespace lorvane {

bool callerOnStdioByDropFile(DropFileStore& store,
                             const std::function<const char*(const char*)>& getenv) {
  try {
    return callerOnStdio(portFrom(loadDropFile(store).line(DROP_LINE_PORT)), getenv);
  } catch (const DoorFailure&) {
    return false;
  }
}

}  // namespace lorvane
