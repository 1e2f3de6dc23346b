// The mode choice: the typed answer turned into the decision, recorded in
// lines 20 and 39 of the drop file.
#pragma once

#include <string_view>

#include "door/door_parts.h"

namespace lorvane {

/// What lines 20 and 39 say for one display mode.
struct DisplayModeLines {
  std::string_view displayMode;  ///< line 20
  std::string_view monoFlag;     ///< line 39
};

inline constexpr DisplayModeLines COLOR_GRAPHICS_LINES{"GR", "N"};
inline constexpr DisplayModeLines MONO_TEXT_LINES{"NG", "Y"};

/// Reads state.answer as a number rounded to 16 bits, then ends the answer's
/// line at both ends. 0: nothing more. 1 or 2: lines 20 and 39 set. Any other
/// value: state.menuAgain = 1. For every value but 0 the drop file is saved;
/// after the save of a 1 or 2, the mode is recorded in the board's record.
/// Throws DoorFailure from number reading ("Overflow", "Type mismatch")
/// before anything is sent, and from saving the drop file.
void applyChoice(DoorParts& parts, DoorState& state);

}  // namespace lorvane
