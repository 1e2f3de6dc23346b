// The floor of the device road: the least a program can do there. Opens the
// caller's device (LORVANE_COM1) and puts it and its own terminal (the
// sysop's) in raw mode, shows the door's prompt on the caller's line, then
// sleeps in poll() on the line and the keyboard, and sends every byte the
// caller types back to the caller and to the sysop's terminal, until a CR or
// a hang-up. No screen, no carrier watch, no signals: what is left of the
// door's cost per key on this road is the kernel's.
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "door/door_driver.h"

namespace {

void makeRaw(int fd) {
  termios raw{};
  if (::tcgetattr(fd, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
  }
}

bool sendAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  const char* device = std::getenv("LORVANE_COM1");
  if (device == nullptr) return 2;
  const int line = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line < 0) return 2;
  makeRaw(line);
  makeRaw(0);
  const auto prompt = lorvane::MENU_PROMPT;
  if (!sendAll(line, prompt.data(), prompt.size())) return 1;
  char buf[256];
  for (;;) {
    pollfd fds[2] = {{line, POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0 && ::read(0, buf, sizeof buf) <= 0) return 0;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(line, buf, sizeof buf);
    if (n <= 0) return 0;
    const auto size = static_cast<std::size_t>(n);
    if (!sendAll(line, buf, size) || !sendAll(1, buf, size)) return 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (buf[i] == '\r') return 0;
    }
  }
}
