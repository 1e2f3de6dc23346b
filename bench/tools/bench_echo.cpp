// The echo baseline: the bare round trip through a pty. Puts its terminal in
// raw mode, shows the door's prompt (so the probe knows it is ready), then
// sends back every byte it reads until the line ends (a CR, or a hang-up).
#include <termios.h>
#include <unistd.h>

#include "door/door_driver.h"

int main() {
  termios raw{};
  if (::tcgetattr(0, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(0, TCSANOW, &raw);
  }
  const auto prompt = lorvane::MENU_PROMPT;
  if (::write(1, prompt.data(), prompt.size()) < 0) return 1;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    if (::write(1, buf, static_cast<std::size_t>(n)) < 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\r') return 0;
    }
  }
}
