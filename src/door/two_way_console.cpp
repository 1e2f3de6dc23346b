/*
 * Turns each thing the door says into one linkSend and then one screen call; the functions differ
 * in line ends and in whether both ends get the same text.
 */
#include "door/two_way_console.h"

#include "runtime/text.h"

namespace lorvane {

void sayLine(DoorParts& parts, std::string_view text) {
  Text line;
  // Room for text and line end together: "Menu" needs 4 + 2 bytes.
  line.reserve(text.size() + CRLF.size());
  line.append(text).append(CRLF);
  parts.link.linkSend(line);
  parts.screen.screenWriteLine(text);
}

void sayBlank(DoorParts& parts) {
  parts.link.linkSend(CRLF);
  parts.screen.screenWriteLine({});
}

void sayPrompt(DoorParts& parts, std::string_view text) {
  parts.link.linkSend(text);
  parts.screen.screenWriteLine(text);
}

void sayEcho(DoorParts& parts, std::string_view text) {
  parts.link.linkSend(text);
  parts.screen.screenWrite(text);
}

void sayBoth(DoorParts& parts, std::string_view text, std::string_view localText) {
  parts.link.linkSend(text);
  parts.screen.screenWriteLine(localText);
}

}  // namespace lorvane
