/*
 * Builds the expected output from the door's own banner, menu and prompt constants, so changing
 * one changes the expectation with it.
 */
#include "support/door_texts.h"

#include "door/door_driver.h"

namespace lorvane::testing {

std::string reportOf(std::string_view message) {
  // Stops before the address, so a test searches for this inside the output.
  return "\r\n" + std::string(message) + " in module LORVN02  at address ";
}

std::string callerMenuPass() {
  const std::string crlf = "\r\n";
  std::string s = crlf;
  s += std::string(BANNER_TITLE) + crlf;
  s += std::string(BANNER_CREDIT) + crlf;
  s += crlf;
  s += std::string(BANNER_HOME_BOARD) + crlf;
  s += crlf;
  for (auto line : MENU_LINES) s += std::string(line) + crlf;
  s += std::string(MENU_PROMPT);
  return s;
}

}  // namespace lorvane::testing
