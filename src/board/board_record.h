// The board's own record of the caller, where a board keeps the display
// mode there as well as in the drop file: which board the sysop named, and
// the interface the mode choice records an answer through.
#pragma once

#include <string>
#include <string_view>

#include "dropfile/drop_file.h"

namespace lorvane {

/// The two modes an answer can choose.
enum class DisplayMode { ColorGraphics, MonoText };

/// The variable that names the board whose record is kept too.
inline constexpr const char* BOARD_VARIABLE = "LORVANE_BOARD";

/// The boards whose own record the door keeps.
enum class Board {
  None,  ///< the drop file alone
  Wwiv,  ///< WWIV's user.lst
};

/// What the variable's value chooses; `notice` is set (one line, no line
/// end) when the value names no board the door knows, which then runs as
/// with none.
struct BoardSetting {
  Board board = Board::None;
  std::string notice;
};

/// The setting for `value` (unset or empty: none; "wwiv": WWIV; anything
/// else: none, with a notice naming the values known).
BoardSetting boardSettingFrom(std::string_view value);

/// Where the choice is kept besides the drop file.
class BoardRecord {
 public:
  virtual ~BoardRecord() = default;
  /// Called once the drop file holding `mode` has been rewritten: records
  /// the same mode in the caller's record of the board that `dropFile`
  /// names. Never throws and never ends the door; a record it may not or
  /// cannot change is left as it was and reported as a notice.
  virtual void recordDisplayMode(DisplayMode mode, const DropFile& dropFile) = 0;
};

/// The drop file alone: records nothing.
class NoBoardRecord final : public BoardRecord {
 public:
  void recordDisplayMode(DisplayMode, const DropFile&) override {}
};

/// `bytes` as a notice shows them: printable ASCII as it is, every other
/// byte (and the backslash) as \xNN, so that nothing a file holds can pass
/// control bytes to a log or a terminal.
std::string shownBytes(std::string_view bytes);

}  // namespace lorvane
