#include "runtime/posix_program_ends.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/posix_fd.h"
#include "runtime/posix_system_log.h"
#include "runtime/signals.h"
#include "runtime/tty_settings.h"
#include "runtime/wait.h"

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
  explicit ExactOutput(int fd) : settings_(fd) {
    // Behind the shell the settings are the shell's: the report goes out
    // with them (a CR before a line end at most).
    if (!ttyInForeground(fd)) return;
    if (!settings_.save() || (settings_.found().c_oflag & OPOST) == 0) return;
    struct termios exact = settings_.found();
    exact.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings_.apply(exact);
  }

 private:
  TtySettings settings_;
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
// The console's terminal during the wait for a key: left as the shell has
// it while the door is behind the shell in front of it; once the door is in
// front, set raw (so that a key is not echoed and needs no Enter; the
// keyboard has it raw already, this holds even when it could not) and the
// keys typed until then thrown away. Put back as found at the end, also by
// a signal's emergency restore.
class KeyWaitTerminal {
 public:
  explicit KeyWaitTerminal(int fd) : fd_(fd), settings_(fd, TtyGuarding{.leaveToShellBehind = true}) {}
  ~KeyWaitTerminal() { giveBack(); }
  KeyWaitTerminal(const KeyWaitTerminal&) = delete;
  KeyWaitTerminal& operator=(const KeyWaitTerminal&) = delete;

  /// Looks whether the door is in front, and takes the terminal if so: the
  /// first time as above, later (after a continue) the raw settings again,
  /// since a shell may have put its own on the terminal meanwhile.
  void take() {
    if (taken_) {
      settings_.applyAgain();
      return;
    }
    settings_.take(makeRaw);
    if (settings_.behind()) return;
    taken_ = true;
    tcflush(fd_, TCIFLUSH);
  }
  /// Whether the last look found the door behind the shell.
  bool behind() const { return settings_.behind(); }
  /// Whether a SIGCONT came since the last look (a shell's fg or bg).
  bool continued() { return settings_.continuedSinceLook(); }
  /// What is left of a key that sends several bytes must not reach the
  /// shell (thrown away only from in front: behind, the keys are the
  /// shell's); then the settings as found.
  void giveBack() {
    if (!taken_) return;
    taken_ = false;
    if (ttyInForeground(fd_)) tcflush(fd_, TCIFLUSH);
    settings_.restore();
  }

 private:
  static void makeRaw(struct termios& t) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }

  int fd_;
  TtySettings settings_;
  bool taken_ = false;
};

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
  // A line the log cannot take at once is dropped: nothing else is to be
  // done about it.
  sendToSystemLog(line);
}

void PosixProgramEnds::noteStart() {
  inIsTerminal_ = isatty(setup_.in) == 1;
  outIsTerminal_ = isatty(setup_.out) == 1;
}

void PosixProgramEnds::report(const DoorFailure& failure, std::string_view note) {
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
  if (stdio && (sameFile(fd, setup_.in) || sameFile(fd, setup_.out))) {
    log();
    return;
  }
  const Descriptor own(openForReport(fd));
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
      const Descriptor ownErr(openForReport(setup_.err));
      writeAll(ownErr.get() >= 0 ? ownErr.get() : setup_.err, note);
    }
    exact.emplace(fd);
  }
  log();
  if (!stdio && inIsTerminal_ && outIsTerminal_) waitForKeyOnConsole(to);
}

// The pause, then keys typed until now are thrown away, then one key. The
// wait ends by itself once the limit has passed with no key. Behind the
// shell nothing of the terminal is touched nor read: whether the door has
// come to the front is looked at twice a second and at each continue.
void PosixProgramEnds::waitForKeyOnConsole(int out) {
  writeAll(out, CRLF);
  writeAll(out, HIT_ANY_KEY);
  const std::int64_t limit = setup_.keyWaitLimitMs;
  const std::int64_t endsAtMs = limit < 0 ? -1 : monotonicMs() + limit;
  pause(setup_.pauseMs);

  const int in = setup_.in;
  const int wakeFd = signalWakeFd();
  KeyWaitTerminal terminal(in);
  terminal.take();
  while (!hangupSignalled()) {
    // Continued (a shell's fg or bg), or still behind: look again.
    if (terminal.continued() || terminal.behind()) terminal.take();
    int timeout = terminal.behind() ? FOREGROUND_LOOK_MS : -1;
    if (endsAtMs >= 0) {
      const std::int64_t left = endsAtMs - monotonicMs();
      if (left <= 0) break;  // no key came
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
    }
    struct pollfd fds[2];
    nfds_t n = 0;
    int keys = -1;  // where in fds, if polled
    int woken = -1;
    if (!terminal.behind()) {
      keys = static_cast<int>(n);
      fds[n++] = {in, POLLIN, 0};
    }
    if (wakeFd >= 0) {
      woken = static_cast<int>(n);
      fds[n++] = {wakeFd, POLLIN, 0};
    }
    const int ready = poll(fds, n, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;  // a look at the foreground, or the limit
    if (woken >= 0 && fds[woken].revents != 0) {
      // A hang-up, a resize, a continue: read away, or every later poll
      // would come back at once; the loop looks at the flags.
      char drained[64];
      while (read(wakeFd, drained, sizeof drained) > 0) {
      }
    }
    if (keys < 0 || fds[keys].revents == 0) continue;
    if ((fds[keys].revents & POLLIN) == 0) break;  // the terminal is gone
    // One read takes the whole of a key that sends several bytes.
    char key[64];
    const ssize_t got = read(in, key, sizeof key);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // a key, or the end of the terminal's input
  }
  terminal.giveBack();
  writeAll(out, CRLF);
}

}  // namespace lorvane
