// The screen model in the spirit of "bytes in, rows and cursor out": each case
// runs a few operations on a fresh screen, then names the rows (trailing
// blanks trimmed, rows not named are blank) and where the cursor stands.
#include "screen/local_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvane {
namespace {

// One call on the screen. Where a text is divided into calls matters, because the fit rule looks
// at each call's text as a whole: "1234567" then "ABCD" breaks before the A on a 10-column row,
// while the same bytes in one call from column 1 would break after the C. Clear ignores the text.
struct Op {
  enum Kind { Write, Line, Clear } kind;
  std::string text;
};
Op W(std::string t) { return {Op::Write, std::move(t)}; }
Op L(std::string t) { return {Op::Line, std::move(t)}; }
Op C() { return {Op::Clear, {}}; }
std::string rep(std::size_t n, char c) { return std::string(n, c); }

void run(LocalScreen& screen, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::Write: screen.screenWrite(op.text); break;
      case Op::Line: screen.screenWriteLine(op.text); break;
      case Op::Clear: screen.screenClear(); break;
    }
  }
}

std::string trimmed(std::string row) {
  // On an all-blank row the search gives npos, and npos + 1 wraps to 0, so the whole row is erased
  // and compares equal to "".
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

// Rows and columns count from 1. A cursorColumn of width + 1 is a legal state: the row is full and
// the wrap has not happened yet.
struct Case {
  const char* name;
  int width;
  int rows;
  std::vector<Op> ops;
  std::vector<std::string> shown;  // rows from row 1, trimmed
  int cursorRow;
  int cursorColumn;
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  LocalScreen screen(c.width, c.rows);
  run(screen, c.ops);
  // Rows the case does not name are compared too, so a byte that strays into the blank bottom row
  // is caught.
  for (int row = 1; row <= screen.rows(); ++row) {
    const auto index = static_cast<std::size_t>(row - 1);
    const std::string want = index < c.shown.size() ? c.shown[index] : "";
    EXPECT_EQ(trimmed(screen.rowText(row)), want) << "row " << row;
  }
  EXPECT_EQ(screen.cursorRow(), c.cursorRow);
  EXPECT_EQ(screen.cursorColumn(), c.cursorColumn);
}

// 10 columns by 5 rows unless a case says otherwise: text area rows 1..4.
TEST(LocalScreenFitRule, TextThatWouldNotFitStartsOnTheNextRow) {
  // The rule compares the number of bytes with the columns left, whether or not they show. After
  // seven bytes three columns are left, so "AB\x1d" stays and "AB\a\a" moves to row 2. Past the
  // last column none are left: "\x1e" first moves to row 2, column 1, and then goes up, which is
  // why that case ends at row 1, column 1. An empty text needs no room and stays.
  const std::vector<Case> cases = {
      {"fills the row exactly", 10, 5, {W("12345"), W("67890")}, {"1234567890"}, 1, 11},
      {"one byte too many", 10, 5, {W("1234567"), W("ABCD")}, {"1234567", "ABCD"}, 2, 5},
      {"control bytes count: fits", 10, 5, {W("1234567"), W("AB\x1d")}, {"1234567AB"}, 1, 9},
      {"control bytes count: too long", 10, 5, {W("1234567"), W("AB\a\a")}, {"1234567", "AB"}, 2, 3},
      {"no room past the last column", 10, 5, {W("1234567890"), W("\x1e")}, {"1234567890"}, 1, 1},
      {"empty text fits past the last column", 10, 5, {W("1234567890"), W("")}, {"1234567890"}, 1, 11},
      {"longer than a row, from column 1: split only",
       10, 5, {W("abcdefghijklmnopqrstuvwxy")}, {"abcdefghij", "klmnopqrst", "uvwxy"}, 3, 6},
      {"longer than a row, from column 3: next row first",
       10, 5, {W("12"), W("abcdefghijklmnopqrstuvwxy")}, {"12", "abcdefghij", "klmnopqrst", "uvwxy"}, 4, 6},
      {"a line of exactly the width, then more", 10, 5, {L("1234567890"), W("next")}, {"1234567890", "next"}, 2, 5},
      {"writeLine of an empty text is a line end alone", 10, 5, {W("ab"), L("")}, {"ab"}, 2, 1},
      {"80 columns: 80 bytes and a line end", 80, 25, {L(rep(80, 'x')), W("y")}, {rep(80, 'x'), "y"}, 2, 2},
      {"80 columns: the 81st byte starts row 2", 80, 25, {W(rep(81, 'x'))}, {rep(80, 'x'), "x"}, 2, 2},
      {"80 columns: 80 bytes leave the cursor past the last column", 80, 25, {W(rep(80, 'x'))}, {rep(80, 'x')}, 1, 81},
      {"80 columns: a byte after that goes to row 2", 80, 25, {W(rep(80, 'x')), W("y")}, {rep(80, 'x'), "y"}, 2, 2},
      {"80 columns: three bytes from column 79", 80, 25, {W(rep(78, '.')), W("abc")}, {rep(78, '.'), "abc"}, 2, 4},
      {"80 columns: two bytes from column 79 fit", 80, 25, {W(rep(78, '.')), W("ab")}, {rep(78, '.') + "ab"}, 1, 81},
  };
  for (const Case& c : cases) check(c);
}

TEST(LocalScreenLineEnd, DeferredWrapAndScrolling) {
  // Filling the last column only parks the cursor past it; the row changes with the next shown
  // byte, so a line end there moves one row and not two. Scrolling happens on the last row of the
  // text area, which is row 4 of 5. The 51-byte text needs six rows, so the a and b rows scroll
  // off and c to f remain.
  const std::vector<Case> cases = {
      {"a line end past the last column moves one row", 10, 5, {W("1234567890\r"), W("x")}, {"1234567890", "x"}, 2, 2},
      {"the wrap waits for the next shown byte", 10, 5, {W("1234567890\a")}, {"1234567890"}, 1, 11},
      {"bottom of the text area scrolls, bottom row stays blank",
       10, 5, {L("a"), L("b"), L("c"), L("d")}, {"b", "c", "d"}, 4, 1},
      {"deferred wrap on the bottom row scrolls",
       10, 5, {W("\n\n\n1234567890x")}, {"", "", "1234567890", "x"}, 4, 2},
      {"a long text scrolls row by row",
       10, 5, {W(rep(10, 'a') + rep(10, 'b') + rep(10, 'c') + rep(10, 'd') + rep(10, 'e') + "f")},
       {rep(10, 'c'), rep(10, 'd'), rep(10, 'e'), "f"}, 4, 2},
      {"two-row screen: row 1 alone scrolls", 5, 2, {L("abc"), W("de")}, {"de"}, 1, 3},
      {"one-row screen: row 1 is the text area", 3, 1, {W("abcd")}, {"d"}, 1, 2},
      {"one-by-one screen", 1, 1, {W("abc")}, {"c"}, 1, 2},
  };
  for (const Case& c : cases) check(c);
}

TEST(LocalScreenLineEnd, TwentyFourLinesOnEightyByTwentyFive) {
  LocalScreen screen(80, 25);
  for (int i = 1; i <= 24; ++i) screen.screenWriteLine("line " + std::to_string(i));
  for (int row = 1; row <= 23; ++row) EXPECT_EQ(trimmed(screen.rowText(row)), "line " + std::to_string(row + 1));
  EXPECT_EQ(trimmed(screen.rowText(24)), "");
  EXPECT_EQ(trimmed(screen.rowText(25)), "");
  EXPECT_EQ(screen.cursorRow(), 24);
  EXPECT_EQ(screen.cursorColumn(), 1);
}

// Cursor bytes move without scrolling and without blanking. Moving right or left crosses to the
// neighbouring row where there is one, while up and down keep the column, even the one past the
// last. The fit rule runs before the first byte of a text only, so a text that starts with 12 may
// first move down a row and then home.
TEST(LocalScreenBytes, ControlBytes) {
  // Byte 9 writes blanks until the column is one more than a multiple of 8. Column 17 of a 16-wide
  // row is such a stop, though it lies past the end. On a 10-wide row, column 11 is not, so the
  // blanks wrap and run on to column 9 below. A row narrower than 8 has no stop that blanks could
  // reach, so its end must serve as one or the loop would not finish.
  const std::vector<Case> cases = {
      {"7 beeps and does not move", 10, 5, {W("ab\ac")}, {"abc"}, 1, 4},
      {"9 from column 1 to column 9", 10, 5, {W("\tx")}, {"        x"}, 1, 10},
      {"9 from column 8: one blank", 10, 5, {W("1234567\tx")}, {"1234567 x"}, 1, 10},
      {"9 from column 9: at least one blank, to 17", 20, 5, {W("12345678\tx")}, {"12345678        x"}, 1, 18},
      {"9 blanks what it passes", 10, 5, {W("abcdefghij"), W("\v\t")}, {"        ij"}, 1, 9},
      {"9 in the last column of a 16-wide row stops past it", 16, 5, {W(rep(15, 'a') + "\t")}, {rep(15, 'a')}, 1, 17},
      {"9 in the last column of a 10-wide row goes on to column 9 below",
       10, 5, {W("123456789\tx")}, {"123456789", "        x"}, 2, 10},
      {"9 on a row narrower than 8 stops at its end", 5, 3, {W("a\t"), W("\t")}, {"a", ""}, 2, 6},
      {"10 is a line end", 10, 5, {W("ab\ncd")}, {"ab", "cd"}, 2, 3},
      {"13 is a line end", 10, 5, {W("ab\rcd")}, {"ab", "cd"}, 2, 3},
      {"11 homes without blanking", 10, 5, {W("abc\ndef\vX")}, {"Xbc", "def"}, 1, 2},
      {"12 blanks everything", 10, 5, {W("abc\ndef\fX")}, {"X"}, 1, 2},
      {"12 inside a text: the fit rule is not applied again", 10, 5, {W("12345678"), W("\f123456789")}, {"123456789"}, 1, 10},
      {"screenClear blanks everything and homes", 10, 5, {W("abc\ndef"), C(), W("x")}, {"x"}, 1, 2},
      {"28 one right", 10, 5, {W("ab\x1c" "c")}, {"ab c"}, 1, 5},
      {"28 from the last column to the next row", 10, 5, {W("123456789\x1c")}, {"123456789"}, 2, 1},
      {"28 past the last column to the next row", 10, 5, {W("1234567890\x1cx")}, {"1234567890", "x"}, 2, 2},
      {"28 on the bottom row of the text area stays in the last column",
       10, 5, {W("\n\n\n123456789\x1cX")}, {"", "", "", "123456789X"}, 4, 11},
      {"28 past the last column on the bottom row does not move",
       10, 5, {W("\n\n\n1234567890\x1c")}, {"", "", "", "1234567890"}, 4, 11},
      {"29 one left", 10, 5, {W("abc\x1dX")}, {"abX"}, 1, 4},
      {"29 from column 1 to the last column above", 10, 5, {W("ab\n\x1dX")}, {"ab       X"}, 1, 11},
      {"29 on row 1, column 1 stays", 10, 5, {W("\x1dX")}, {"X"}, 1, 2},
      {"29 from past the last column to the last column", 10, 5, {W("1234567890\x1dX")}, {"123456789X"}, 1, 11},
      {"30 one up, same column", 10, 5, {W("\n\nab\x1eX")}, {"", "  X", "ab"}, 2, 4},
      {"30 on row 1 does not move", 10, 5, {W("ab\x1eX")}, {"abX"}, 1, 4},
      {"30 keeps a column past the last", 10, 5, {W("\n1234567890\x1e")}, {"", "1234567890"}, 1, 11},
      {"31 one down, same column", 10, 5, {W("ab\x1fX")}, {"ab", "  X"}, 2, 4},
      {"31 on the bottom row of the text area: no move, no scroll",
       10, 5, {W("top\n\n\nab\x1f\x1fX")}, {"top", "", "", "abX"}, 4, 4},
      {"8 and 127 are shown", 10, 5, {W("a\bb\x7f")}, {"a\bb\x7f"}, 1, 5},
      {"0 is shown", 10, 5, {W(std::string("a\0b", 3))}, {std::string("a\0b", 3)}, 1, 4},
  };
  for (const Case& c : cases) check(c);
}

TEST(LocalScreenBytes, ExactlyTheShownBytesAreShown) {
  for (int b = 0; b < 256; ++b) {
    // The bytes that act instead of showing are 7, 9 to 13 and 28 to 31; 8 and 127 are not among
    // them, so a backspace byte draws a cell and erases nothing.
    const bool shown = b <= 6 || b == 8 || (b >= 14 && b <= 27) || b >= 32;
    LocalScreen screen(10, 5);
    screen.screenWrite(std::string(1, static_cast<char>(b)));
    if (shown) {
      // Comparing with b itself requires cell() to give 128 to 255 for high bytes, not negative
      // char values.
      EXPECT_EQ(screen.cell(1, 1), b) << "byte " << b;
      EXPECT_EQ(screen.cursorRow(), 1) << "byte " << b;
      EXPECT_EQ(screen.cursorColumn(), 2) << "byte " << b;
    } else if (b != 9) {
      EXPECT_EQ(screen.cell(1, 1), ' ') << "byte " << b;
    }
  }
}

// The local erase of one typed byte: left, a blank, left again.
TEST(LocalScreenBytes, LeftBlankLeftErasesTheByteBeforeTheCursor) {
  for (int width : {10, 80}) {
    // The erase text is three bytes long and the fit rule counts them all, so it stays on row 1
    // only while three columns are left: up to column 8 at width 10. From column 9 it would start
    // on row 2 and miss the byte.
    for (int column = 2; column <= width - 2; ++column) {
      SCOPED_TRACE("width " + std::to_string(width) + ", column " + std::to_string(column));
      const std::string before(static_cast<std::size_t>(column - 1), 'x');
      LocalScreen screen(width, 25);
      screen.screenWrite(before);
      // From column 4 this goes to 3, blanks column 3 and so returns to 4, then steps back to 3.
      // The blank alone would leave the cursor one column too far right.
      screen.screenWrite("\x1d \x1d");
      EXPECT_EQ(trimmed(screen.rowText(1)), before.substr(0, before.size() - 1));
      EXPECT_EQ(screen.cursorRow(), 1);
      EXPECT_EQ(screen.cursorColumn(), column - 1);

      LocalScreen echo(width, 25);  // as the answer's echo does it: with a line end
      echo.screenWrite(before);
      echo.screenWriteLine("\x1d \x1d");
      EXPECT_EQ(trimmed(echo.rowText(1)), before.substr(0, before.size() - 1));
      EXPECT_EQ(echo.cursorRow(), 2);
      EXPECT_EQ(echo.cursorColumn(), 1);
    }
  }
}

TEST(LocalScreenBytes, SecondEraseAfterALineEndLandsInTheLastColumnAbove) {
  // The first erase blanks the 2, and its line end puts the cursor on row 2, column 1. The second
  // steps left from there to column 10 of row 1, blanks that already blank cell and ends the line
  // again, so the 1 survives.
  check({"two erases after '12'", 10, 5, {W("12"), L("\x1d \x1d"), L("\x1d \x1d")}, {"1"}, 2, 1});
}

TEST(LocalScreenGeometry, ClampedAndTinyScreensHold) {
  // Sizes below 1 become 1, and a single row is all text area; from two rows on, the bottom row is
  // kept out of it.
  LocalScreen none(0, -3);
  EXPECT_EQ(none.width(), 1);
  EXPECT_EQ(none.rows(), 1);
  EXPECT_EQ(none.textAreaRows(), 1);
  // On one cell each move meets an edge at once, so this shows that no byte leaves the grid or
  // loops for ever. The literal is split because "\x1dab" would be read as one longer escape.
  none.screenWrite("\t\x1c\x1d\x1e\x1f\x0b\a\x1d\x1d" "ab\tc");
  none.screenWriteLine("\x1d \x1d");
  none.screenClear();
  none.screenWriteLine("xyz");
  EXPECT_EQ(none.cursorRow(), 1);
  EXPECT_EQ(none.cursorColumn(), 1);
  // Each letter scrolls the one before it away, and the closing line end scrolls the z away too.
  EXPECT_EQ(none.rowText(1), " ");

  LocalScreen huge(100000, 70000);
  EXPECT_EQ(huge.width(), LocalScreen::MAX_DIMENSION);
  EXPECT_EQ(huge.rows(), LocalScreen::MAX_DIMENSION);
  EXPECT_EQ(huge.textAreaRows(), LocalScreen::MAX_DIMENSION - 1);
  // The step left from row 2, column 1 must land in the last column of the clamped width, not of
  // the width asked for.
  huge.screenWrite("\n\x1d" "X");
  EXPECT_EQ(huge.cell(1, LocalScreen::MAX_DIMENSION), 'X');
  EXPECT_EQ(huge.cursorColumn(), LocalScreen::MAX_DIMENSION + 1);
}

TEST(LocalScreenGeometry, TwoRowsKeepTheBottomRowBlank) {
  LocalScreen screen(4, 2);
  EXPECT_EQ(screen.textAreaRows(), 1);
  // The ten letters fill two rows of four, which scroll off, and leave "ij" with the cursor in
  // column 3. Both down moves are refused at the end of the text area, so k joins the same row.
  screen.screenWrite("abcdefghij\x1f\x1f" "k");
  EXPECT_EQ(trimmed(screen.rowText(1)), "ijk");
  EXPECT_EQ(trimmed(screen.rowText(2)), "");
  EXPECT_EQ(screen.cursorRow(), 1);
}

TEST(LocalScreenScale, AMebibyteOfTextEndsWhereItShould) {
  LocalScreen screen(80, 25);
  const std::string text(1 << 20, 'x');  // 13107 full rows and 16 bytes
  // Starting in column 1, the text is only split, so its last 16 bytes land on row 24 with the
  // full rows above.
  screen.screenWrite(text);
  EXPECT_EQ(screen.cursorRow(), 24);
  EXPECT_EQ(screen.cursorColumn(), 17);
  EXPECT_EQ(screen.rowText(23), std::string(80, 'x'));
  EXPECT_EQ(trimmed(screen.rowText(24)), std::string(16, 'x'));
  EXPECT_EQ(trimmed(screen.rowText(25)), "");
}

// What the renderer is told: rows as they stand after the scrolls.
TEST(LocalScreenChanges, RecordFollowsScrollsAndClears) {
  LocalScreen screen(10, 5);
  // Drawn and taken first, so that the record checked below starts empty and holds only what
  // follows.
  screen.screenWrite("ab");
  (void)screen.takeChanges();

  // The beeps leave the cursor alone, and the line end leads to row 2. Of the next three line ends
  // two reach row 4 and the third scrolls, hence one scroll. The span names row 4, where "xyz"
  // stands once the scroll is done.
  screen.screenWriteLine("\a\a");
  screen.screenWrite("\n\n\nxyz");  // "ab" scrolled off; "xyz" on row 4
  ScreenChanges changes = screen.takeChanges();
  EXPECT_FALSE(changes.cleared);
  EXPECT_EQ(changes.scrolls, 1u);
  EXPECT_EQ(changes.beeps, 2u);
  ASSERT_EQ(changes.spans.size(), 1u);
  EXPECT_EQ(changes.spans[0].row, 4);
  EXPECT_EQ(changes.spans[0].first, 1);
  EXPECT_EQ(changes.spans[0].last, 3);

  // Two scrolls are recorded here, but the clear wipes them from the record: replaying them before
  // blanking the screen would change nothing.
  screen.screenWrite("\n\n");
  screen.screenClear();
  screen.screenWrite("q");
  changes = screen.takeChanges();
  EXPECT_TRUE(changes.cleared);
  EXPECT_EQ(changes.scrolls, 0u);
  ASSERT_EQ(changes.spans.size(), 1u);
  EXPECT_EQ(changes.spans[0].row, 1);

  // Taking the record also resets it, so a second call with no writes in between has nothing to
  // draw.
  changes = screen.takeChanges();
  EXPECT_FALSE(changes.cleared);
  EXPECT_TRUE(changes.spans.empty());
}

}  // namespace
}  // namespace lorvane
