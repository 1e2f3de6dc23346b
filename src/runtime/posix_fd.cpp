#include "runtime/posix_fd.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace lorvane {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool Descriptor::close() {
  const int fd = std::exchange(fd_, -1);
  // After EINTR the descriptor is gone on Linux; nothing was lost.
  return ::close(fd) == 0 || errno == EINTR;
}

WriteOutcome writeFully(int fd, std::string_view bytes, int blockedMs) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {  // no progress and no error: nothing more will go
      errno = ENOSPC;
      return WriteOutcome::Closed;
    }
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
          ready = ::poll(&p, 1, blockedMs);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
          errno = EAGAIN;
          return WriteOutcome::Dropped;
        }
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
          errno = EIO;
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

}  // namespace lorvane
