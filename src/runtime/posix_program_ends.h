// The ends of the program on Linux: what the start notes and switches off,
// the failure report with its wait for a key on the console, and putting
// everything back before the process ends with exit code 0.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "runtime/program_ends.h"
#include "runtime/text.h"

namespace lorvane {

/// The module name field of the report: the door's short name, then a blank.
inline constexpr std::string_view REPORT_MODULE_NAME = "LORVN02 ";
inline constexpr std::string_view HIT_ANY_KEY = "Hit any key to return to system";
inline constexpr int EXIT_CODE = 0;

/// The report's bytes: CR LF, the message, " in module ", the module name,
/// " at address ", the place, CR LF.
Text failureReport(const DoorFailure& failure);

class PosixProgramEnds final : public ProgramEnds {
 public:
  /// The descriptors of standard input, output and error (other ones for
  /// tests), and the pause before the wait for a key.
  struct Setup {
    int in = 0;
    int out = 1;
    int err = 2;
    int pauseMs = 500;
  };
  PosixProgramEnds() : PosixProgramEnds(Setup{}) {}
  explicit PosixProgramEnds(Setup setup) : setup_(setup) {}

  /// At start: notes whether standard input and output are terminals, and
  /// switches the signal keys off (installSignalHandlers).
  void noteStart();
  /// How an end learns whether the caller is on stdio. Asked once, at the
  /// end; it may settle the local side first. Unset: not stdio.
  void setLinkIsStdio(std::function<bool()> linkIsStdio);
  /// A step that puts something back at either end (the link's port, the
  /// keyboard's terminal mode). Run newest first; each may throw, which is
  /// ignored. What remains is put back by emergencyRestoreAll.
  void addCleanup(std::function<void()> cleanup);

  /// Puts everything back and ends with EXIT_CODE.
  [[noreturn]] void endProgram() override;
  /// Writes failureReport to standard output (standard error when the link
  /// is stdio), waits for a key when on the console, then ends as endProgram.
  [[noreturn]] void reportFailure(const DoorFailure& failure) override;

 private:
  void waitForKeyOnConsole();
  [[noreturn]] void finish();

  Setup setup_;
  bool inIsTerminal_ = false;
  bool outIsTerminal_ = false;
  std::function<bool()> linkIsStdio_;
  std::vector<std::function<void()>> cleanups_;
  bool ending_ = false;
};

}  // namespace lorvane
