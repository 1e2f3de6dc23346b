#include "runtime/posix_program_ends.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/emergency.h"
#include "runtime/posix_fd.h"
#include "runtime/signals.h"

namespace lorvane {
namespace {

// How long the report waits for a full non-blocking descriptor (a terminal
// nobody reads) before that write is given up.
constexpr int REPORT_WRITE_WAIT_MS = 5000;

// Nowhere is left to report a failed write to: the end goes on regardless.
void writeAll(int fd, std::string_view bytes) { writeFully(fd, bytes, REPORT_WRITE_WAIT_MS); }

// While it lives, a terminal on `fd` passes the bytes written to it as they
// are: output processing (ONLCR would make each CR LF a CR CR LF) is off and
// is put back after, also by a signal's emergency restore.
class ExactOutput {
 public:
  explicit ExactOutput(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &found_) != 0 || (found_.c_oflag & OPOST) == 0) return;
    struct termios exact = found_;
    exact.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    slot_ = emergencyRememberTermios(fd_, found_);
    changed_ = tcsetattr(fd_, TCSANOW, &exact) == 0;
  }
  ~ExactOutput() {
    if (changed_) tcsetattr(fd_, TCSANOW, &found_);
    emergencyForget(slot_);
  }
  ExactOutput(const ExactOutput&) = delete;
  ExactOutput& operator=(const ExactOutput&) = delete;

 private:
  int fd_;
  struct termios found_ {};
  bool changed_ = false;
  int slot_ = -1;
};

// The report's own way to `fd`: a terminal or a pipe opened again so that
// it never blocks, so one that takes nothing holds the end a while at most;
// -1 for anything else (a file never blocks).
int openForReport(int fd) {
  const int own = openTerminalForWriting(fd);
  return own >= 0 ? own : openPipeForWriting(fd);
}

// Whether descriptors `a` and `b` reach the same file: the same device for
// character devices (a terminal opened under two names is one terminal),
// otherwise the same inode (a pipe, a socket, a file).
bool sameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Sleeps `ms`, cut short by a hang-up.
void pause(int ms) {
  struct timespec left {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR && !hangupSignalled()) {
  }
}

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
  // No LOG_NDELAY: the socket is opened by the syslog call itself; no
  // LOG_CONS: a log that is not there is no reason to write on the console.
  openlog("lorvane", LOG_PID, LOG_USER);
  syslog(LOG_ERR, "%.*s", static_cast<int>(line.size()), line.data());
  closelog();
}

void PosixProgramEnds::noteStart() {
  inIsTerminal_ = isatty(setup_.in) == 1;
  outIsTerminal_ = isatty(setup_.out) == 1;
  installSignalHandlers();
}

void PosixProgramEnds::endProgram() { throw ProgramEnd{}; }

void PosixProgramEnds::reportFailure(const DoorFailure& failure) {
  report(failure);
  throw ProgramEnd{};
}

void PosixProgramEnds::report(const DoorFailure& failure) {
  const bool stdio = setup_.callerOnStdio;
  const int fd = stdio ? setup_.err : setup_.out;
  std::fflush(nullptr);
  if (setup_.systemLog) setup_.systemLog(failureReportLine(failure));
  // Standard error on the caller's own line (a board that gives the caller
  // fds 0, 1 and 2 and keeps none of them): the system log alone has it.
  if (stdio && (sameFile(fd, setup_.in) || sameFile(fd, setup_.out))) return;
  ExactOutput exact(fd);
  const Descriptor own(openForReport(fd));
  const int to = own.get() >= 0 ? own.get() : fd;
  writeAll(to, failureReport(failure));
  if (!stdio && inIsTerminal_ && outIsTerminal_) waitForKeyOnConsole(to);
}

void PosixProgramEnds::endAsNothingCanAnswer() {
  if (!hangupSignalled()) writeAll(setup_.err, NOTHING_CAN_ANSWER);
  endProgram();
}

// The pause, then keys typed until now are thrown away, then one key, read
// raw so that it is not echoed and needs no Enter (the keyboard has the
// terminal raw already; this holds even when it could not).
void PosixProgramEnds::waitForKeyOnConsole(int out) {
  writeAll(out, CRLF);
  writeAll(out, HIT_ANY_KEY);
  pause(setup_.pauseMs);

  int in = setup_.in;
  struct termios found {};
  struct termios t {};
  bool raw = false;
  int slot = -1;
  if (tcgetattr(in, &found) == 0) {
    t = found;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    slot = emergencyRememberTermios(in, found);
    raw = tcsetattr(in, TCSANOW, &t) == 0;
  }
  tcflush(in, TCIFLUSH);

  int wakeFd = signalWakeFd();
  SignalsSeen continues(continueSignals);
  while (!hangupSignalled()) {
    if (continues.takeNew() && raw) {
      // Stopped and continued: a shell may have set the terminal its own way.
      tcsetattr(in, TCSANOW, &t);
    }
    struct pollfd fds[2] = {{in, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, wakeFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents != 0) break;  // the terminal is gone
      // The wake pipe (a hang-up, a resize, a continue): read away, or every
      // later poll would come back at once; the loop looks at the flag.
      char woken[64];
      while (read(wakeFd, woken, sizeof woken) > 0) {
      }
      continue;
    }
    // One read takes the whole of a key that sends several bytes.
    char key[64];
    ssize_t got = read(in, key, sizeof key);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // a key, or the end of the terminal's input
  }
  // What is left of such a key must not reach the shell.
  tcflush(in, TCIFLUSH);
  if (raw) tcsetattr(in, TCSANOW, &found);
  emergencyForget(slot);
  writeAll(out, CRLF);
}

}  // namespace lorvane
