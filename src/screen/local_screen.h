// The sysop's screen as a model: cells, cursor and the rules by which every
// byte of the door's texts lands on it. No terminal involved; the renderer
// (screen_renderer.h) turns its changes into bytes for one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "screen/cell_grid.h"
#include "screen/local_display.h"

namespace lorvane {

/// What changed on a LocalScreen since its changes were last taken, in the
/// order a terminal must follow: the clear, then the scrolls, then the cells.
struct ScreenChanges {
  struct Span {
    int row;    // the row as it stands now
    int first;  // columns first..last may differ from what was last taken
    int last;
  };
  bool cleared = false;     // the whole screen was blanked
  std::size_t scrolls = 0;  // text-area scrolls since the clear, or since the last take
  std::size_t beeps = 0;
  std::vector<Span> spans;
};

class LocalScreen final : public LocalDisplay {
 public:
  /// The largest width or height taken; a terminal cannot report more.
  static constexpr int MAX_DIMENSION = 65535;

  /// A blank screen of `width` columns by `rows` rows, each clamped to
  /// 1..MAX_DIMENSION; cursor in row 1, column 1. The text area is rows
  /// 1..rows-1; a one-row screen has row 1 as its text area.
  LocalScreen(int width, int rows);

  void screenClear() override;
  void screenWrite(std::string_view text) override;
  void screenWriteLine(std::string_view text) override;

  int width() const { return grid_.width(); }
  int rows() const { return grid_.rows(); }
  int textAreaRows() const { return grid_.textAreaRows(); }
  /// The cursor; the column is width+1 after a byte shown in the last column.
  int cursorRow() const { return row_; }
  int cursorColumn() const { return column_; }
  /// The byte shown in a cell (32 for a blank); row 1..rows, column 1..width.
  unsigned char cell(int row, int column) const { return grid_.cell(row, column); }
  /// The `width` bytes of a row.
  std::string rowText(int row) const { return grid_.rowText(row); }
  /// A column past which every cell of the row is blank.
  int usedColumns(int row) const { return grid_.usedColumns(row); }

  /// Hands over what changed since the last call and starts a new record.
  ScreenChanges takeChanges();

 private:
  void applyFitRule(std::size_t length);
  void treat(unsigned char byte);
  void show(unsigned char byte);
  void lineEnd();
  void tab();
  void right();
  void left();
  void markChanged(int row, int column);

  CellGrid grid_;
  int row_ = 1;
  int column_ = 1;

  // The change record: a column span for each slot of the grid that was
  // written, the slots in the order first written, and what else happened.
  struct SlotSpan {
    int first = 0;  // 0: nothing changed
    int last = 0;
    bool listed = false;
  };
  std::vector<SlotSpan> slotSpans_;
  std::vector<int> changedSlots_;
  bool cleared_ = false;
  std::size_t scrolls_ = 0;
  std::size_t beeps_ = 0;
};

}  // namespace lorvane
