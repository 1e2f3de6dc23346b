// Signals the door acts on. Handlers only set flags (and wake the waiter), or
// put back the terminal and port before the process dies; the door looks at
// the flags at its own steps.
#pragma once

#include <csignal>

namespace lorvane {

/// True once a SIGHUP has arrived: the caller's line (or the sysop's
/// terminal) is gone.
bool hangupSignalled();

/// How many SIGWINCH have arrived: the sysop's terminal was resized each
/// time. Compare with a count noted earlier.
unsigned long resizeSignals();

/// How many SIGCONT have arrived: each time the door may have been stopped
/// and gone on, and a shell may have set the terminal its own way and written
/// over the screen meanwhile. Compare with a count noted earlier.
unsigned long continueSignals();

/// One of those counts as last looked at, for a part that acts once on
/// whatever number of signals came since its last look.
class SignalsSeen {
 public:
  /// Notes `count` (resizeSignals or continueSignals) as it is now.
  explicit SignalsSeen(unsigned long (*count)()) : count_(count), seen_(count()) {}
  /// True when more have arrived since the last look (or the construction);
  /// each such look notes the count anew.
  bool takeNew() {
    const unsigned long now = count_();
    if (now == seen_) return false;
    seen_ = now;
    return true;
  }

 private:
  unsigned long (*count_)();
  unsigned long seen_;
};

/// Sets the door's dispositions; later calls do nothing. Ignored: SIGINT,
/// SIGQUIT, SIGTSTP (no local stop key), SIGTTOU, SIGPIPE, SIGXFSZ. SIGHUP
/// sets the hang-up flag and wakes the waiter; SIGWINCH and SIGCONT are
/// counted and wake it too. Every other signal whose
/// default action ends the process (SIGTERM, SIGALRM, SIGUSR1/2, SIGXCPU,
/// SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, the real-time signals and
/// the crash signals) puts back every remembered setting
/// (emergencyRestoreAll) and then ends the process as killed by that signal.
/// Every signal it acts on is let through, whatever mask the door inherited.
/// Not for signal handlers.
void installSignalHandlers();

/// The signals that stop the door from outside (all of the above but the
/// crash signals, plus SIGHUP, SIGINT and SIGQUIT): a step that must not be
/// cut short, such as the drop file's rewrite, blocks these while it runs.
sigset_t stopSignals();

/// The read end of the pipe a SIGHUP, SIGWINCH or SIGCONT writes to, for the
/// waiter to poll; -1 before installSignalHandlers.
int signalWakeFd();

}  // namespace lorvane
