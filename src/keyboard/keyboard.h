// The local keyboard poll.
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
  /// What the door polls while it waits for a key, and where the waiter
  /// tells the keyboard what it saw.
  virtual WaitSource waitSource() = 0;
};

/// A keyboard with no keys (the caller is on stdio).
class NullKeyboard final : public Keyboard {
 public:
  Text pollKey() override { return {}; }
  WaitSource waitSource() override { return {}; }
};

}  // namespace lorvane
