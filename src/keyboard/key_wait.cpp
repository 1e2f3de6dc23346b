#include "keyboard/key_wait.h"

#include <algorithm>
#include <climits>

namespace lorvane {
namespace {

// Polls the keyboard, sleeping in the waiter between polls, until a key
// comes, the waiter's clock reaches `untilMs` (-1: never) or nothing can
// answer.
void nextKey(Keyboard& keyboard, Waiter& waiter, std::int64_t untilMs) {
  for (;;) {
    if (!keyboard.pollKey().empty()) return;
    int limitMs = -1;
    if (untilMs >= 0) {
      const std::int64_t left = untilMs - waiter.nowMs();
      if (left <= 0) return;
      limitMs = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
    }
    // A resize or a continue asks nothing here: the report stands below
    // the door's screen, which is not drawn again.
    if (waiter.waitForInput(keyboard.waitSource(), WaitSource{}, limitMs) ==
        WaitOutcome::NothingCanAnswer) {
      return;
    }
  }
}

}  // namespace

void waitForAnyKey(Keyboard& keyboard, Waiter& waiter, std::int64_t limitMs, int pauseMs) {
  const std::int64_t endsAtMs = limitMs < 0 ? -1 : waiter.nowMs() + limitMs;
  waiter.pause(limitMs < 0 ? pauseMs : static_cast<int>(std::min<std::int64_t>(pauseMs, limitMs)));
  keyboard.discardKeys();
  nextKey(keyboard, waiter, endsAtMs);
  // What is left of a key that sends several bytes (or of a paste) is not
  // for whatever runs after the door.
  keyboard.discardKeys();
}

}  // namespace lorvane
