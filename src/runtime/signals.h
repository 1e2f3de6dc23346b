// Signals the door acts on. Handlers only set flags (and wake the waiter), or
// put back the terminal and port before the process dies; the door looks at
// the flags at its own steps.
#pragma once

namespace lorvane {

/// True once a SIGHUP has arrived: the caller's line (or the sysop's
/// terminal) is gone.
bool hangupSignalled();

/// How many SIGWINCH have arrived: the sysop's terminal was resized each
/// time. Compare with a count noted earlier.
unsigned long resizeSignals();

/// Sets the door's dispositions; later calls do nothing. Ignored: SIGINT,
/// SIGQUIT, SIGTSTP (no local stop key), SIGTTOU, SIGPIPE, SIGXFSZ. SIGHUP
/// sets the hang-up flag and wakes the waiter; SIGWINCH counts a resize and
/// wakes the waiter. SIGTERM and the crash signals
/// put back every remembered setting (emergencyRestoreAll) and then end the
/// process as killed by that signal. Not for signal handlers.
void installSignalHandlers();

/// The read end of the pipe a SIGHUP or SIGWINCH writes to, for the waiter to poll; -1
/// before installSignalHandlers.
int signalWakeFd();

}  // namespace lorvane
