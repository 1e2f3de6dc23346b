// The local keyboard: the poll for a key, and the keys thrown away.
#pragma once

#include "runtime/text.h"
#include "runtime/wait.h"

namespace lorvane {

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  /// Returns at once: the empty text (no key), one byte (an ordinary key), or
  /// the two bytes 0 and a scan code (an extended key). One key per call, in
  /// the order typed.
  virtual Text pollKey() = 0;
  /// Throws away every key typed and not yet polled, and what is held of
  /// one not yet complete. Keys the door may not take (a terminal behind the
  /// shell, a stream whose bytes may be meant for what runs next) are left.
  virtual void discardKeys() = 0;
  /// What the door polls while it waits for a key, and where the waiter
  /// tells the keyboard what it saw.
  virtual WaitSource waitSource() = 0;
};

/// A keyboard with no keys (the caller is on stdio).
class NullKeyboard final : public Keyboard {
 public:
  Text pollKey() override { return {}; }
  void discardKeys() override {}
  WaitSource waitSource() override { return {}; }
};

}  // namespace lorvane
