#include "runtime/posix_program_ends.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/emergency.h"
#include "runtime/signals.h"

namespace lorvane {
namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report to: the end goes on regardless
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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

void PosixProgramEnds::setLinkIsStdio(std::function<bool()> linkIsStdio) {
  linkIsStdio_ = std::move(linkIsStdio);
}

void PosixProgramEnds::addCleanup(std::function<void()> cleanup) {
  cleanups_.push_back(std::move(cleanup));
}

void PosixProgramEnds::endProgram() { finish(); }

void PosixProgramEnds::reportFailure(const DoorFailure& failure) {
  if (ending_) finish();  // a failure while ending: end without a second report
  ending_ = true;
  bool stdio = false;
  try {
    stdio = linkIsStdio_ ? linkIsStdio_() : false;
  } catch (...) {
  }
  std::fflush(nullptr);
  writeAll(stdio ? setup_.err : setup_.out, failureReport(failure));
  if (!stdio && inIsTerminal_ && outIsTerminal_) waitForKeyOnConsole();
  finish();
}

// The pause, then keys typed until now are thrown away, then one key, read
// raw so that it is not echoed and needs no Enter (the keyboard has the
// terminal raw already; this holds even when it could not).
void PosixProgramEnds::waitForKeyOnConsole() {
  writeAll(setup_.out, CRLF);
  writeAll(setup_.out, HIT_ANY_KEY);
  pause(setup_.pauseMs);

  int in = setup_.in;
  struct termios found {};
  bool raw = false;
  int slot = -1;
  if (tcgetattr(in, &found) == 0) {
    struct termios t = found;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    slot = emergencyRememberTermios(in, found);
    raw = tcsetattr(in, TCSANOW, &t) == 0;
  }
  tcflush(in, TCIFLUSH);

  int wakeFd = signalWakeFd();
  while (!hangupSignalled()) {
    struct pollfd fds[2] = {{in, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, wakeFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents != 0) break;  // the terminal is gone
      continue;                        // the wake pipe: the loop looks at the flag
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
  writeAll(setup_.out, CRLF);
}

void PosixProgramEnds::finish() {
  ending_ = true;
  while (!cleanups_.empty()) {
    std::function<void()> cleanup = std::move(cleanups_.back());
    cleanups_.pop_back();
    try {
      cleanup();
    } catch (...) {
    }
  }
  emergencyRestoreAll();
  std::fflush(nullptr);
  std::exit(EXIT_CODE);
}

}  // namespace lorvane
