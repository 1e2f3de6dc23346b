// The start-up and memory baseline: a trivial C++ program, built as the door
// is, that sends the caller's bytes of the door's first menu in the same
// pieces (one write a line) and then waits for a byte on standard input.
#include <unistd.h>

#include <string>
#include <string_view>

#include "door/door_driver.h"

namespace {

void send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sendLine(std::string_view text) { send(std::string(text) + "\r\n"); }

}  // namespace

int main() {
  send("\r\n");
  send("\r\n");
  sendLine(lorvane::BANNER_TITLE);
  sendLine(lorvane::BANNER_CREDIT);
  send("\r\n");
  sendLine(lorvane::BANNER_HOME_BOARD);
  send("\r\n");
  for (std::string_view line : lorvane::MENU_LINES) sendLine(line);
  send(lorvane::MENU_PROMPT);
  char byte;
  while (::read(0, &byte, 1) < 0) {
  }
  return 0;
}
