// Terminal input bytes to PC keys: ordinary bytes as they are, the terminal's
// erase byte as Backspace (8), a lone LF as Enter (13), and the escape
// sequences of cursor, editing and function keys (and Esc with a letter or
// digit, which is Alt with it) as the two bytes 0 and the PC scan code; the
// terminal's own replies (string sequences, mouse reports) as one key of no
// name each. Pure: the caller passes the time in.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "runtime/text.h"

namespace lorvane {

/// PC scan codes of the extended keys the decoder gives.
namespace scan {
inline constexpr unsigned char UNKNOWN = 0;
inline constexpr unsigned char SHIFT_TAB = 15;
inline constexpr unsigned char F1 = 59;  // F1..F10 are 59..68
inline constexpr unsigned char HOME = 71;
inline constexpr unsigned char UP = 72;
inline constexpr unsigned char PGUP = 73;
inline constexpr unsigned char LEFT = 75;
inline constexpr unsigned char RIGHT = 77;
inline constexpr unsigned char END = 79;
inline constexpr unsigned char DOWN = 80;
inline constexpr unsigned char PGDN = 81;
inline constexpr unsigned char INS = 82;
inline constexpr unsigned char DEL = 83;
inline constexpr unsigned char F11 = 133;
inline constexpr unsigned char F12 = 134;
inline constexpr unsigned char ALT_1 = 120;  // Alt-1..Alt-9 are 120..128, Alt-0 129
}  // namespace scan

/// How long an Esc waits for the rest of a sequence (or the letter of an Alt
/// key) before it counts as the Esc key alone.
inline constexpr std::int64_t ESC_WAIT_MS = 50;

/// The PC scan code of the key that types the letter or digit `c` (either
/// case), or scan::UNKNOWN for any other byte.
unsigned char altScanCode(unsigned char c);

/// The Enter key as a line-mode console or a pipe gives it: a lone LF is
/// Enter (13), and the LF right after a CR is the second byte of that same
/// Enter, no key of its own. Every other byte is the key it is.
class EnterFromLineFeed {
 public:
  /// The key that the byte `b`, next in the order typed, stands for; -1 for
  /// none.
  int key(unsigned char b) {
    const bool afterCr = afterCr_;
    afterCr_ = b == '\r';
    if (b != '\n') return b;
    return afterCr ? -1 : '\r';
  }

 private:
  bool afterCr_ = false;
};

class KeyDecoder {
 public:
  /// `eraseByte` is the terminal's erase character (given as 8 to the door);
  /// -1, or a printable byte, maps nothing.
  explicit KeyDecoder(int eraseByte = 127);

  /// Takes bytes that arrived at `nowMs` (a monotonic clock in milliseconds).
  void feed(std::string_view bytes, std::int64_t nowMs);
  /// The next key in the order typed (one byte, or 0 and a scan code), or the
  /// empty text when none is complete at `nowMs`.
  Text next(std::int64_t nowMs);
  /// 0 when a key is ready, the milliseconds until a held Esc becomes a key
  /// of its own, or -1 when nothing is held.
  int msUntilReady(std::int64_t nowMs) const;

 private:
  void take(unsigned char b);
  void takeInString(unsigned char b);
  void resolveHeld();
  void resolveIfStale(std::int64_t nowMs);
  void emitByte(unsigned char b);
  void emitExtended(unsigned char code);
  void emitSequence(std::string_view seq);

  int erase_;
  EnterFromLineFeed enter_;
  std::string held_;            // an escape sequence not yet complete
  // Within a string sequence (OSC, DCS, APC, PM) held_ keeps its introducer
  // and at most one byte of what follows; the rest is only counted through.
  bool inString_ = false;
  bool stringEsc_ = false;      // the string's last byte was Esc: ST if "\\" follows
  int mouseLeft_ = 0;           // bytes still to come of an X10 mouse report
  std::int64_t heldSince_ = 0;  // arrival of its last byte
  std::deque<Text> ready_;
};

}  // namespace lorvane
