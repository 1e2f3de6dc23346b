#include "runtime/posix_program_ends.h"

#include <cstdio>
#include <optional>
#include <termios.h>
#include <unistd.h>

#include "runtime/posix_fd.h"
#include "runtime/posix_system_log.h"
#include "runtime/signals.h"
#include "runtime/tty_settings.h"

namespace lorvane {
namespace {

// Nowhere is left to report a failed write to: the end goes on regardless.
void writeAll(int fd, std::string_view bytes) { writeFully(fd, bytes, SAID_LINE_WAIT_MS); }

// While it lives, a terminal on `fd` passes the bytes written to it as they
// are: output processing (ONLCR would make each CR LF a CR CR LF) is off and
// is put back after, also by a signal's emergency restore.
class ExactOutput {
 public:
  // Behind the shell the settings are the shell's, and the guard leaves
  // them: the report goes out with them (a CR before a line end at most).
  explicit ExactOutput(int fd) : settings_(fd, TtyGuarding{.leaveToShellBehind = true}) {
    settings_.take([](struct termios& t) { t.c_oflag &= ~static_cast<tcflag_t>(OPOST); });
  }
  /// After a continue (a shell, or the keyboard's own settings set again,
  /// may have put output processing back on), from in front: exact again.
  void followContinue() { settings_.followContinue(); }

 private:
  TtySettings settings_;
};

}  // namespace

Text failureReportLine(const DoorFailure& failure) {
  Text line = failure.message();
  line += " in ";
  line += "module ";
  line += REPORT_MODULE_NAME;
  line += " at address ";
  line += failure.place();
  return line;
}

Text failureReport(const DoorFailure& failure) {
  Text report{CRLF};
  report += failureReportLine(failure);
  report += CRLF;
  return report;
}

void logToSystem(std::string_view line) {
  // A line the log cannot take at once is dropped: nothing else is to be
  // done about it.
  sendToSystemLog(line);
}

void PosixProgramEnds::ended(const ProgramEnd& end) {
  if (end.nothingCanAnswer && !hangupSignalled()) writeAll(setup_.err, NOTHING_CAN_ANSWER);
}

void PosixProgramEnds::noteStart() {
  inIsTerminal_ = isatty(setup_.in) == 1;
  outIsTerminal_ = isatty(setup_.out) == 1;
}

void PosixProgramEnds::report(const DoorFailure& failure, std::string_view note,
                              const KeyWait& waitForKey) {
  const bool stdio = setup_.callerOnStdio;
  const int fd = stdio ? setup_.err : setup_.out;
  std::fflush(nullptr);
  // The log line goes after the report, so that a log that cannot take it
  // never keeps the sysop from the report.
  auto log = [&] {
    if (setup_.systemLog) setup_.systemLog(failureReportLine(failure));
  };
  // Standard error on the caller's own line (a board that gives the caller
  // fds 0, 1 and 2 and keeps none of them): the system log alone has it.
  if (stdio && (sameOpenFile(fd, setup_.in) || sameOpenFile(fd, setup_.out))) {
    log();
    return;
  }
  const Descriptor own(openForWritingAlone(fd));
  const int to = own.get() >= 0 ? own.get() : fd;
  std::optional<ExactOutput> exact(std::in_place, fd);
  writeAll(to, failureReport(failure));
  // After the report's exact bytes, with the terminal's own settings again:
  // the note is an ordinary line, which may well go to the same terminal.
  if (!note.empty()) {
    exact.reset();
    if (fd == setup_.err) {
      writeAll(to, note);
    } else {
      const Descriptor ownErr(openForWritingAlone(setup_.err));
      writeAll(ownErr.get() >= 0 ? ownErr.get() : setup_.err, note);
    }
    exact.emplace(fd);
  }
  log();
  if (stdio || !inIsTerminal_ || !outIsTerminal_ || !waitForKey) return;
  writeAll(to, CRLF);
  writeAll(to, HIT_ANY_KEY);
  waitForKey();
  exact->followContinue();
  writeAll(to, CRLF);
}

}  // namespace lorvane
