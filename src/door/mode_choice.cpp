#include "door/mode_choice.h"

#include <cstdint>

#include "door/two_way_console.h"
#include "runtime/number.h"

namespace lorvane {
namespace {

void setDisplayMode(DropFile& dropFile, const DisplayModeLines& lines) {
  dropFile.setLine(DROP_LINE_DISPLAY_MODE, Text(lines.displayMode));
  dropFile.setLine(DROP_LINE_MONO_FLAG, Text(lines.monoFlag));
}

}  // namespace

void applyChoice(DoorParts& parts, DoorState& state) {
  const std::int16_t value = roundToInt16(readNumber(state.answer));
  sayBlank(parts);

  if (value == 0) return;  // Enter alone: nothing changes, nothing is written
  if (value < 1) state.menuAgain = 1;
  if (value == 1) setDisplayMode(state.dropFile, COLOR_GRAPHICS_LINES);
  if (value == 2) setDisplayMode(state.dropFile, MONO_TEXT_LINES);
  if (value > 2) state.menuAgain = 1;
  // Out of range too: the file is written with its lines as they stand.
  saveDropFile(state.dropFile, parts.store);
  // Only once the drop file holds the answer: a failed save has thrown.
  if (value == 1) parts.board.recordDisplayMode(DisplayMode::ColorGraphics, state.dropFile);
  if (value == 2) parts.board.recordDisplayMode(DisplayMode::MonoText, state.dropFile);
}

}  // namespace lorvane
