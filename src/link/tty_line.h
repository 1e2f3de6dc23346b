// A terminal set up as the caller's line, and put back as it was found.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/tty_settings.h"

namespace lorvane {

/// A terminal as the caller's line: its settings (exact speeds included) in
/// a TtySettings guard, and on top of it the line's own rate set exactly
/// and its modem lines. restore (or the destructor) puts back all setUp
/// changed. On a line the door closes itself HUPCL stays off, since closing
/// with it on hangs up the caller; a line the door shares (its own standard
/// input and output) gets HUPCL back as found too.
class TtyLineGuard {
 public:
  TtyLineGuard() = default;
  ~TtyLineGuard() { restore(); }
  TtyLineGuard(const TtyLineGuard&) = delete;
  TtyLineGuard& operator=(const TtyLineGuard&) = delete;

  /// Saves the settings of the terminal on `fd` (and remembers them for an
  /// emergency end), then sets it raw, receiver on, CLOCAL on, HUPCL off, no
  /// flow control, reads not blocking, DTR and RTS raised; with `rate` > 0
  /// also that rate (exact where the driver allows it, otherwise the nearest
  /// standard speed), `dataBits` (modulo rule), no parity, one stop bit.
  /// `doorCloses`: the door closes this line itself, so HUPCL stays off
  /// after restore. Returns false and changes nothing when `fd` is no terminal.
  bool setUp(int fd, std::int32_t rate, int dataBits, bool doorCloses);

  /// Sets again the settings setUp left in force once a SIGCONT has come
  /// since setUp or the last look (while the door was stopped, a shell may
  /// have put its own on the terminal). Does nothing when nothing is set up.
  void followContinue();

  /// Waits a bounded time for queued output to leave; with `discardLeft`
  /// discards what is still queued then, so that closing cannot block.
  void drainOutput(bool discardLeft);

  /// Puts back every setting setUp changed and the modem lines as found (HUPCL
  /// off where the door closes the line). Does nothing when nothing is set up.
  void restore();

  /// True when the terminal's modem lines (and so DCD) can be read.
  bool modemLinesReadable() const { return modemLinesReadable_; }

 private:
  int fd_ = -1;
  std::optional<TtySettings> settings_;  // while set up
  int linesToDrop_ = 0;                  // modem lines setUp raised that were off
  bool modemLinesReadable_ = false;
  int linesSlot_ = -1;
};

/// DCD on the terminal on `fd`: 1 up, 0 down (also when the line is hung
/// up), -1 when it has no modem lines to read.
int ttyCarrierDetect(int fd);

}  // namespace lorvane
