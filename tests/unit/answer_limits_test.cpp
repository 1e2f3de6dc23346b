#include "door/answer_limits.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace lorvane {
namespace {

constexpr std::int64_t S = 1000;  // ms

TEST(IdleLimit, FromTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t ms;
  };
  // Only plain digits count. Zero in any length turns the limit off, while a number past the
  // maximum falls back to the 200 s default and is not cut down to the maximum.
  const Case cases[] = {
      {nullptr, 200 * S},
      {"", 200 * S},
      {"0", NO_LIMIT},
      {"000", NO_LIMIT},
      {"5", 5 * S},
      {"30", 30 * S},
      {"007", 7 * S},
      {"2147483647", IDLE_SECONDS_MAX * S},
      // Unusable: the default.
      {"2147483648", 200 * S},
      {"99999999999999999999999999", 200 * S},
      {"-5", 200 * S},
      {"+5", 200 * S},
      {" 5", 200 * S},
      {"5 ", 200 * S},
      {"5s", 200 * S},
      {"1.5", 200 * S},
      {"1e3", 200 * S},
      {"&H10", 200 * S},
      {"none", 200 * S},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idleLimitMsFrom(c.value), c.ms) << (c.value ? c.value : "(unset)");
  }
}

// Line 18 counts from the connection on many boards, which run a little
// ahead of it: the door ends 5 s before its time. A zero (a board's "under
// two minutes") still leaves the caller a minute.
TEST(SecondsLeftLimit, FromDropFileLine18) {
  struct Case {
    const char* line;
    std::int64_t idleMs;
    std::int64_t ms;
  };
  const Case cases[] = {
      {"60", 200 * S, 55 * S},
      {"20", 200 * S, 15 * S},
      {"204", 200 * S, 199 * S},
      {"7.5", 200 * S, 2500},
      {"5", 200 * S, 0},    // no time to spare: at once
      {"2", 200 * S, 0},
      {"0.001", 200 * S, 0},
      {"&H41", 200 * S, 60 * S},  // the door's own number rule
      {"600", NO_LIMIT, 595 * S},
      {"1E300", NO_LIMIT, IDLE_SECONDS_MAX * S},  // no limit to be below: as far as one reaches
      // Zero written as a zero: a minute.
      {"0", 200 * S, 60 * S},
      {"000", 200 * S, 60 * S},
      {" 0 ", 200 * S, 60 * S},
      {"0", NO_LIMIT, 60 * S},
      {"0", 60 * S, NO_LIMIT},  // the inactivity limit comes first anyway
      // No limit from these.
      {"205", 200 * S, NO_LIMIT},  // not below the inactivity limit
      {"3600", 200 * S, NO_LIMIT},
      {"-30", 200 * S, NO_LIMIT},
      {"-30", NO_LIMIT, NO_LIMIT},
      {"", 200 * S, NO_LIMIT},   // reads as 0 but says nothing
      {"unlimited", NO_LIMIT, NO_LIMIT},
      {"-0", 200 * S, NO_LIMIT},
      // Numbers that do not read: no "Overflow", no "Type mismatch".
      {"1E999", NO_LIMIT, NO_LIMIT},
      {"99999%", NO_LIMIT, NO_LIMIT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secondsLeftLimitMsFrom(c.line, c.idleMs), c.ms) << c.line << " / " << c.idleMs;
  }
}

// A wait that sleeps as the deadline says, from the door's start with no
// key: when the warning comes and when the wait ends, for line 18's values.
TEST(SecondsLeftLimit, WarningAndEndOfAQuietWait) {
  struct Case {
    const char* line;
    std::int64_t warnedAtMs;  // NO_LIMIT: no warning
    std::int64_t endsAtMs;
  };
  const Case cases[] = {
      {"20", 5 * S, 15 * S},
      {"0", 50 * S, 60 * S},
      {"16", 1 * S, 11 * S},
      {"15", NO_LIMIT, 10 * S},
      {"3", NO_LIMIT, 0},
      {"-1", 190 * S, 200 * S},  // the inactivity limit alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    AnswerDeadline deadline({200 * S, 0, secondsLeftLimitMsFrom(c.line, 200 * S)}, 0);
    std::int64_t now = 0;
    std::int64_t warnedAt = NO_LIMIT;
    for (int look = 0; look < 4; ++look) {
      const AnswerDeadline::Due due = deadline.due(now);
      if (due == AnswerDeadline::Due::End) break;
      if (due == AnswerDeadline::Due::Warning) warnedAt = now;
      now += deadline.msUntilDue(now);
    }
    EXPECT_EQ(deadline.due(now), AnswerDeadline::Due::End);
    EXPECT_EQ(now, c.endsAtMs);
    EXPECT_EQ(warnedAt, c.warnedAtMs);
  }
}

// What a send that waits is given of the call's time: the time already up
// is 0, never NO_LIMIT's -1, however far past the end the door has come.
TEST(CallLeft, AtAMoment) {
  struct Case {
    AnswerLimits limits;
    std::int64_t now;
    std::int64_t left;
  };
  const Case cases[] = {
      {{200 * S, 1000, 15 * S}, 1000, 15 * S},
      {{200 * S, 1000, 15 * S}, 6000, 10 * S},
      {{200 * S, 1000, 0}, 1000, 0},
      {{200 * S, 1000, 0}, 1001, 0},  // 1 ms past an end at once
      {{200 * S, 1000, 0}, 1002, 0},
      {{200 * S, 1000, 15 * S}, 16 * S + 1, 0},
      {{200 * S, 1000, NO_LIMIT}, 5000, NO_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.callLeftMs) + " from " + std::to_string(c.limits.callStartMs) +
                 ", at " + std::to_string(c.now));
    EXPECT_EQ(callLeftMsAt(c.limits, c.now), c.left);
  }
}

// One look at a deadline: at `at`, either note a key (activity) or ask what
// is due, and how long the door may then sleep.
struct Look {
  std::int64_t at;
  bool activity;
  AnswerDeadline::Due due;
  // -1 means no limit to wake for, and 0 that the end has come.
  int sleepMs;
};
using Due = AnswerDeadline::Due;
// The due value here is only a filler: the loop below does not check it for a key.
Look key(std::int64_t at, int sleepMs) { return {at, true, Due::Nothing, sleepMs}; }
Look ask(std::int64_t at, Due due, int sleepMs) { return {at, false, due, sleepMs}; }

struct DeadlineCase {
  const char* name;
  AnswerLimits limits;
  std::int64_t madeAt;
  // In time order, since they all act on one deadline that remembers its last activity and whether
  // it has warned.
  std::vector<Look> looks;
};

TEST(AnswerDeadline, Timelines) {
  // The limits are the inactivity limit, the door's start and the time left, and the warning comes
  // 10 s before the end. In the second case the wait begins at 5 s with a 200 s limit: it warns at
  // 195 s and ends at 205 s, so the first sleep is 190 s. With a start at 2 s and 60 s left, the
  // end is at 62 s and the warning at 52 s, whatever is typed.
  const DeadlineCase cases[] = {
      {"no limits", {}, 0, {ask(0, Due::Nothing, -1), ask(1'000'000 * S, Due::Nothing, -1)}},
      {"inactivity: a warning once, then the end",
       {200 * S, 0, NO_LIMIT},
       5 * S,
       {ask(5 * S, Due::Nothing, 190 * S), ask(195 * S - 1, Due::Nothing, 1),
        ask(195 * S, Due::Warning, 10 * S), ask(195 * S, Due::Nothing, 10 * S),
        ask(205 * S - 1, Due::Nothing, 1), ask(205 * S, Due::End, 0), ask(300 * S, Due::End, 0)}},
      {"a key restarts the count, and the warning may come again",
       {200 * S, 0, NO_LIMIT},
       0,
       {ask(190 * S, Due::Warning, 10 * S), key(199 * S, 190 * S), ask(200 * S, Due::Nothing, 189 * S),
        ask(389 * S, Due::Warning, 10 * S), ask(399 * S, Due::End, 0)}},
      {"a key before the warning moves it", {200 * S, 0, NO_LIMIT}, 0, {key(100 * S, 190 * S), ask(190 * S, Due::Nothing, 100 * S)}},
      {"an inactivity limit of 10 s or less has no warning",
       {10 * S, 0, NO_LIMIT},
       0,
       {ask(0, Due::Nothing, 10 * S), ask(5 * S, Due::Nothing, 5 * S), ask(10 * S, Due::End, 0)}},
      {"an inactivity limit of 11 s warns after 1 s",
       {11 * S, 0, NO_LIMIT},
       0,
       {ask(0, Due::Nothing, 1 * S), ask(1 * S, Due::Warning, 10 * S), ask(11 * S, Due::End, 0)}},
      {"time left counts from the door's start, keys do not move it",
       {200 * S, 2 * S, 60 * S},
       30 * S,
       {ask(30 * S, Due::Nothing, 22 * S), ask(52 * S, Due::Warning, 10 * S), key(55 * S, 7 * S),
        ask(58 * S, Due::Nothing, 4 * S), ask(62 * S, Due::End, 0)}},
      {"time left of 10 s or less has no warning",
       {200 * S, 0, 5 * S},
       0,
       {ask(0, Due::Nothing, 5 * S), ask(5 * S, Due::End, 0)}},
      {"time left already over when the wait begins", {NO_LIMIT, 0, 5 * S}, 9 * S, {ask(9 * S, Due::End, 0)}},
      {"time left with no inactivity limit",
       {NO_LIMIT, 0, 100 * S},
       0,
       {key(50 * S, 40 * S), ask(90 * S, Due::Warning, 10 * S), ask(100 * S, Due::End, 0)}},
      {"a far end is slept towards in steps an int can hold",
       {NO_LIMIT, 0, IDLE_SECONDS_MAX * S},
       0,
       {ask(0, Due::Nothing, INT_MAX)}},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerDeadline deadline(c.limits, c.madeAt);
    for (const Look& look : c.looks) {
      SCOPED_TRACE("at " + std::to_string(look.at));
      if (look.activity) {
        deadline.activity(look.at);
      } else {
        // Asking has an effect: a warning is reported once, and a second question at the same
        // moment gets Nothing.
        EXPECT_EQ(deadline.due(look.at), look.due);
      }
      // Asked after due(), so that once the warning has been given the sleep runs to the end: at
      // 195 s in the second case it is 10 s, not 0.
      EXPECT_EQ(deadline.msUntilDue(look.at), look.sleepMs);
    }
  }
}

}  // namespace
}  // namespace lorvane
