// The two ends of the program: the normal end and the failure end.
#pragma once

#include "runtime/door_failure.h"

namespace lorvane {

/// What every end of the door throws: it unwinds to main, so the guards on
/// the way (keyboard, screen, link) put the terminal and the port back, and
/// main then returns the exit code.
struct ProgramEnd {};

class ProgramEnds {
 public:
  virtual ~ProgramEnds() = default;
  /// The normal end: writes nothing, awaits no key, and unwinds to main.
  [[noreturn]] virtual void endProgram() = 0;
  /// Writes the failure report, waits for a key when on the console, then
  /// unwinds to main as endProgram does.
  [[noreturn]] virtual void reportFailure(const DoorFailure& failure) = 0;
};

}  // namespace lorvane
