// The typed-line reader: the one line that answers the menu's prompt, typed
// at either end, echoed to both.
#pragma once

#include "door/answer_limits.h"
#include "door/door_parts.h"
#include "runtime/text.h"

namespace lorvane {

/// Polls the local keyboard and the link (sleeping in the waiter when
/// neither has input) and judges each chunk as a whole: a lone 8 (or a lone
/// 127 from the caller) erases, a lone 13 (or CR LF, CR NUL) ends the line, a chunk greater than the one-byte text 31 is upper-cased, echoed and
/// appended, any other is dropped. Returns the answer; nothing is echoed for
/// the line's end. Throws nothing away: the caller's type-ahead went before
/// the prompt (showMenu).
/// Throws DoorFailure "Out of string space" when a chunk being gathered, or
/// the answer with a chunk already echoed, would pass TEXT_MAX. A carrier
/// loss the link throws (CarrierLost) passes through at the look or the send
/// that found it, with nothing more shown. A wait that saw the
/// sysop's window resized has the local screen follow it; one that saw that
/// nothing can answer ends the program (endAsNothingCanAnswer).
/// At the limits on waiting (`limits`, none by default) the reader gives the
/// warning to both ends once, 10 s ahead, on a line of its own with the
/// prompt and the answer so far after it, and at the limit returns the
/// empty answer, as after Enter alone.
Text readAnswer(DoorParts& parts, const AnswerLimits& limits = {});

}  // namespace lorvane
