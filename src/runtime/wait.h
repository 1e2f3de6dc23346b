// What a source of input asks of the door's one sleeping place.
#pragma once

namespace lorvane {

/// A descriptor to poll for input (-1 for none) and the longest the door may
/// sleep before this source must be asked again (-1 for no limit): a lone
/// Esc waiting to be told from a sequence, or a DCD line that wakes no poll.
struct WaitSource {
  int fd = -1;
  int timeoutMs = -1;
};

/// The door's sleeping place, used when a polling cycle finds nothing.
class Waiter {
 public:
  virtual ~Waiter() = default;
  /// Sleeps until one of the sources has input or a hang-up, a timeout of
  /// either runs out, or a signal the door acts on arrives.
  virtual void waitForInput(WaitSource keyboard, WaitSource link) = 0;
};

}  // namespace lorvane
