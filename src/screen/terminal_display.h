// The local side on Linux: the screen model drawn on a terminal, and the
// choice among it, the plain stream and nothing.
#pragma once

#include <memory>
#include <string_view>

#include "runtime/posix_fd.h"
#include "runtime/signals.h"
#include "screen/local_display.h"
#include "screen/local_screen.h"
#include "screen/screen_renderer.h"
#include "screen/tty_output.h"

namespace lorvane {

/// The local screen on a terminal: each operation changes the model, then
/// one write sends the frame that brings the terminal along. Output stops
/// quietly once the terminal is gone. The model keeps the size found at the
/// start; after a SIGWINCH the terminal's new size is read and the picture
/// drawn again whole, placed in the new window (see ScreenRenderer::resize);
/// after a SIGCONT too, since a shell may have written over it meanwhile.
class TerminalDisplay final : public LocalDisplay {
 public:
  /// A screen of the terminal's size on `fd` (80 by 25 when it cannot be
  /// read). `fd` stays the caller's; nothing is written until the first
  /// operation.
  explicit TerminalDisplay(int fd);
  /// A screen of `width` by `rows` on `fd`, whatever the terminal's size.
  TerminalDisplay(int fd, int width, int rows);

  void screenClear() override;
  void screenWrite(std::string_view text) override;
  void screenWriteLine(std::string_view text) override;
  void followResize() override;

  const LocalScreen& screen() const { return screen_; }

 private:
  TerminalDisplay(int fd, TerminalSize size) : TerminalDisplay(fd, size.width, size.rows) {}
  // True when a resize or a continue came since the last look; the renderer
  // then knows the terminal's size anew and draws the whole picture.
  bool takeResize();
  void flush();

  int fd_;
  // The terminal opened again without blocking, where that works; frames go
  // there, so a terminal that takes no output cannot hold the door.
  Descriptor own_;
  int out() const { return own_.get() >= 0 ? own_.get() : fd_; }
  bool gone_ = false;
  SignalsSeen resizes_;
  SignalsSeen continues_;
  LocalScreen screen_;
  ScreenRenderer renderer_;
};

/// The local side for standard output `fd`: nothing when the caller's link
/// is on standard input and output, the drawn screen when `fd` is a
/// terminal, the plain byte stream otherwise.
std::unique_ptr<LocalDisplay> makeLocalDisplay(int fd, bool linkIsStdio);

}  // namespace lorvane
