// The cells of a text screen: `rows` rows of `width` bytes, the top rows
// (the text area) scrolling as a ring, the whole grid blanked in one step.
// Blank cells are 32. Used by the screen model and by the renderer's record
// of what the terminal shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lorvane {

class CellGrid {
 public:
  /// A blank grid; `width` and `rows` must be at least 1. The text area is
  /// rows 1..rows-1, or row 1 alone on a one-row grid.
  CellGrid(int width, int rows);

  int width() const { return width_; }
  int rows() const { return rows_; }
  int textAreaRows() const { return textAreaRows_; }

  /// The byte in `row` (1..rows), `column` (1..width); 32 where nothing was put.
  unsigned char cell(int row, int column) const;
  /// The `width` bytes of `row`.
  std::string rowText(int row) const;
  /// A column past which every cell of `row` is blank (0 for a blank row).
  int usedColumns(int row) const;

  /// Puts `byte` into the cell; costs O(1) amortised.
  void put(int row, int column, unsigned char byte);
  /// Blanks every cell, the bottom row included, in O(1).
  void clearAll();
  /// Scrolls the text area up one row: its top row is lost and its bottom
  /// row comes in blank. O(1) amortised; the bottom row of the grid stays.
  void scrollTextArea();

  /// Where the content of `row` is kept; the same until it scrolls out.
  int slotOf(int row) const;
  /// The row that slot `slot` stands on now.
  int rowOfSlot(int slot) const;

 private:
  // A row keeps only the bytes up to its last written column; the rest is
  // blank. A row whose epoch is older than the grid's was blanked since.
  struct Line {
    std::string bytes;
    std::uint64_t epoch = 0;
  };
  const std::string* current(int row) const;
  Line& fresh(int slot);

  int width_;
  int rows_;
  int textAreaRows_;
  int top_ = 0;  // slot of text-area row 1
  std::uint64_t epoch_ = 0;
  std::vector<Line> lines_;  // slots 0..textAreaRows-1 the ring, then the bottom row
};

}  // namespace lorvane
