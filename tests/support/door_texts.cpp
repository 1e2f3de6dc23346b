/*
 * Builds the expected texts from the door's own banner, menu and prompt constants, so rewording
 * those changes both sides together.
 */
#include "support/door_texts.h"

#include "door/door_driver.h"

namespace lorvane::testing {

std::string reportOf(std::string_view message) {
  // Ends before the address itself, so a test searches the output for this text instead of
  // comparing the whole.
  return CR_LF + std::string(message) + " in module LORVN02  at address ";
}

std::string callerMenuPass() {
  std::string s = CR_LF;
  s += std::string(BANNER_TITLE) + CR_LF;
  s += std::string(BANNER_CREDIT) + CR_LF;
  s += CR_LF;
  s += std::string(BANNER_HOME_BOARD) + CR_LF;
  s += CR_LF;
  for (auto line : MENU_LINES) s += std::string(line) + CR_LF;
  s += std::string(MENU_PROMPT);
  return s;
}

}  // namespace lorvane::testing
