#include "screen/local_screen.h"

#include <algorithm>

namespace lorvane {
namespace {

constexpr int clampDimension(int n) { return std::clamp(n, 1, LocalScreen::MAX_DIMENSION); }

constexpr unsigned char BEEP = 7;
constexpr unsigned char TAB = 9;
constexpr unsigned char LINE_FEED = 10;
constexpr unsigned char HOME = 11;
constexpr unsigned char CLEAR = 12;
constexpr unsigned char CARRIAGE_RETURN = 13;
constexpr unsigned char RIGHT = 28;
constexpr unsigned char LEFT = 29;
constexpr unsigned char UP = 30;
constexpr unsigned char DOWN = 31;
constexpr unsigned char BLANK = 32;

}  // namespace

LocalScreen::LocalScreen(int width, int rows)
    : grid_(clampDimension(width), clampDimension(rows)),
      slotSpans_(static_cast<std::size_t>(grid_.rows())) {
  changedSlots_.reserve(static_cast<std::size_t>(grid_.rows()));
}

void LocalScreen::screenClear() {
  grid_.clearAll();
  row_ = 1;
  column_ = 1;
  // Everything recorded so far is blank now; the terminal is blanked whole.
  for (int slot : changedSlots_) slotSpans_[static_cast<std::size_t>(slot)] = SlotSpan{};
  changedSlots_.clear();
  cleared_ = true;
  scrolls_ = 0;
}

void LocalScreen::screenWrite(std::string_view text) {
  applyFitRule(text.size());
  for (char c : text) treat(static_cast<unsigned char>(c));
}

void LocalScreen::screenWriteLine(std::string_view text) {
  screenWrite(text);
  lineEnd();
}

ScreenChanges LocalScreen::takeChanges() {
  ScreenChanges changes;
  changes.cleared = cleared_;
  changes.scrolls = scrolls_;
  changes.beeps = beeps_;
  changes.spans.reserve(changedSlots_.size());
  for (int slot : changedSlots_) {
    SlotSpan& span = slotSpans_[static_cast<std::size_t>(slot)];
    if (span.first != 0) changes.spans.push_back({grid_.rowOfSlot(slot), span.first, span.last});
    span = SlotSpan{};
  }
  changedSlots_.clear();
  cleared_ = false;
  scrolls_ = 0;
  beeps_ = 0;
  return changes;
}

// A text that does not fit in the rest of the row starts on the next one,
// unless it starts a row anyway. Control bytes count towards the length.
void LocalScreen::applyFitRule(std::size_t length) {
  const int width = grid_.width();
  const std::size_t room = column_ > width ? 0 : static_cast<std::size_t>(width - (column_ - 1));
  if (length > room && column_ != 1) lineEnd();
}

void LocalScreen::treat(unsigned char byte) {
  switch (byte) {
    case BEEP:
      ++beeps_;
      break;
    case TAB:
      tab();
      break;
    case LINE_FEED:
    case CARRIAGE_RETURN:
      lineEnd();
      break;
    case HOME:
      row_ = 1;
      column_ = 1;
      break;
    case CLEAR:
      screenClear();
      break;
    case RIGHT:
      right();
      break;
    case LEFT:
      left();
      break;
    case UP:
      if (row_ > 1) --row_;
      break;
    case DOWN:
      if (row_ < grid_.textAreaRows()) ++row_;
      break;
    default:
      show(byte);
      break;
  }
}

void LocalScreen::show(unsigned char byte) {
  if (column_ > grid_.width()) lineEnd();  // the deferred move to the next row
  grid_.put(row_, column_, byte);
  markChanged(row_, column_);
  ++column_;
}

void LocalScreen::lineEnd() {
  const int bottom = grid_.textAreaRows();
  if (row_ >= bottom) {
    const int lost = grid_.slotOf(1);
    grid_.scrollTextArea();
    // The lost row comes back blank at the bottom, as a terminal's scroll
    // brings it; what was recorded for it no longer needs drawing.
    SlotSpan& span = slotSpans_[static_cast<std::size_t>(lost)];
    span.first = 0;
    span.last = 0;
    ++scrolls_;
    row_ = bottom;
  } else {
    ++row_;
  }
  column_ = 1;
}

// Blanks up to the next column that is one more than a multiple of 8. A row
// narrower than 8 columns has no such column past the first, so there the
// blanks stop at the end of the row.
void LocalScreen::tab() {
  const int width = grid_.width();
  do {
    show(BLANK);
  } while ((column_ - 1) % 8 != 0 && !(width < 8 && column_ == width + 1));
}

// From the last column (or past it) to column 1 of the next row; on the
// bottom row of the text area the cursor does not move.
void LocalScreen::right() {
  if (column_ < grid_.width()) {
    ++column_;
  } else if (row_ < grid_.textAreaRows()) {
    ++row_;
    column_ = 1;
  }
}

void LocalScreen::left() {
  if (column_ > grid_.width()) {
    column_ = grid_.width();
  } else if (column_ > 1) {
    --column_;
  } else if (row_ > 1) {
    --row_;
    column_ = grid_.width();
  }
}

void LocalScreen::markChanged(int row, int column) {
  const int slot = grid_.slotOf(row);
  SlotSpan& span = slotSpans_[static_cast<std::size_t>(slot)];
  if (!span.listed) {
    span.listed = true;
    changedSlots_.push_back(slot);
  }
  if (span.first == 0) {
    span.first = column;
    span.last = column;
  } else {
    span.first = std::min(span.first, column);
    span.last = std::max(span.last, column);
  }
}

}  // namespace lorvane
