// The failure end of the program on Linux: what the start notes, and the
// failure report with its wait for a key on the console, which main gives
// once a DoorFailure has unwound to it (the guards that own what the door
// changed have put it back on the way; the door's keyboard and waiter are
// still there for the key).
#pragma once

#include <functional>
#include <string_view>

#include "runtime/door_failure.h"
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

/// The report as the system log holds it: failureReport's one line, without
/// the line ends.
Text failureReportLine(const DoorFailure& failure);

/// Hands `line` to the system log (ident "lorvane" with the pid, facility
/// user, priority error) by sendToSystemLog: a socket opened for this line
/// alone, so a run that reports nothing never opens one. Where no log daemon
/// takes the line at once it is dropped, silently.
void logToSystem(std::string_view line);

/// The wait for one key on the console, between "Hit any key" and the line
/// end after it; main's is the door's own keyboard and waiter
/// (waitForAnyKey).
using KeyWait = std::function<void()>;

class PosixProgramEnds final {
 public:
  /// The descriptors of standard input, output and error (other ones for
  /// tests), whether the caller is on standard input and output (the report
  /// then goes to standard error and never waits), and where every report
  /// also goes (the system log).
  struct Setup {
    int in = 0;
    int out = 1;
    int err = 2;
    bool callerOnStdio = false;
    std::function<void(std::string_view line)> systemLog = logToSystem;
  };
  PosixProgramEnds() : PosixProgramEnds(Setup{}) {}
  explicit PosixProgramEnds(Setup setup) : setup_(setup) {}

  /// At start: notes whether standard input and output are terminals. The
  /// signal handlers are main's to install, before this.
  void noteStart();

  /// Writes failureReport to standard output (standard error when the caller
  /// is on stdio, unless that is the caller's own line: some boards put the
  /// caller on fds 0, 1 and 2), byte for byte also on a terminal in the
  /// foreground (from behind the shell as the terminal has it); then writes
  /// `note`, when there is one (a line of what to do about the failure), on
  /// standard error as its terminal has it; then hands the report's line to
  /// the system log; then, when standard input and output are the console,
  /// writes a line end and HIT_ANY_KEY, waits through `waitForKey`, and ends
  /// the line. Comes back.
  void report(const DoorFailure& failure, std::string_view note = {},
              const KeyWait& waitForKey = {});

  /// Once a ProgramEnd has unwound to main: NOTHING_CAN_ANSWER on standard
  /// error when it ended for that, unless a hang-up (SIGHUP) came, since the
  /// caller or the sysop is gone; nothing at any other end.
  void ended(const ProgramEnd& end);

  Setup setup_;
  bool inIsTerminal_ = false;
  bool outIsTerminal_ = false;
};

}  // namespace lorvane
