// The local keyboard on Linux: a terminal on standard input (raw, with the
// keys decoded into PC keys), or a plain stream of bytes.
#pragma once

#include <memory>

#include "keyboard/key_decoder.h"
#include "keyboard/keyboard.h"
#include "runtime/tty_settings.h"

namespace lorvane {

/// A terminal on `fd`, set raw while the keyboard lives: no line editing, no
/// echo, no signal keys (Ctrl-C is the byte 3), no flow control (Ctrl-S and
/// Ctrl-Q are bytes), no CR to LF (Enter is 13; an LF, as a line-mode
/// console passes Enter on, is 13 too). Output settings stay as found.
/// The settings are put back by the destructor, or an emergency end. After
/// a SIGCONT they are set again, since a shell may have put its own on the
/// terminal while the door was stopped. From a background process group of
/// its controlling terminal the keyboard takes neither the terminal nor its
/// keys until the door is in the foreground.
class TtyKeyboard final : public Keyboard {
 public:
  explicit TtyKeyboard(int fd);
  TtyKeyboard(const TtyKeyboard&) = delete;
  TtyKeyboard& operator=(const TtyKeyboard&) = delete;

  /// Never waits; one key per call in the order typed. A read error or end of
  /// file (the terminal went away) ends the keys for good.
  Text pollKey() override;
  /// The terminal's input queue flushed, and what the decoder holds dropped.
  /// Behind the shell the queue is the shell's: it is flushed once the door
  /// takes the terminal again.
  void discardKeys() override;
  /// The terminal, until its input has ended; while an Esc is held, the ms
  /// until it becomes the Esc key.
  WaitSource waitSource() override;

 private:
  void readWaiting(std::int64_t nowMs);

  int fd_;
  int eraseByte_ = 127;
  KeyDecoder decoder_;
  // Raw while the door is in front; left to the shell while it is behind.
  TtySettings terminal_;
  bool ended_ = false;
  bool flushOnTake_ = false;  // keys were thrown away while behind the shell
  Readiness seen_;  // what the last sleep saw on fd_
};

/// Standard input that is no terminal: each byte is one key as it is, but
/// for LF, which is Enter as EnterFromLineFeed tells (a pipe gives LF for the
/// Enter key). Reads one byte at a time, so input meant for whatever runs
/// after the door stays unread. At end of input (or a read error) no more
/// keys come and nothing is polled.
class StreamKeyboard final : public Keyboard {
 public:
  explicit StreamKeyboard(int fd) : fd_(fd) {}
  Text pollKey() override;
  /// Throws nothing away: what waits may be meant for what runs next.
  void discardKeys() override {}
  WaitSource waitSource() override;

 private:
  int fd_;
  EnterFromLineFeed enter_;
  bool ended_ = false;
  Readiness seen_;  // what the last sleep saw on fd_
};

/// The local keyboard for `fd`: none when the link is stdio, a TtyKeyboard on
/// a terminal, a StreamKeyboard otherwise.
std::unique_ptr<Keyboard> makeKeyboard(int fd, bool linkIsStdio);

}  // namespace lorvane
