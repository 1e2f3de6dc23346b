// The console's wait for any key, on the fakes of the keyboard and waiter:
// the pause after which waiting keys are thrown away, the one key, the
// limit, and the end when nothing can answer.
#include "keyboard/key_wait.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/door_fakes.h"

namespace lorvane {
namespace {

using Events = std::vector<std::string>;
using testing::FakeDoor;

constexpr int PAUSE_MS = 500;

// What the waiter delivers, `afterMs` on from the start of the wait that
// takes it: a key, or the end of every answer.
struct Delivery {
  std::int64_t afterMs;
  const char* key;  // nullptr: nothing can answer
};

struct Case {
  const char* name;
  const char* typedBefore;  // keys waiting when the wait begins
  std::int64_t limitMs;
  std::vector<Delivery> deliveries;
  std::int64_t endsAfterMs;
  Events seen;  // the pause, the keys taken and the keys thrown away
};

TEST(WaitForAnyKey, ThePauseOneKeyTheLimitAndTheEnd) {
  const Case cases[] = {
      {"a key after the pause ends it", "", -1, {{200, "y"}}, 700, {"pause", "discard", "key y", "discard"}},
      {"keys typed before it ends are thrown away",
       "x",
       -1,
       {{200, "y"}},
       700,
       {"pause", "discard", "key y", "discard"}},
      {"no key: the limit ends it", "", 3000, {}, 3000, {"pause", "discard", "discard"}},
      {"a limit inside the pause", "", 200, {}, 200, {"pause", "discard", "discard"}},
      {"a key after the limit comes too late", "", 3000, {{3000, "y"}}, 3000, {"pause", "discard", "discard"}},
      {"nothing can answer", "", -1, {{0, nullptr}}, 500, {"pause", "discard", "discard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDoor door;
    if (*c.typedBefore != 0) door.keyboard.press(c.typedBefore);
    for (const Delivery& d : c.deliveries) {
      if (d.key == nullptr) {
        door.waiter.thenSees(WaitOutcome::NothingCanAnswer);
      } else {
        const char* key = d.key;
        door.waiter.thenAfter(d.afterMs, [&door, key] { door.keyboard.press(key); });
      }
    }
    const std::int64_t start = door.waiter.nowMs();
    waitForAnyKey(door.keyboard, door.waiter, c.limitMs, PAUSE_MS);
    EXPECT_EQ(door.waiter.nowMs() - start, c.endsAfterMs);
    EXPECT_EQ(door.trace.only({"pause", "key", "discard"}), c.seen);
    EXPECT_EQ(door.trace.output(), Events{}) << "the wait writes nothing";
  }
}

// With no limit and no key the wait does not end by itself.
TEST(WaitForAnyKey, WithNoLimitItWaitsForAKey) {
  FakeDoor door;
  EXPECT_THROW(waitForAnyKey(door.keyboard, door.waiter, -1, PAUSE_MS), testing::WaitedForever);
}

}  // namespace
}  // namespace lorvane
