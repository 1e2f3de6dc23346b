// The two ends of the program: the normal end and the failure end.
#pragma once

#include "runtime/door_failure.h"

namespace lorvane {

class ProgramEnds {
 public:
  virtual ~ProgramEnds() = default;
  /// Closes what is open, puts back what the start changed and ends the
  /// process with exit code 0. Writes nothing, awaits no key.
  [[noreturn]] virtual void endProgram() = 0;
  /// Writes the failure report, waits for a key when on the console, then
  /// ends as endProgram does.
  [[noreturn]] virtual void reportFailure(const DoorFailure& failure) = 0;
};

}  // namespace lorvane
