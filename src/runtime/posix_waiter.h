// The door's sleeping place on Linux: poll() on the keyboard, the link and the
// signal wake pipe; a pause is a plain sleep.
#pragma once

#include <vector>

#include "runtime/signals.h"
#include "runtime/wait.h"

namespace lorvane {

class PosixWaiter final : public Waiter {
 public:
  /// `wakeFd` is polled beside the sources (the signal wake pipe; -1 for
  /// none) and drained when it wakes. Resizes and continues count from here.
  explicit PosixWaiter(int wakeFd);

  /// Sleeps in poll() until a source has input or a hang-up, the smallest
  /// of the timeouts and `limitMs` runs out, or a signal arrives. A
  /// descriptor that has shown a hang-up once is not polled again while it
  /// still shows nothing else; the sleep is then cut to a few hundred ms to
  /// look at it again. Resized once a SIGWINCH or SIGCONT came since the
  /// last wait; NothingCanAnswer at once, without a poll, when neither source
  /// has a descriptor or a timeout, or after a SIGHUP once a wait has come
  /// back since it (the first wait after a SIGHUP returns at once without a
  /// poll, so that the sources look at the hang-up themselves first);
  /// NothingCanAnswer too when poll fails other than by a signal (EINTR).
  WaitOutcome waitForInput(WaitSource keyboard, WaitSource link, int limitMs) override;
  /// nanosleep(), not poll(): whoever watches the door can tell the pause
  /// from the wait that follows it.
  void pause(int ms) override;
  /// CLOCK_MONOTONIC in ms.
  std::int64_t nowMs() override;

  /// How many times poll() has been entered (for tests of spinning).
  long pollCount() const { return polls_; }

 private:
  bool stillHungUp(int fd);
  // Resized when a resize or a continue came since the last look.
  WaitOutcome outcome();

  int wakeFd_;
  SignalsSeen resizes_{resizeSignals};
  SignalsSeen continues_{continueSignals};
  std::vector<int> hungUp_;  // descriptors that showed nothing but a hang-up
  long polls_ = 0;
  bool hangUpTold_ = false;  // a wait has come back since the SIGHUP
};

}  // namespace lorvane
