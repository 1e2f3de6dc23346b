#include "screen/terminal_display.h"

#include <string>

#include "runtime/signals.h"
#include "screen/plain_display.h"

namespace lorvane {
namespace {

constexpr TerminalSize DEFAULT_SIZE{80, 25};

// How long a frame waits for a terminal that takes no output (a stalled
// session) before it is dropped and the whole picture drawn the next time. A
// terminal that keeps up takes a frame at once; kept short so that the door,
// which waits here rather than for the caller, still notices a hang-up
// within half a second (the frame, then the clear and the carrier message).
constexpr int TERMINAL_WRITE_WAIT_MS = 150;

}  // namespace

TerminalDisplay::TerminalDisplay(int fd) : TerminalDisplay(fd, terminalSize(fd).value_or(DEFAULT_SIZE)) {}

TerminalDisplay::TerminalDisplay(int fd, int width, int rows)
    : fd_(fd),
      own_(openTerminalForWriting(fd)),
      resizes_(resizeSignals),
      continues_(continueSignals),
      screen_(width, rows),
      renderer_(screen_) {}

// A continue counts as a resize: while the door was stopped a shell wrote
// over the screen, and the window may have changed.
bool TerminalDisplay::takeResize() {
  // Both looked at, so that each notes what has come.
  const bool resized = resizes_.takeNew();
  const bool continued = continues_.takeNew();
  if (!resized && !continued) return false;
  if (const auto size = terminalSize(fd_)) {
    renderer_.resize(size->width, size->rows);
  } else {
    renderer_.invalidate();
  }
  return true;
}

void TerminalDisplay::followResize() {
  if (takeResize()) flush();
}

void TerminalDisplay::screenClear() {
  screen_.screenClear();
  flush();
}

void TerminalDisplay::screenWrite(std::string_view text) {
  screen_.screenWrite(text);
  flush();
}

void TerminalDisplay::screenWriteLine(std::string_view text) {
  screen_.screenWriteLine(text);
  flush();
}

void TerminalDisplay::flush() {
  takeResize();
  const ScreenChanges changes = screen_.takeChanges();
  if (gone_) return;
  const std::string bytes = renderer_.frame(screen_, changes);
  if (bytes.empty()) return;
  // A terminal: never a pipe or socket, so written as it is.
  switch (writeFully(out(), bytes, TERMINAL_WRITE_WAIT_MS, WriteWay::Plain)) {
    case WriteOutcome::Written:
      break;
    case WriteOutcome::Dropped:
      renderer_.invalidate();  // part of a frame may be on the terminal: draw it all next time
      break;
    case WriteOutcome::Closed:
      gone_ = true;
      break;
  }
}

std::unique_ptr<LocalDisplay> makeLocalDisplay(int fd, bool linkIsStdio) {
  if (linkIsStdio) return std::make_unique<NullDisplay>();
  if (isTerminal(fd)) return std::make_unique<TerminalDisplay>(fd);
  return std::make_unique<PlainDisplay>(fd);
}

}  // namespace lorvane
