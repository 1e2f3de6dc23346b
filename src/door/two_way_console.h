// The two-way console: every two-ended write of the door. The caller gets
// each text first, through the serial link with CRLF as its line end; the
// local screen gets it once the send has come back. A send that finds the
// carrier gone throws (CarrierLost) and the screen is then not written.
#pragma once

#include <string_view>

#include "door/door_parts.h"

namespace lorvane {

/// Sends `text` joined with CRLF in one linkSend, then screenWriteLine(text).
void sayLine(DoorParts& parts, std::string_view text);

/// Sends CRLF, then writes an empty line locally (a line end alone).
void sayBlank(DoorParts& parts);

/// Sends `text` with no line end, then screenWriteLine(text): the caller's
/// cursor stays behind the prompt, the local one goes to the next row.
void sayPrompt(DoorParts& parts, std::string_view text);

/// An echo: sends `text` as it is, then screenWrite(text); both cursors stay
/// behind it.
void sayEcho(DoorParts& parts, std::string_view text);

/// Sends `text`, then screenWriteLine(localText): one thing said to each
/// end in its own bytes (a backspace to the caller is a local erase).
void sayBoth(DoorParts& parts, std::string_view text, std::string_view localText);

}  // namespace lorvane
