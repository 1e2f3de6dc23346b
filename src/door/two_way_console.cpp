#include "door/two_way_console.h"

#include "door/door_driver.h"
#include "runtime/text.h"

namespace lorvane {

void sayLine(DoorParts& parts, std::string_view text) {
  Text line;
  line.reserve(text.size() + CRLF.size());
  line.append(text).append(CRLF);
  parts.link.linkSend(line);
  checkCarrier(parts);
  parts.screen.screenWriteLine(text);
}

void sayBlank(DoorParts& parts) {
  parts.link.linkSend(CRLF);
  checkCarrier(parts);
  parts.screen.screenWriteLine({});
}

void sayPrompt(DoorParts& parts, std::string_view text) {
  parts.link.linkSend(text);
  checkCarrier(parts);
  parts.screen.screenWriteLine(text);
}

}  // namespace lorvane
