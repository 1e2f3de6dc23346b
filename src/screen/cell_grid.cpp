/*
 * Keeps a text screen as rows of bytes in a ring, so scrolling and blanking move no cells. top_
 * maps rows to slots, and a slot whose epoch differs from the grid's reads as blank. Reads go
 * through current; writes go through fresh, which empties such a slot first.
 */
#include "screen/cell_grid.h"

#include <algorithm>
#include <cstddef>

namespace lorvane {

CellGrid::CellGrid(int width, int rows)
    : width_(std::max(width, 1)),
      rows_(std::max(rows, 1)),
      textAreaRows_(std::max(rows_ - 1, 1)),
      lines_(static_cast<std::size_t>(rows_)) {}

int CellGrid::slotOf(int row) const {
  if (row > textAreaRows_) return row - 1;  // the bottom row keeps the slot after the ring
  // With 24 text rows and top_ 3, row 1 is slot 3 and row 22 is (3 + 21) % 24 = slot 0.
  return (top_ + row - 1) % textAreaRows_;
}

int CellGrid::rowOfSlot(int slot) const {
  if (slot >= textAreaRows_) return slot + 1;
  // Adding textAreaRows_ avoids a negative remainder: with the same numbers, slot 0 gives (0 - 3 +
  // 24) % 24 + 1 = row 22.
  return (slot - top_ + textAreaRows_) % textAreaRows_ + 1;
}

const std::string* CellGrid::current(int row) const {
  const Line& line = lines_[static_cast<std::size_t>(slotOf(row))];
  return line.epoch == epoch_ ? &line.bytes : nullptr;
}

CellGrid::Line& CellGrid::fresh(int slot) {
  Line& line = lines_[static_cast<std::size_t>(slot)];
  if (line.epoch != epoch_) {
    line.bytes.clear();  // keeps its storage for the next content
    line.epoch = epoch_;
  }
  return line;
}

unsigned char CellGrid::cell(int row, int column) const {
  const std::string* bytes = current(row);
  auto index = static_cast<std::size_t>(column - 1);
  if (bytes == nullptr || index >= bytes->size()) return ' ';
  return static_cast<unsigned char>((*bytes)[index]);
}

std::string CellGrid::rowText(int row) const {
  std::string text(static_cast<std::size_t>(width_), ' ');
  if (const std::string* bytes = current(row)) text.replace(0, bytes->size(), *bytes);
  return text;
}

int CellGrid::usedColumns(int row) const {
  const std::string* bytes = current(row);
  return bytes == nullptr ? 0 : static_cast<int>(bytes->size());
}

void CellGrid::put(int row, int column, unsigned char byte) {
  std::string& bytes = fresh(slotOf(row)).bytes;
  auto index = static_cast<std::size_t>(column - 1);
  if (index >= bytes.size()) {
    if (byte == ' ') return;  // already blank
    // Skipped columns become blanks: a first byte at column 5 stores four blanks before it.
    bytes.resize(index + 1, ' ');
  }
  bytes[index] = static_cast<char>(byte);
}

void CellGrid::clearAll() { ++epoch_; }

void CellGrid::scrollTextArea() {
  // This slot becomes the bottom row once top_ moves on, so it must be emptied.
  fresh(top_).bytes.clear();
  top_ = (top_ + 1) % textAreaRows_;
}

}  // namespace lorvane
