// Turns the changes of a LocalScreen into the bytes that bring an ANSI/VT
// terminal to the same picture: light grey on black, the normal screen, only
// the cells that changed, a text-area scroll as a scroll, BEL for a beep and
// each byte as its CP437 glyph in UTF-8. Pure: it keeps its own record of
// what the terminal shows and writes nothing itself.
#pragma once

#include <cstddef>
#include <string>

#include "screen/cell_grid.h"
#include "screen/local_screen.h"

namespace lorvane {

class ScreenRenderer {
 public:
  /// The most BEL bytes one frame sends, however many beeps it carries.
  static constexpr std::size_t MAX_BELLS_PER_FRAME = 8;

  /// For a terminal of the screen's size whose content is not known yet: the
  /// first frame blanks it whole and draws every cell that is not blank.
  explicit ScreenRenderer(const LocalScreen& screen);

  /// The bytes that turn the terminal from the last frame into `screen`,
  /// given the changes taken from it since. Empty when nothing shows a
  /// change. Leaves the cursor at the screen's cursor (in the last column
  /// while it stands past it) and the terminal's colours reset.
  std::string frame(const LocalScreen& screen, const ScreenChanges& changes);

  /// Forgets what the terminal shows (after output was lost): the next frame
  /// draws the whole screen.
  void invalidate() {
    unknown_ = true;
    cursorKnown_ = false;
  }

  /// The terminal is now `width` by `rows` (each at least 1); the screen
  /// keeps its own size. The next frame draws it whole: in the top left
  /// corner when the terminal is as large or larger; otherwise only the
  /// rows that end at the cursor's row (or the screen's last rows, when the
  /// cursor is higher up) and the columns that fit.
  void resize(int width, int rows);

 private:
  // What a smaller terminal shows of the screen: its first `columns`
  // columns of `rows` rows from `top` on.
  struct View {
    int top;
    int columns;
    int rows;
  };
  bool terminalHoldsScreen(const LocalScreen& screen) const;
  View viewOf(const LocalScreen& screen) const;
  std::string viewFrame(const LocalScreen& screen, const ScreenChanges& changes);
  void startDrawing();
  void moveTo(int row, int column);
  // Sends the cells of the screen's row `screenRow`, columns `first` to
  // `last`, that differ from row `row` of `shown` (what the terminal shows
  // there), as runs: unchanged cells between two changed ones are sent again
  // when that is no longer than a move over them.
  void drawChanges(const LocalScreen& screen, int screenRow, CellGrid& shown, int row, int first,
                   int last);
  // Sends columns `first` to `last` of the screen's row `screenRow` at the
  // terminal's row `row`, and notes them in `shown`.
  void drawRun(const LocalScreen& screen, int screenRow, CellGrid& shown, int row, int first,
               int last);
  void scroll(std::size_t count);

  CellGrid shown_;        // what the terminal shows, as far as frames have told it
  int terminalWidth_;
  int terminalRows_;
  CellGrid viewShown_;    // what a smaller terminal shows, cell for cell
  int viewTop_ = 0;
  bool unknown_ = true;   // the terminal's content is not what shown_ says
  bool cursorKnown_ = false;
  int cursorRow_ = 0;
  int cursorColumn_ = 0;
  std::string out_;
  bool drawing_ = false;  // the colours of this frame are set
};

}  // namespace lorvane
