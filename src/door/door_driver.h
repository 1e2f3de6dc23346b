// The door driver: the program's whole course, from the drop file through
// the menu passes to the normal end, and the one place a carrier loss the
// link throws is caught.
#pragma once

#include "door/answer_limits.h"
#include "door/door_parts.h"
#include "door/menu_texts.h"

namespace lorvane {

/// The program's course: clears the local screen, takes the drop file as
/// `load` gave it (the load's failure propagates from here, after the
/// clear), opens the link with its settings (carrier watch
/// CARRIER_WATCH_DROP; CARRIER_WATCH_NOTICE and the carrier-loss notice when
/// a port is open with carrier present), then shows the menu and applies
/// answers until one asks for no further pass, and leaves the door. A
/// CarrierLost from the link, at whichever step, is caught here and ends the
/// door there as after a hang-up (onCarrierLost).
/// Each wait for an answer ends as Enter alone after `idleLimitMs` with no
/// key and no byte (NO_LIMIT: none), or once the time left that drop-file
/// line 18 gives is up, counted from here.
/// Never returns normally; a DoorFailure from any step propagates.
[[noreturn]] void runDoor(DoorParts& parts, const DropFileLoad& load,
                          std::int64_t idleLimitMs = NO_LIMIT);

/// One banner, the menu and the prompt, to both ends; what the caller sent
/// before the prompt is discarded just before it is sent.
void showMenu(DoorParts& parts);

/// Closes the link (the caller stays connected) and ends the program.
[[noreturn]] void leaveDoor(DoorParts& parts);

/// The end after a hang-up: disables the notice, clears the local screen,
/// writes CARRIER_LOST_MESSAGE there alone, closes the link and ends the
/// program. The drop file is left as it is.
[[noreturn]] void onCarrierLost(DoorParts& parts);

}  // namespace lorvane
