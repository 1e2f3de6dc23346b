#include "keyboard/key_decoder.h"

#include <algorithm>

namespace lorvane {
namespace {

constexpr unsigned char ESC = 27;
constexpr unsigned char BACKSPACE = 8;
// A sequence longer than this without its final byte is garbage, not a key.
constexpr std::size_t SEQUENCE_MAX = 32;

// A string sequence's end: ST (Esc then this byte), or BEL as xterm takes it.
constexpr unsigned char ST_FINAL = '\\';
constexpr unsigned char BEL = 7;
// An X10 mouse report: "Esc [ M" and then these many bytes, of any value.
constexpr int MOUSE_REPORT_BYTES = 3;

bool isFinal(unsigned char b) { return b >= 0x40 && b <= 0x7E; }
// What follows Esc to open a string sequence that a terminal may send as a
// reply: OSC, DCS, APC and PM.
bool opensString(unsigned char b) { return b == ']' || b == 'P' || b == '_' || b == '^'; }
bool isParameter(unsigned char b) { return b >= 0x20 && b <= 0x3F; }

// The key of a final byte shared by the CSI and SS3 forms (xterm, VT100).
unsigned char letterKey(unsigned char final) {
  switch (final) {
    case 'A': return scan::UP;
    case 'B': return scan::DOWN;
    case 'C': return scan::RIGHT;
    case 'D': return scan::LEFT;
    case 'H': return scan::HOME;
    case 'F': return scan::END;
    case 'P': return scan::F1;
    case 'Q': return scan::F1 + 1;
    case 'R': return scan::F1 + 2;
    case 'S': return scan::F1 + 3;
    default: return scan::UNKNOWN;
  }
}

// The key of "CSI n ~" (VT220, linux console, rxvt); modifiers after ';' do
// not matter.
unsigned char tildeKey(int n) {
  switch (n) {
    case 1: case 7: return scan::HOME;
    case 2: return scan::INS;
    case 3: return scan::DEL;
    case 4: case 8: return scan::END;
    case 5: return scan::PGUP;
    case 6: return scan::PGDN;
    case 11: case 12: case 13: case 14: case 15:
      return static_cast<unsigned char>(scan::F1 + (n - 11));
    case 17: case 18: case 19: case 20: case 21:
      return static_cast<unsigned char>(scan::F1 + 5 + (n - 17));
    case 23: return scan::F11;
    case 24: return scan::F12;
    default: return scan::UNKNOWN;
  }
}

// The first decimal parameter of a parameter string, -1 when there is none.
int firstParameter(std::string_view params) {
  int n = -1;
  for (char c : params) {
    if (c < '0' || c > '9') break;
    n = (n < 0 ? 0 : n) * 10 + (c - '0');
    if (n > 9999) return -1;
  }
  return n;
}

}  // namespace

unsigned char altScanCode(unsigned char c) {
  // Scan codes of the letter keys, row by row of the PC keyboard.
  static constexpr unsigned char LETTERS[26] = {
      30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,  // A..M
      49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,  // N..Z
  };
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - ('a' - 'A'));
  if (c >= 'A' && c <= 'Z') return LETTERS[c - 'A'];
  if (c >= '1' && c <= '9') return static_cast<unsigned char>(scan::ALT_1 + (c - '1'));
  if (c == '0') return static_cast<unsigned char>(scan::ALT_1 + 9);
  return scan::UNKNOWN;
}

KeyDecoder::KeyDecoder(int eraseByte) {
  bool control = (eraseByte >= 0 && eraseByte < 32) || eraseByte == 127;
  erase_ = (control && eraseByte != ESC) ? eraseByte : -1;
}

void KeyDecoder::feed(std::string_view bytes, std::int64_t nowMs) {
  if (bytes.empty()) return;
  resolveIfStale(nowMs);
  for (char c : bytes) take(static_cast<unsigned char>(c));
  heldSince_ = nowMs;
}

Text KeyDecoder::next(std::int64_t nowMs) {
  if (ready_.empty()) resolveIfStale(nowMs);
  if (ready_.empty()) return {};
  Text key = std::move(ready_.front());
  ready_.pop_front();
  return key;
}

int KeyDecoder::msUntilReady(std::int64_t nowMs) const {
  if (!ready_.empty()) return 0;
  if (held_.empty()) return -1;
  std::int64_t left = heldSince_ + ESC_WAIT_MS - nowMs;
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, ESC_WAIT_MS));
}

void KeyDecoder::resolveIfStale(std::int64_t nowMs) {
  if (!held_.empty() && nowMs - heldSince_ >= ESC_WAIT_MS) resolveHeld();
}

// What a sequence cut short by silence stands for: Esc alone is the Esc key,
// "Esc O" and "Esc P" are Alt-O and Alt-P, the opening of another string
// alone is Esc and that byte; anything longer is a key we cannot name.
void KeyDecoder::resolveHeld() {
  const bool bare = held_.size() == 2 && !stringEsc_;
  if (held_.size() == 1) {
    emitByte(ESC);
  } else if (bare && (held_[1] == 'O' || held_[1] == 'P')) {
    emitExtended(altScanCode(static_cast<unsigned char>(held_[1])));
  } else if (bare && inString_) {
    emitByte(ESC);
    emitByte(static_cast<unsigned char>(held_[1]));
  } else {
    emitExtended(scan::UNKNOWN);
    // A string's Esc that silence followed is the Esc key after it.
    if (stringEsc_) emitByte(ESC);
  }
  held_.clear();
  inString_ = stringEsc_ = false;
  mouseLeft_ = 0;
}

// Every byte up to ST or BEL belongs to the string, control and high bytes
// too. An Esc followed by anything but the end of ST ends the string there
// and begins a sequence of its own.
void KeyDecoder::takeInString(unsigned char b) {
  if (held_.size() < 3) held_.push_back(static_cast<char>(b));
  if (stringEsc_) {
    held_.clear();
    inString_ = stringEsc_ = false;
    emitExtended(scan::UNKNOWN);
    if (b != ST_FINAL) {
      take(ESC);
      take(b);
    }
    return;
  }
  if (b == ESC) {
    stringEsc_ = true;
  } else if (b == BEL) {
    held_.clear();
    inString_ = false;
    emitExtended(scan::UNKNOWN);
  }
}

void KeyDecoder::take(unsigned char b) {
  if (held_.empty()) {
    if (b == ESC) {
      enter_.key(b);
      held_.push_back(static_cast<char>(b));
    } else if (erase_ >= 0 && b == erase_) {
      enter_.key(b);
      emitByte(BACKSPACE);
    } else if (const int key = enter_.key(b); key >= 0) {
      emitByte(static_cast<unsigned char>(key));
    }
    return;
  }
  if (inString_) {
    takeInString(b);
    return;
  }
  if (mouseLeft_ > 0) {
    if (--mouseLeft_ == 0) {
      held_.clear();
      emitExtended(scan::UNKNOWN);
    }
    return;
  }

  if (held_.size() == 1) {
    if (opensString(b)) {
      held_.push_back(static_cast<char>(b));
      inString_ = true;
    } else if (b == '[' || b == 'O') {
      held_.push_back(static_cast<char>(b));
    } else if (altScanCode(b) != scan::UNKNOWN) {
      held_.clear();
      emitExtended(altScanCode(b));
    } else {
      // Esc then some other byte: the Esc key, then that byte on its own.
      resolveHeld();
      take(b);
    }
    return;
  }

  bool csi = held_[1] == '[';
  // The linux console's F1..F5: "Esc [ [" and one letter.
  if (csi && held_.size() >= 3 && held_[2] == '[') {
    if (isFinal(b)) {
      held_.clear();
      emitExtended(b >= 'A' && b <= 'E' ? static_cast<unsigned char>(scan::F1 + (b - 'A'))
                                        : scan::UNKNOWN);
    } else {
      resolveHeld();
      take(b);
    }
    return;
  }
  if (csi && held_.size() == 2 && b == '[') {
    held_.push_back(static_cast<char>(b));
    return;
  }
  // "Esc [ M" with no parameters is an X10 mouse report: its three bytes
  // follow, whatever their values.
  if (csi && held_.size() == 2 && b == 'M') {
    held_.push_back(static_cast<char>(b));
    mouseLeft_ = MOUSE_REPORT_BYTES;
    return;
  }

  if (isParameter(b)) {
    held_.push_back(static_cast<char>(b));
    if (held_.size() > SEQUENCE_MAX) resolveHeld();
    return;
  }
  if (isFinal(b)) {
    held_.push_back(static_cast<char>(b));
    std::string seq;
    seq.swap(held_);
    emitSequence(seq);
    return;
  }
  // A control byte inside a sequence: the sequence is broken off there and
  // the byte counts on its own.
  resolveHeld();
  take(b);
}

void KeyDecoder::emitSequence(std::string_view seq) {
  unsigned char final = static_cast<unsigned char>(seq.back());
  std::string_view params = seq.substr(2, seq.size() - 3);
  if (seq[1] == '[') {
    if (final == '~') {
      emitExtended(tildeKey(firstParameter(params)));
    } else if (final == 'Z') {
      emitExtended(scan::SHIFT_TAB);
    } else {
      emitExtended(letterKey(final));
    }
  } else {
    emitExtended(letterKey(final));
  }
}

void KeyDecoder::emitByte(unsigned char b) { ready_.emplace_back(1, static_cast<char>(b)); }

void KeyDecoder::emitExtended(unsigned char code) {
  Text key;
  key.push_back('\0');
  key.push_back(static_cast<char>(code));
  ready_.push_back(std::move(key));
}

}  // namespace lorvane
