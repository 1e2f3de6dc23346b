#include "door/answer_limits.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "runtime/number.h"

namespace lorvane {
namespace {

constexpr std::int64_t MS_PER_SECOND = 1000;
// No limit reaches further than the variable's largest: every sum of times
// on the clock stays far inside 64 bits.
constexpr std::int64_t LONGEST_LIMIT_MS = IDLE_SECONDS_MAX * MS_PER_SECOND;

}  // namespace

std::int64_t idleLimitMsFrom(const char* value) {
  constexpr std::int64_t DEFAULT_MS = IDLE_SECONDS_DEFAULT * MS_PER_SECOND;
  if (value == nullptr || *value == '\0') return DEFAULT_MS;
  std::int64_t seconds = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return DEFAULT_MS;
    seconds = seconds * 10 + (*c - '0');
    if (seconds > IDLE_SECONDS_MAX) return DEFAULT_MS;
  }
  return seconds == 0 ? NO_LIMIT : seconds * MS_PER_SECOND;
}

namespace {

// "0", "00", " 0 ": a board saying no time is left to count, which is not
// the same as a blank line or a word that reads as 0.
bool writtenAsZero(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1).find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

std::int64_t secondsLeftLimitMsFrom(std::string_view line18, std::int64_t idleLimitMs) {
  // A board's odd value is no reason to end the door.
  const std::optional<double> read = tryReadNumber(line18);
  if (!read) return NO_LIMIT;
  const double seconds = *read;
  double ms = 0;
  if (seconds > 0) {
    ms = std::max(0.0, std::ceil(seconds * MS_PER_SECOND) - SECONDS_LEFT_MARGIN_MS);
  } else if (writtenAsZero(line18)) {
    ms = LAST_MINUTES_WAIT_MS;
  } else {
    return NO_LIMIT;
  }
  if (idleLimitMs != NO_LIMIT && !(ms < static_cast<double>(idleLimitMs))) return NO_LIMIT;
  return ms >= static_cast<double>(LONGEST_LIMIT_MS) ? LONGEST_LIMIT_MS
                                                     : static_cast<std::int64_t>(ms);
}

std::int64_t callLeftMsAt(const AnswerLimits& limits, std::int64_t nowMs) {
  if (limits.callLeftMs == NO_LIMIT) return NO_LIMIT;
  return std::max<std::int64_t>(0, limits.callStartMs + limits.callLeftMs - nowMs);
}

AnswerDeadline::AnswerDeadline(const AnswerLimits& limits, std::int64_t nowMs)
    : limits_(limits), lastActivityMs_(nowMs) {}

void AnswerDeadline::activity(std::int64_t nowMs) { lastActivityMs_ = nowMs; }

// The end that comes first, and whether it is far enough from where its count
// began to be warned of. The time left is always below the inactivity limit,
// so with both set it mostly ends first; a key moves only the inactivity end.
AnswerDeadline::Next AnswerDeadline::next() const {
  Next next;
  if (limits_.idleMs != NO_LIMIT) {
    next = {lastActivityMs_ + limits_.idleMs, limits_.idleMs > WARNING_AHEAD_MS};
  }
  if (limits_.callLeftMs != NO_LIMIT) {
    const std::int64_t callEndMs = limits_.callStartMs + limits_.callLeftMs;
    if (next.endMs == NO_LIMIT || callEndMs <= next.endMs) {
      next = {callEndMs, limits_.callLeftMs > WARNING_AHEAD_MS};
    }
  }
  return next;
}

AnswerDeadline::Due AnswerDeadline::due(std::int64_t nowMs) {
  const Next n = next();
  if (n.endMs == NO_LIMIT) return Due::Nothing;
  if (nowMs >= n.endMs) return Due::End;
  if (n.warns && warnedForMs_ != n.endMs && nowMs >= n.endMs - WARNING_AHEAD_MS) {
    warnedForMs_ = n.endMs;
    return Due::Warning;
  }
  return Due::Nothing;
}

int AnswerDeadline::msUntilDue(std::int64_t nowMs) const {
  const Next n = next();
  if (n.endMs == NO_LIMIT) return -1;
  std::int64_t at = n.endMs;
  if (n.warns && warnedForMs_ != n.endMs) at = n.endMs - WARNING_AHEAD_MS;
  return static_cast<int>(std::clamp<std::int64_t>(at - nowMs, 0, INT_MAX));
}

}  // namespace lorvane
