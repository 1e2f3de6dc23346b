// Fuzzes the local screen's byte rules. A screen of a small geometry taken
// from the first two bytes gets the operations the rest of the input spells
// out; after each one the cursor must stand on the screen (a row of the text
// area, a column from 1 to one past the last), the bottom row must be blank,
// and cells and cursor must be those of a plain model of the rules written
// here (a full grid, scrolled by copying). The change record the renderer
// draws from is checked too: applied to a copy of what was taken before, it
// must give the screen as it is.
//
// Input: [0] width 1..100, [1] rows 2..30, then operations: a byte whose low
// two bits choose screenWrite, screenWriteLine (each followed by a length
// byte and that many bytes of text), screenClear or taking the changes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "screen/local_screen.h"
#include "shown_bytes.h"

namespace {

using lorvane::LocalScreen;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "screen_fuzz: %s\n", what.c_str());
  std::abort();
}

/// The byte rules on a full grid of rows, nothing clever.
class PlainScreen {
 public:
  PlainScreen(int width, int rows)
      : width_(width), rows_(rows), cells_(static_cast<std::size_t>(rows), blankRow()) {}

  int row() const { return row_; }
  int column() const { return column_; }
  const std::string& rowText(int row) const { return cells_[static_cast<std::size_t>(row - 1)]; }

  void clear() {
    for (std::string& r : cells_) r = blankRow();
    row_ = 1;
    column_ = 1;
  }
  void write(std::string_view text) {
    const int room = column_ > width_ ? 0 : width_ - (column_ - 1);
    if (text.size() > static_cast<std::size_t>(room) && column_ != 1) lineEnd();
    for (const char c : text) treat(static_cast<unsigned char>(c));
  }
  void writeLine(std::string_view text) {
    write(text);
    lineEnd();
  }

 private:
  int textArea() const { return rows_ - 1; }
  std::string blankRow() const { return std::string(static_cast<std::size_t>(width_), ' '); }

  void lineEnd() {
    if (row_ >= textArea()) {
      for (int r = 1; r < textArea(); ++r) {
        cells_[static_cast<std::size_t>(r - 1)] = cells_[static_cast<std::size_t>(r)];
      }
      cells_[static_cast<std::size_t>(textArea() - 1)] = blankRow();
      row_ = textArea();
    } else {
      ++row_;
    }
    column_ = 1;
  }
  void show(unsigned char byte) {
    if (column_ > width_) lineEnd();
    cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(column_ - 1)] =
        static_cast<char>(byte);
    ++column_;
  }
  void treat(unsigned char byte) {
    switch (byte) {
      case 7:  // a beep
        break;
      case 9:
        // Blanks up to a column one more than a multiple of 8; a row of fewer
        // than 8 columns has none past column 1, so there they stop at its end.
        do {
          show(' ');
        } while ((column_ - 1) % 8 != 0 && !(width_ < 8 && column_ == width_ + 1));
        break;
      case 10:
      case 13:
        lineEnd();
        break;
      case 11:
        row_ = 1;
        column_ = 1;
        break;
      case 12:
        clear();
        break;
      case 28:
        if (column_ < width_) {
          ++column_;
        } else if (row_ < textArea()) {
          ++row_;
          column_ = 1;
        }
        break;
      case 29:
        if (column_ > width_) {
          column_ = width_;
        } else if (column_ > 1) {
          --column_;
        } else if (row_ > 1) {
          --row_;
          column_ = width_;
        }
        break;
      case 30:
        if (row_ > 1) --row_;
        break;
      case 31:
        if (row_ < textArea()) ++row_;
        break;
      default:
        show(byte);
        break;
    }
  }

  int width_;
  int rows_;
  std::vector<std::string> cells_;
  int row_ = 1;
  int column_ = 1;
};

/// What a terminal showed when the changes were last taken.
struct Shadow {
  std::vector<std::string> rows;

  void apply(const lorvane::ScreenChanges& changes, const LocalScreen& screen) {
    const auto width = static_cast<std::size_t>(screen.width());
    const auto textArea = static_cast<std::size_t>(screen.textAreaRows());
    if (changes.cleared) {
      for (std::string& r : rows) r.assign(width, ' ');
    }
    for (std::size_t s = 0; s < changes.scrolls && s < textArea; ++s) {
      for (std::size_t r = 1; r < textArea; ++r) rows[r - 1] = rows[r];
      rows[textArea - 1].assign(width, ' ');
    }
    for (const auto& span : changes.spans) {
      if (span.row < 1 || span.row > screen.rows() || span.first < 1 ||
          span.last > screen.width() || span.first > span.last) {
        fail("a change span off the screen: row " + std::to_string(span.row) + ", columns " +
             std::to_string(span.first) + ".." + std::to_string(span.last));
      }
      for (int c = span.first; c <= span.last; ++c) {
        rows[static_cast<std::size_t>(span.row - 1)][static_cast<std::size_t>(c - 1)] =
            static_cast<char>(screen.cell(span.row, c));
      }
    }
  }
};

void check(const LocalScreen& screen, const PlainScreen& plain, const std::string& after) {
  const std::string where = " after " + after;
  if (screen.cursorRow() < 1 || screen.cursorRow() > screen.rows() - 1 ||
      screen.cursorColumn() < 1 || screen.cursorColumn() > screen.width() + 1) {
    fail("the cursor left the screen: row " + std::to_string(screen.cursorRow()) + ", column " +
         std::to_string(screen.cursorColumn()) + where);
  }
  const std::string blank(static_cast<std::size_t>(screen.width()), ' ');
  if (screen.rowText(screen.rows()) != blank) {
    fail("the bottom row was written: \"" + shownBytes(screen.rowText(screen.rows())) + "\"" +
         where);
  }
  if (screen.cursorRow() != plain.row() || screen.cursorColumn() != plain.column()) {
    fail("the cursor stands at " + std::to_string(screen.cursorRow()) + "," +
         std::to_string(screen.cursorColumn()) + " instead of " + std::to_string(plain.row()) +
         "," + std::to_string(plain.column()) + where);
  }
  for (int r = 1; r <= screen.rows(); ++r) {
    if (screen.rowText(r) != plain.rowText(r)) {
      fail("row " + std::to_string(r) + " is \"" + shownBytes(screen.rowText(r)) +
           "\" instead of \"" + shownBytes(plain.rowText(r)) + "\"" + where);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int width = 1 + data[0] % 100;
  const int rows = 2 + data[1] % 29;
  LocalScreen screen(width, rows);
  PlainScreen plain(width, rows);
  Shadow shadow;
  shadow.rows.assign(static_cast<std::size_t>(rows),
                     std::string(static_cast<std::size_t>(width), ' '));
  if (screen.width() != width || screen.rows() != rows || screen.textAreaRows() != rows - 1) {
    fail("the screen is not " + std::to_string(width) + " by " + std::to_string(rows));
  }
  check(screen, plain, "the start");

  std::size_t at = 2;
  while (at < size) {
    const unsigned op = data[at++] & 3u;
    if (op == 2) {
      screen.screenClear();
      plain.clear();
      check(screen, plain, "screenClear");
      continue;
    }
    if (op == 3) {
      shadow.apply(screen.takeChanges(), screen);
      for (int r = 1; r <= rows; ++r) {
        if (shadow.rows[static_cast<std::size_t>(r - 1)] != screen.rowText(r)) {
          fail("the changes taken draw row " + std::to_string(r) + " as \"" +
               shownBytes(shadow.rows[static_cast<std::size_t>(r - 1)]) + "\", not \"" +
               shownBytes(screen.rowText(r)) + "\"");
        }
      }
      continue;
    }
    std::size_t length = at < size ? data[at++] : 0;
    if (length > size - at) length = size - at;
    const std::string_view text(reinterpret_cast<const char*>(data + at), length);
    at += length;
    if (op == 0) {
      screen.screenWrite(text);
      plain.write(text);
      check(screen, plain, "screenWrite(\"" + shownBytes(text) + "\")");
    } else {
      screen.screenWriteLine(text);
      plain.writeLine(text);
      check(screen, plain, "screenWriteLine(\"" + shownBytes(text) + "\")");
    }
  }
  return 0;
}
