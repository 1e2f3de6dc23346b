// The door driver: the program's whole course, from the drop file through
// the menu passes to the normal end, and the carrier-loss handler.
#pragma once

#include <array>
#include <string_view>

#include "door/answer_limits.h"
#include "door/door_parts.h"

namespace lorvane {

inline constexpr std::string_view BANNER_TITLE = "Lorvane v1.02 (Lorvn02)";
inline constexpr std::string_view BANNER_CREDIT = "by the lorvane developers, 2026";
inline constexpr std::string_view BANNER_HOME_BOARD =
    "Home board: Lantern Hill BBS, 555-0147, Millbrook";
inline constexpr std::array<std::string_view, 6> MENU_LINES = {
    "Choose Display Mode", ".", "1 - Color Graphics ", "2 - Mono Text ", "Enter - No Change", ".",
};
inline constexpr std::string_view MENU_PROMPT = "Mode 1,2 or Enter > ";
inline constexpr std::string_view CARRIER_LOST_MESSAGE = "Loss of Carrier has been detected.";

/// The program's course: clears the local screen, takes the drop file as
/// `load` gave it (the load's failure propagates from here, after the
/// clear), opens the link with its settings (carrier watch
/// CARRIER_WATCH_DROP; CARRIER_WATCH_NOTICE and the carrier-loss notice when
/// a port is open with carrier present), then shows the menu and applies
/// answers until one asks for no further pass, and leaves the door.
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

/// The check at each step of the door: when the link has raised its
/// carrier-loss notice, runs onCarrierLost; otherwise does nothing.
void checkCarrier(DoorParts& parts);

/// Clears the local screen, writes CARRIER_LOST_MESSAGE there alone, closes
/// the link and ends the program. The drop file is left as it is.
[[noreturn]] void onCarrierLost(DoorParts& parts);

}  // namespace lorvane
