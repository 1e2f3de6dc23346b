// The ends of the door as the door sees them: a thrown value that unwinds
// to main, and the end when no answer can ever come. The door writes
// nothing of them itself: main says what there is to say.
#pragma once

#include <string_view>

namespace lorvane {

/// What the door throws to end the program normally: it unwinds to main, so
/// the guards on the way (keyboard, screen, link) put the terminal and the
/// port back, and main then returns the exit code. It writes nothing and
/// awaits no key. (A failure ends the program as a DoorFailure, which main
/// reports.)
struct ProgramEnd {
  /// The end came because neither end can give an answer any more; main
  /// says so on standard error (NOTHING_CAN_ANSWER), unless a hang-up came.
  bool nothingCanAnswer = false;
};

/// The line on standard error when neither end can give an answer any more.
inline constexpr std::string_view NOTHING_CAN_ANSWER =
    "lorvane: neither the caller's line nor the keyboard can give an answer any more; "
    "ending with no change\n";

/// The end when no answer can ever come: throws ProgramEnd, saying so.
[[noreturn]] inline void endAsNothingCanAnswer() { throw ProgramEnd{.nothingCanAnswer = true}; }

}  // namespace lorvane
