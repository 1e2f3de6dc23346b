#include "link/posix_line_device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/posix_fd.h"

namespace lorvane {
namespace {

constexpr const char* NOT_A_TERMINAL = "not a terminal device";
// A pty master (/dev/ptmx, /dev/pts/ptmx, or a node of the same device) is
// a new pty's far end on every open: nobody is ever on the line behind it.
constexpr const char* PTY_MASTER = "a pty master, not a terminal device";

void sayCannotOpen(int fd, const char* device, const char* reason) {
  std::string line = "lorvane: cannot open the caller's line ";
  line += device;
  line += ": ";
  line += reason;
  line += "\n";
  writeFully(fd, line, SAID_LINE_WAIT_MS);  // nowhere left to say it if it fails
}

}  // namespace

int openCallerDevice(const std::string& path, int errorFd) {
  // Only a terminal device is the caller's line: a stale regular file or a
  // FIFO at the path must never be written over or read as typing. The path
  // is looked at first, so that nothing else is even opened.
  const char* device = path.c_str();
  struct stat st {};
  if (stat(device, &st) != 0) {
    sayCannotOpen(errorFd, device, std::strerror(errno));
    return -1;
  }
  if (!S_ISCHR(st.st_mode)) {
    sayCannotOpen(errorFd, device, NOT_A_TERMINAL);
    return -1;
  }
  int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    sayCannotOpen(errorFd, device, std::strerror(errno));
    return -1;
  }
  if (!isatty(fd)) {  // a character device such as /dev/null
    close(fd);
    sayCannotOpen(errorFd, device, NOT_A_TERMINAL);
    return -1;
  }
  unsigned int ptyNumber = 0;
  if (ioctl(fd, TIOCGPTN, &ptyNumber) == 0) {  // only a master has a pty number
    close(fd);
    sayCannotOpen(errorFd, device, PTY_MASTER);
    return -1;
  }
  return fd;
}

}  // namespace lorvane
