// Signals the door acts on. Handlers only set flags (and wake the waiter);
// the door looks at the flags at its own steps.
#pragma once

namespace lorvane {

/// True once a SIGHUP has arrived: the caller's line is gone.
bool hangupSignalled();

}  // namespace lorvane
