// How long the door waits for an answer: the inactivity limit (a caller who
// stops typing frees the node), the time left in the call (DOOR.SYS line
// 18), and the warning shortly before either.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorvane {

/// The environment variable that sets the inactivity limit, in seconds.
inline constexpr const char* IDLE_SECONDS_VARIABLE = "LORVANE_IDLE_SECONDS";
inline constexpr std::int64_t IDLE_SECONDS_DEFAULT = 200;
/// The largest inactivity limit the variable may set (about 68 years).
inline constexpr std::int64_t IDLE_SECONDS_MAX = 2'147'483'647;
/// DOOR.SYS line 18: the seconds left in this call.
inline constexpr int DROP_LINE_SECONDS_LEFT = 18;
/// How long before a limit the warning comes; a limit no longer than this
/// comes without one.
inline constexpr std::int64_t WARNING_AHEAD_MS = 10'000;
/// The warning, to both ends.
inline constexpr std::string_view RETURN_WARNING = "No answer: returning to the board in 10 seconds.";
inline constexpr std::int64_t NO_LIMIT = -1;

/// The inactivity limit in ms from the variable's value: unset, empty or not
/// a whole number of seconds from 0 to IDLE_SECONDS_MAX (digits only) gives
/// the default; 0 gives NO_LIMIT.
std::int64_t idleLimitMsFrom(const char* value);

/// How long before line 18's time the door ends: a board that counts the
/// call from the connection runs a little ahead of the figure it wrote.
inline constexpr std::int64_t SECONDS_LEFT_MARGIN_MS = 5'000;
/// The longest wait where line 18 is a zero (a board's "under two minutes").
inline constexpr std::int64_t LAST_MINUTES_WAIT_MS = 60'000;

/// The limit that drop-file line 18 sets, in ms from the door's start:
/// SECONDS_LEFT_MARGIN_MS before the time it gives where it reads as a
/// positive number (by the door's number rule; 0 where less is left), and
/// LAST_MINUTES_WAIT_MS where it is written as a zero; either only where it
/// comes before the inactivity limit, or always when there is none.
/// Anything else (a negative number, text that merely reads as 0, a number
/// that does not read) is NO_LIMIT; never throws.
std::int64_t secondsLeftLimitMsFrom(std::string_view line18, std::int64_t idleLimitMs);

/// The limits on the waits for an answer, for one run.
struct AnswerLimits {
  std::int64_t idleMs = NO_LIMIT;       ///< no key and no byte this long ends the wait
  std::int64_t callStartMs = 0;         ///< on the waiter's clock: when the time left counts from
  std::int64_t callLeftMs = NO_LIMIT;   ///< the time left from callStartMs
};

/// The time left in the call at `nowMs` on the waiter's clock: NO_LIMIT where
/// the call sets none, else the ms until its end, 0 once it has passed (never
/// negative, so a time already up never reads as NO_LIMIT).
std::int64_t callLeftMsAt(const AnswerLimits& limits, std::int64_t nowMs);

/// One wait for an answer against its limits, on the waiter's clock: what is
/// due at a moment (nothing, the warning once per limit, or the end) and
/// how long the door may sleep until something is.
class AnswerDeadline {
 public:
  enum class Due { Nothing, Warning, End };

  /// The inactivity count begins at `nowMs`.
  AnswerDeadline(const AnswerLimits& limits, std::int64_t nowMs);
  /// A key or a byte came: the inactivity count begins again.
  void activity(std::int64_t nowMs);
  /// What is due at `nowMs`; a warning is given once for each end it warns of.
  Due due(std::int64_t nowMs);
  /// The ms from `nowMs` until something is due (0: now), or -1 for never.
  int msUntilDue(std::int64_t nowMs) const;

 private:
  struct Next {
    std::int64_t endMs = NO_LIMIT;
    bool warns = false;  // the limit is longer than the warning's lead
  };
  Next next() const;

  AnswerLimits limits_;
  std::int64_t lastActivityMs_;
  std::int64_t warnedForMs_ = NO_LIMIT;  // the end the warning was given for
};

}  // namespace lorvane
