/*
 * Asks the kernel about a descriptor afresh on each call, keeping nothing.
 */
#include "screen/tty_output.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace lorvane {

std::optional<TerminalSize> terminalSize(int fd) {
  winsize size{};
  // The ioctl succeeds with zeros on a pty never given a size.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace lorvane
