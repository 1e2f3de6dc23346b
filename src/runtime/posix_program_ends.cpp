#include "runtime/posix_program_ends.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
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

// Sleeps `ms`, cut short by a hang-up.
void pause(int ms) {
  struct timespec left {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR && !hangupSignalled()) {
  }
}

}  // namespace

Text failureReport(const DoorFailure& failure) {
  Text report{CRLF};
  report += failure.message();
  report += " in ";
  report += "module ";
  report += REPORT_MODULE_NAME;
  report += " at address ";
  report += failure.place();
  report += CRLF;
  return report;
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
