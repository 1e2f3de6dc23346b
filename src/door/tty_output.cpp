/*
 * Writes bytes to a descriptor until all are taken or errno shows whether only this output is lost
 * or the far side is gone, and asks the system about the terminal behind it.
 */
#include "door/tty_output.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>

namespace lorvane {

WriteOutcome writeFully(int fd, std::string_view bytes, int blockedMs) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      // A short write only moves the start: if 4 of 10 bytes go, the next round offers the other
      // 6.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return WriteOutcome::Closed;  // no progress and no error: nothing more will go
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
          // After a signal the wait starts over with the full blockedMs.
          ready = ::poll(&p, 1, blockedMs);
        } while (ready < 0 && errno == EINTR);
        // Bytes counted in done have already gone out, so a dropped text may have been written in
        // part.
        if (ready <= 0) return WriteOutcome::Dropped;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
          return WriteOutcome::Closed;
        }
        continue;
      }
      case ENOSPC:
      case EDQUOT:
      case EFBIG:
        return WriteOutcome::Dropped;
      default:
        return WriteOutcome::Closed;
    }
  }
  return WriteOutcome::Written;
}

std::optional<TerminalSize> terminalSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace lorvane
