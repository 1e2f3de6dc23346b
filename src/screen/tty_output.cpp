#include "screen/tty_output.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace lorvane {

std::optional<TerminalSize> terminalSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

int openPipeForWriting(int fd) {
  struct stat given {};
  if (::fstat(fd, &given) != 0 || !S_ISFIFO(given.st_mode)) return -1;
  int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return -1;
  // The same pipe, not whatever now stands under that name.
  struct stat opened {};
  if (::fstat(own, &opened) != 0 || opened.st_dev != given.st_dev || opened.st_ino != given.st_ino) {
    ::close(own);
    return -1;
  }
  return own;
}

int openTerminalForWriting(int fd) {
  if (!isTerminal(fd)) return -1;
  constexpr int FLAGS = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // Through /proc first: it needs no name in /dev; ttyname where /proc is missing.
  int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), FLAGS);
  if (own < 0) {
    const char* name = ::ttyname(fd);
    if (name == nullptr) return -1;
    own = ::open(name, FLAGS);
    if (own < 0) return -1;
  }
  // The same terminal, not whatever now stands under that name.
  struct stat given {}, opened {};
  if (::fstat(fd, &given) != 0 || ::fstat(own, &opened) != 0 || given.st_rdev != opened.st_rdev ||
      !isTerminal(own)) {
    ::close(own);
    return -1;
  }
  return own;
}

}  // namespace lorvane
