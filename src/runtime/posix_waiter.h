// The door's sleeping place on Linux: poll() on the keyboard, the link and the
// signal wake pipe.
#pragma once

#include <functional>
#include <vector>

#include "runtime/wait.h"

namespace lorvane {

class PosixWaiter final : public Waiter {
 public:
  /// `wakeFd` is polled beside the sources (the signal wake pipe; -1 for
  /// none) and drained when it wakes. When neither source has a descriptor
  /// or a timeout, only a signal can end the wait: `onNothingToWaitFor` runs
  /// first and may end the program; if it comes back, the wait sleeps until
  /// a signal.
  explicit PosixWaiter(int wakeFd, std::function<void()> onNothingToWaitFor = {});

  /// Sleeps in poll() until a source has input or a hang-up, the smallest
  /// of the timeouts and `limitMs` runs out, or a signal arrives. A
  /// descriptor that has shown a hang-up once is not polled again while it
  /// still shows nothing else; the sleep is then cut to a few hundred ms to
  /// look at it again.
  void waitForInput(WaitSource keyboard, WaitSource link, int limitMs) override;
  /// CLOCK_MONOTONIC in ms.
  std::int64_t nowMs() override;

  /// How many times poll() has been entered (for tests of spinning).
  long pollCount() const { return polls_; }

 private:
  bool stillHungUp(int fd);

  int wakeFd_;
  std::function<void()> onNothingToWaitFor_;
  std::vector<int> hungUp_;  // descriptors that showed nothing but a hang-up
  long polls_ = 0;
};

}  // namespace lorvane
