// What a source of input asks of the door's one sleeping place.
#pragma once

#include <cstdint>
#include <ctime>

namespace lorvane {

/// What the kernel last said about a source's descriptor: the door's last
/// sleep (the waiter's poll), or the source's own look (a read that took all
/// that waited). The source keeps it and uses it instead of asking the kernel
/// again on every polling cycle. Bytes that come later wake the next sleep at
/// once, so nothing is missed; and since a source may be asked in a loop that
/// never sleeps, a report holds only for REPORT_HOLDS_NS from its first use.
class Readiness {
 public:
  static constexpr std::int64_t REPORT_HOLDS_NS = 10'000'000;

  /// The waiter: poll() gave `events` for the descriptor (0: nothing there).
  void tell(short events) {
    known_ = true;
    events_ = events;
    firstUseNs_ = 0;
  }
  /// The source's own look at `nowNs`.
  void note(short events, std::int64_t nowNs) {
    tell(events);
    firstUseNs_ = nowNs;
  }
  /// Nothing is known: the source asks the kernel itself.
  void forget() { known_ = false; }
  /// Whether a report holds at `nowNs` (on a monotonic clock).
  bool holds(std::int64_t nowNs) {
    if (!known_) return false;
    if (firstUseNs_ == 0) firstUseNs_ = nowNs;
    if (nowNs - firstUseNs_ < REPORT_HOLDS_NS) return true;
    known_ = false;
    return false;
  }
  /// The events of the report (meaningful while it holds).
  short events() const { return events_; }
  /// The events are taken in (read): nothing else is known to wait.
  void taken() { events_ = 0; }

 private:
  bool known_ = false;
  short events_ = 0;
  std::int64_t firstUseNs_ = 0;
};

/// The clock of the reports' hold and the link's carrier looks (ns, monotonic):
/// the kernel's tick clock, a few ms coarse, which a process reads for a
/// quarter of the cost of the precise one. The sources read it several times
/// on every key; the spans it measures are ten ms and more.
inline std::int64_t reportClockNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // answered in user space
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

/// The precise monotonic clock in ms: the door's timeouts and limits.
inline std::int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

/// A descriptor to poll for input (-1 for none) and the longest the door may
/// sleep before this source must be asked again (-1 for no limit): a lone
/// Esc waiting to be told from a sequence, or a DCD line that wakes no poll.
/// `seen`, when set, is where the waiter tells what it saw on `fd`.
struct WaitSource {
  int fd = -1;
  int timeoutMs = -1;
  Readiness* seen = nullptr;
};

/// What a wait saw, for the door to act on.
enum class WaitOutcome {
  /// Input or a hang-up on a source, a timeout or the limit ran out, or a
  /// signal came that asks nothing of the screen: the sources are asked again.
  Woken,
  /// The sysop's window was resized, or the door went on after a stop,
  /// since the last wait: the local screen is to follow.
  Resized,
  /// Nothing can ever end the wait: neither source has a descriptor or a
  /// timeout (the caller's line and the keyboard have both ended), or a
  /// hang-up came. Returned at once, without sleeping.
  NothingCanAnswer,
};

/// The door's sleeping place, used when a polling cycle finds nothing (and
/// for the pause before the console's wait for a key), and the clock its
/// limits on waiting are measured by.
class Waiter {
 public:
  virtual ~Waiter() = default;
  /// Sleeps until one of the sources has input or a hang-up, a timeout of
  /// either runs out, `limitMs` pass (-1: no limit; the door's own limit on
  /// waiting, which unlike a source's timeout does not count as something
  /// to wait for), or a signal the door acts on arrives; says what it saw.
  /// A source's `seen` is made to forget what it knew before the sleep, and
  /// is then told what the sleep saw on its descriptor.
  virtual WaitOutcome waitForInput(WaitSource keyboard, WaitSource link, int limitMs) = 0;
  /// Sleeps `ms` with no source looked at, cut short by a hang-up (SIGHUP):
  /// the pause before the console's wait for a key.
  virtual void pause(int ms) = 0;
  /// Now, in ms on a monotonic clock: where the limits on waiting stand.
  virtual std::int64_t nowMs() = 0;
};

}  // namespace lorvane
