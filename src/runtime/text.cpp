/*
 * Stateless helpers for byte strings: a length check, ASCII upper-casing, and a path splitter that
 * works on the text alone, without asking the file system.
 */
#include "runtime/text.h"

#include "runtime/door_failure.h"

namespace lorvane {

void ensureTextRoom(std::size_t newLength, const char* place) {
  // A length of exactly 32767 still passes; 32768 throws.
  if (newLength > TEXT_MAX) throw DoorFailure(failure::OUT_OF_STRING_SPACE, place);
}

void upperCaseAscii(Text& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
}

std::deque<std::string> pathNames(std::string_view path) {
  std::deque<std::string> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    // Must come before the slash is skipped: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

}  // namespace lorvane
