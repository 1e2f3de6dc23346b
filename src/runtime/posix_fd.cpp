#include "runtime/posix_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>
#include <utility>

namespace lorvane {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool Descriptor::close() {
  const int fd = std::exchange(fd_, -1);
  // After EINTR the descriptor is gone on Linux; nothing was lost.
  return ::close(fd) == 0 || errno == EINTR;
}

WriteWay writeWayFor(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return WriteWay::Plain;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return WriteWay::Plain;
  if (S_ISSOCK(st.st_mode)) return WriteWay::DontWait;
  if (S_ISFIFO(st.st_mode)) return WriteWay::PollFirst;
  return WriteWay::Plain;
}

ssize_t writeSome(int fd, WriteWay way, const char* bytes, std::size_t count) {
  switch (way) {
    case WriteWay::Plain:
      break;
    case WriteWay::DontWait:
      return ::send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    case WriteWay::PollFirst: {
      // A pipe that says it takes output has a page free at least: PIPE_BUF
      // bytes then go in whole without waiting.
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready == 0) {
        errno = EAGAIN;
        return -1;
      }
      // The reader is gone: the write tells it. A poll the system refuses
      // tells nothing: the write goes as it is, a pipe's worth at most.
      count = std::min<std::size_t>(count, PIPE_BUF);
      break;
    }
  }
  return ::write(fd, bytes, count);
}

WriteOutcome writeFully(int fd, std::string_view bytes, int blockedMs) {
  return writeFully(fd, bytes, blockedMs, writeWayFor(fd));
}

WriteOutcome writeFully(int fd, std::string_view bytes, int blockedMs, WriteWay way) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = writeSome(fd, way, bytes.data() + done, bytes.size() - done);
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

int openPipeForWriting(int fd) {
  struct stat given {};
  if (::fstat(fd, &given) != 0 || !S_ISFIFO(given.st_mode)) return -1;
  int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return -1;
  // The same pipe, not whatever now stands under that name.
  struct stat opened {};
  if (::fstat(own, &opened) != 0 || !sameInode(opened, given)) {
    ::close(own);
    return -1;
  }
  return own;
}

int openTerminalForWriting(int fd) {
  if (::isatty(fd) != 1) return -1;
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
      ::isatty(own) != 1) {
    ::close(own);
    return -1;
  }
  return own;
}

int openForWritingAlone(int fd) {
  const int own = openTerminalForWriting(fd);
  return own >= 0 ? own : openPipeForWriting(fd);
}

bool namesTerminalOf(const char* path, int fd) {
  struct stat onFd {};
  struct stat named {};
  if (isatty(fd) != 1 || fstat(fd, &onFd) != 0 || stat(path, &named) != 0) return false;
  if (!S_ISCHR(named.st_mode) || !S_ISCHR(onFd.st_mode)) return false;
  // Major 5: /dev/tty (minor 0) stands for whichever terminal controls the
  // process; /dev/ptmx (minor 2) opens a new pair every time, never the one
  // a descriptor is on.
  constexpr unsigned TTY_AUX_MAJOR = 5;
  const bool auxiliary = major(named.st_rdev) == TTY_AUX_MAJOR;
  if (auxiliary && minor(named.st_rdev) == 0) return tcgetsid(fd) != -1;
  if (auxiliary && minor(named.st_rdev) == 2) return false;
  return named.st_rdev == onFd.st_rdev;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameOpenFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sameInode(sa, sb);
}

bool trustedOwner(uid_t owner, int directory) {
  if (owner == 0 || owner == ::geteuid()) return true;
  struct stat st {};
  return ::fstat(directory, &st) == 0 && st.st_uid == owner;
}

bool readLinkAt(int directory, const char* name, std::string& target) {
  target.assign(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(directory, name, target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return true;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace lorvane
