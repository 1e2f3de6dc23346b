/*
 * A length limit check and a locale-free ASCII upper-casing for texts.
 */
#include "runtime/text.h"

#include "runtime/door_failure.h"

namespace lorvane {

void ensureTextRoom(std::size_t newLength, const char* place) {
  // Exactly 32767 bytes still pass; 32768 throws.
  if (newLength > TEXT_MAX) throw DoorFailure(failure::OUT_OF_STRING_SPACE, place);
}

void upperCaseAscii(Text& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
}

}  // namespace lorvane
