// The console's wait for any key, which the failure report gives: through
// the door's own keyboard and waiter, so the keyboard's rules (raw, behind
// the shell, after a continue) and the waiter's (signals, a hang-up) hold
// for it as they do at the prompt.
#pragma once

#include <cstdint>

#include "keyboard/keyboard.h"
#include "runtime/wait.h"

namespace lorvane {

/// The pause before the wait for a key: keys typed during it are thrown away.
inline constexpr int KEY_WAIT_PAUSE_MS = 500;

/// The pause (the waiter's), the keys typed until its end thrown away, then
/// one key; what is left of it after is thrown away too. Ends by itself once
/// `limitMs` have passed since the call (-1: no limit), and at once when the
/// waiter says nothing can answer (a hang-up, the keyboard gone). The
/// caller's line plays no part.
void waitForAnyKey(Keyboard& keyboard, Waiter& waiter, std::int64_t limitMs,
                   int pauseMs = KEY_WAIT_PAUSE_MS);

}  // namespace lorvane
