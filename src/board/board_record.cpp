/*
 * Looks the board variable's value up in one table, which also supplies the names an unknown
 * value's notice lists, with the value itself escaped.
 */
#include "board/board_record.h"

#include <array>

namespace lorvane {
namespace {

struct KnownBoard {
  std::string_view value;
  Board board;
};

constexpr std::array<KnownBoard, 1> KNOWN_BOARDS = {{{"wwiv", Board::Wwiv}}};

}  // namespace

BoardSetting boardSettingFrom(std::string_view value) {
  if (value.empty()) return {};
  // Complete only when no entry matches; the comparison is exact, so "WWIV" ends in the notice.
  std::string known;
  for (const KnownBoard& k : KNOWN_BOARDS) {
    if (k.value == value) return {k.board, {}};
    if (!known.empty()) known += ", ";
    known += k.value;
  }
  return {Board::None, std::string(BOARD_VARIABLE) + "='" + shownBytes(value) +
                           "' names no board the door knows (known: " + known +
                           "); the choice is kept in DOOR.SYS alone"};
}

std::string shownBytes(std::string_view bytes) {
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string shown;
  for (char c : bytes) {
    // Where char is signed, 0xe9 would be negative and index HEX out of bounds.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown += c;
    } else {
      shown += "\\x";
      // High nibble first: 0x1b gives "1", then "b".
      shown += HEX[byte >> 4];
      shown += HEX[byte & 0xf];
    }
  }
  return shown;
}

}  // namespace lorvane
