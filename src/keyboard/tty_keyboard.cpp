#include "keyboard/tty_keyboard.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/signals.h"
#include "runtime/wait.h"

namespace lorvane {
namespace {


enum class Readable { NOTHING, INPUT, ENDED };

Readable fromEvents(short events) {
  if (events == 0) return Readable::NOTHING;
  if ((events & POLLIN) != 0) return Readable::INPUT;
  return Readable::ENDED;  // POLLHUP, POLLERR or POLLNVAL alone
}

// Whether `fd` can be read now without waiting: input (or an end of file
// that the read will show), nothing yet, or a descriptor that is gone. What
// the last sleep saw is used while it holds (the report is then taken: a
// read takes what was there); otherwise the kernel is asked.
Readable readable(int fd, Readiness& seen) {
  if (seen.holds(reportClockNs())) {
    Readable r = fromEvents(seen.events());
    seen.taken();
    return r;
  }
  struct pollfd p {fd, POLLIN, 0};
  int n = poll(&p, 1, 0);
  if (n < 0) return errno == EINTR ? Readable::NOTHING : Readable::ENDED;
  return n == 0 ? Readable::NOTHING : fromEvents(p.revents);
}

int eraseByteOf(const struct termios& t) {
  cc_t erase = t.c_cc[VERASE];
  return erase == _POSIX_VDISABLE ? -1 : erase;
}

// The keyboard's raw mode, made to the settings as found.
void makeRaw(struct termios& t) {
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

}  // namespace

TtyKeyboard::TtyKeyboard(int fd) : fd_(fd), terminal_(fd, TtyGuarding{.leaveToShellBehind = true}) {
  if (!terminal_.save()) {
    decoder_ = KeyDecoder(eraseByte_);
    return;  // not a terminal after all: keys pass as read
  }
  eraseByte_ = eraseByteOf(terminal_.found());
  decoder_ = KeyDecoder(eraseByte_);
  terminal_.take(makeRaw);
}

void TtyKeyboard::readWaiting(std::int64_t nowMs) {
  switch (readable(fd_, seen_)) {
    case Readable::NOTHING:
      return;
    case Readable::ENDED:
      ended_ = true;
      return;
    case Readable::INPUT:
      break;
  }
  char buf[64];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n == static_cast<ssize_t>(sizeof buf)) seen_.forget();  // more may wait
  if (n > 0) {
    decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)), nowMs);
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // Raw, a terminal reads 0 bytes or EIO only once it has hung up.
    ended_ = true;
  }
}

void TtyKeyboard::discardKeys() {
  decoder_ = KeyDecoder(eraseByte_);
  seen_.forget();
  if (terminal_.behind() || !ttyInForeground(fd_)) {
    flushOnTake_ = true;
    return;
  }
  flushOnTake_ = false;
  tcflush(fd_, TCIFLUSH);
}

Text TtyKeyboard::pollKey() {
  if (terminal_.behind()) {
    terminal_.take(makeRaw);
    if (terminal_.behind()) return {};  // meanwhile the keys are the shell's
    if (flushOnTake_) discardKeys();
  }
  // Continued behind the shell (a shell's bg), this waits for the foreground.
  terminal_.followContinue();
  std::int64_t now = monotonicMs();
  Text key = decoder_.next(now);
  if (!key.empty() || ended_) return key;
  readWaiting(now);
  return decoder_.next(now);
}

WaitSource TtyKeyboard::waitSource() {
  // Nothing is read from behind the shell; whether the door is in front now
  // is looked at again this often (a shell's fg also wakes it, by SIGCONT).
  if (terminal_.behind()) return {-1, FOREGROUND_LOOK_MS, nullptr};
  return {ended_ ? -1 : fd_, decoder_.msUntilReady(monotonicMs()), &seen_};
}

Text StreamKeyboard::pollKey() {
  if (ended_) return {};
  switch (readable(fd_, seen_)) {
    case Readable::NOTHING:
      return {};
    case Readable::ENDED:
      ended_ = true;
      return {};
    case Readable::INPUT:
      break;
  }
  char b = 0;
  ssize_t n = read(fd_, &b, 1);
  seen_.forget();  // one byte taken: more may wait
  if (n == 1) {
    const int key = enter_.key(static_cast<unsigned char>(b));
    return key < 0 ? Text{} : Text(1, static_cast<char>(key));
  }
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) ended_ = true;
  return {};
}

WaitSource StreamKeyboard::waitSource() {
  return {ended_ ? -1 : fd_, -1, &seen_};
}

std::unique_ptr<Keyboard> makeKeyboard(int fd, bool linkIsStdio) {
  if (linkIsStdio) return std::make_unique<NullKeyboard>();
  if (isatty(fd)) return std::make_unique<TtyKeyboard>(fd);
  return std::make_unique<StreamKeyboard>(fd);
}

}  // namespace lorvane
