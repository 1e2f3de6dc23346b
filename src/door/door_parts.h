// The outside parts one run of the door talks to, and the state the driver
// and its steps share for the whole run.
#pragma once

#include <cstdint>

#include "board/board_record.h"
#include "dropfile/drop_file.h"
#include "keyboard/keyboard.h"
#include "link/serial_link.h"
#include "runtime/text.h"
#include "runtime/wait.h"
#include "screen/local_display.h"

namespace lorvane {

/// Everything outside the door's own logic, for one run; nothing here is
/// owned, the caller keeps each part alive while the door runs.
struct DoorParts {
  SerialLink& link;
  LocalDisplay& screen;
  Keyboard& keyboard;
  Waiter& waiter;
  DropFileStore& store;
  BoardRecord& board;  ///< where a chosen mode is kept besides the drop file
};

/// The run's state, one of each for the whole run.
struct DoorState {
  DropFile dropFile;           ///< loaded before the run; only applyChoice changes it (lines 20, 39)
  LinkSettings linkSettings;   ///< derived once at start-up, used only to open the link
  std::int16_t menuAgain = 0;  ///< applyChoice sets it to 1; the driver clears it
  Text answer;                 ///< the answer readAnswer last completed
};

}  // namespace lorvane
