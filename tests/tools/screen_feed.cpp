// Feeds screen operations from a script through the local display on
// standard output (a terminal: the drawn screen), then names the pane with
// an OSC title so a watcher knows every byte before it has been read, and
// waits to be killed (at most a minute).
//
// Script lines: "C" (screenClear), "W <hex>" (screenWrite), "L <hex>"
// (screenWriteLine); <hex> is the text as two hex digits a byte.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "runtime/posix_fd.h"
#include "screen/terminal_display.h"

namespace {

bool fromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: screen_feed SCRIPT TITLE\n";
    return 2;
  }
  std::ifstream script(argv[1]);
  if (!script) {
    std::cerr << "screen_feed: cannot read " << argv[1] << "\n";
    return 2;
  }
  auto display = lorvane::makeLocalDisplay(STDOUT_FILENO, false);
  std::string line;
  while (std::getline(script, line)) {
    if (line.empty()) continue;
    std::string text;
    if (line.size() > 2 && !fromHex(line.substr(2), text)) return 2;
    switch (line[0]) {
      case 'C': display->screenClear(); break;
      case 'W': display->screenWrite(text); break;
      case 'L': display->screenWriteLine(text); break;
      default: return 2;
    }
  }
  const std::string title = std::string("\x1b]2;") + argv[2] + "\x07";
  lorvane::writeFully(STDOUT_FILENO, title, 5000);
  for (int i = 0; i < 60; ++i) ::sleep(1);
  return 0;
}
