/*
 * Hands out pty pairs and pipes as movable owners and moves bytes through plain descriptors within
 * a time limit. An end that is closed or moved away holds -1, so closing it again does nothing.
 * Both reading loops go through readSome, which waits once and reads at most once. Its false means
 * the descriptor has ended, while a wait without data returns true, so the loops look at the
 * buffer they append to for progress.
 */
#include "support/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace lorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Cuts to whole milliseconds: with 0.9 ms left it gives 0, which readUntil takes as time run out.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is there now; false when the fd has ended (EOF, EIO on a pty).
bool readSome(int fd, std::string& into, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  // A timeout and an interrupted poll both count as nothing yet, not as the end.
  if (r <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
}

}  // namespace

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The number may soon belong to another descriptor, so a second close must not reach it.
  fd = -1;
}

Pty Pty::open(int columns, int rows) {
  Pty p;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  char name[256];
  if (::openpty(&p.master, &p.slave, name, nullptr, &ws) != 0) fail("openpty");
  p.slaveName = name;
  ::fcntl(p.master, F_SETFD, FD_CLOEXEC);
  ::fcntl(p.slave, F_SETFD, FD_CLOEXEC);
  return p;
}

void Pty::closeMaster() { closeFd(master); }
void Pty::closeSlave() { closeFd(slave); }

Pty::Pty(Pty&& other) noexcept
    : master(std::exchange(other.master, -1)),
      slave(std::exchange(other.slave, -1)),
      slaveName(std::move(other.slaveName)) {}

Pty& Pty::operator=(Pty&& other) noexcept {
  // Moving onto itself would otherwise close both ends and then keep -1.
  if (this != &other) {
    closeMaster();
    closeSlave();
    master = std::exchange(other.master, -1);
    slave = std::exchange(other.slave, -1);
    slaveName = std::move(other.slaveName);
  }
  return *this;
}

Pty::~Pty() {
  closeSlave();
  closeMaster();
}

Pipe Pipe::open() {
  Pipe p;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  p.read = fds[0];
  p.write = fds[1];
  return p;
}

void Pipe::closeRead() { closeFd(read); }
void Pipe::closeWrite() { closeFd(write); }

Pipe::Pipe(Pipe&& other) noexcept
    : read(std::exchange(other.read, -1)), write(std::exchange(other.write, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    closeRead();
    closeWrite();
    read = std::exchange(other.read, -1);
    write = std::exchange(other.write, -1);
  }
  return *this;
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      fail("write");
    }
    // A write may take only part: if 4096 of 10000 bytes go, the next round offers the other 5904.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool readUntil(int fd, std::string& into, std::string_view needle,
               std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (into.find(needle) == std::string::npos) {
    int left = msLeft(deadline);
    if (left == 0) return false;
    if (!readSome(fd, into, std::min(left, 100))) return into.find(needle) != std::string::npos;
  }
  return true;
}

void readFor(int fd, std::string& into, std::chrono::milliseconds quiet) {
  for (;;) {
    size_t before = into.size();
    if (!readSome(fd, into, static_cast<int>(quiet.count()))) return;
    // The wait starts afresh after each read, so input that keeps coming faster than `quiet` keeps
    // this loop running.
    if (into.size() == before) return;
  }
}

int unread(int fd) {
  // Stays 0 if the ioctl fails.
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

}  // namespace lorvane::testing
