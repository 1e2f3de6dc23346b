// The renderer: exact bytes of small frames, and a differential check in
// which a small VT interpreter (only what a terminal does with the sequences
// the renderer may send) follows random screens frame by frame.
#include "screen/screen_renderer.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "screen/cp437.h"
#include "screen/local_screen.h"

namespace lorvane {
namespace {

// Drives a LocalScreen with text, hands its pending changes to a ScreenRenderer and judges the
// bytes that come out. The first tests compare short frames byte for byte, and two more check the
// CP437 table that turns cells into UTF-8. The model tests feed frames to MiniTerminal, which
// keeps its own cells, cursor, margins and colours, and then compare it with the screen. Renderer
// and terminal both carry state from frame to frame, so frames have to be fed in the order they
// were made, and a new terminal needs a matching resize of the renderer.
std::string frameOf(ScreenRenderer& renderer, LocalScreen& screen) {
  return renderer.frame(screen, screen.takeChanges());
}

// Grey on black after a reset of other attributes. Frames that draw, erase or scroll are wrapped
// in SET and RESET; a bare cursor move or bell is not.
const std::string SET = "\x1b[0;37;40m";
const std::string RESET = "\x1b[0m";

TEST(ScreenRendererBytes, FirstFrameBlanksTheTerminalThenDraws) {
  LocalScreen screen(10, 3);
  ScreenRenderer renderer(screen);
  screen.screenWrite("AB");
  // The erase comes after SET so that the blanked cells take the black background. No cursor move
  // follows, as drawing B already leaves the terminal in column 3, where the screen's cursor is.
  EXPECT_EQ(frameOf(renderer, screen), SET + "\x1b[2J\x1b[1;1HAB" + RESET);
}

TEST(ScreenRendererBytes, OnlyChangedCellsAreSentAgain) {
  LocalScreen screen(10, 3);
  ScreenRenderer renderer(screen);
  screen.screenWrite("ABCDEF");
  (void)frameOf(renderer, screen);

  screen.screenWrite("\vABX");  // rewrites A and B as they were
  // A and B compare equal to what the terminal shows, so the frame moves straight to column 3 and
  // sends X alone.
  EXPECT_EQ(frameOf(renderer, screen), SET + "\x1b[1;3HX" + RESET);

  screen.screenWrite("\v");  // the cursor alone: no colours, no cells
  EXPECT_EQ(frameOf(renderer, screen), "\x1b[1;1H");

  screen.screenWrite("");
  EXPECT_EQ(frameOf(renderer, screen), "");

  // Q lands in column 1, the two \x1c step over B and X in columns 2 and 3, and R to X fill
  // columns 4 to 10. Resending the two skipped cells costs 2 bytes, a move to column 4 would cost
  // 6. Y and Z go to row 2 behind an explicit move, not by relying on autowrap.
  screen.screenWrite("Q\x1c\x1c" "RSTUVWXYZ");  // a short gap of unchanged cells is resent
  EXPECT_EQ(frameOf(renderer, screen), SET + "QBXRSTUVWX" + "\x1b[2;1HYZ" + RESET);

  screen.screenWrite("\v");
  // The six steps right skip columns 2 to 7, so the 2 replaces the V in column 8. Cells changed
  // are just those two, and the gap between them is crossed with a cursor move.
  screen.screenWrite("1\x1c\x1c\x1c\x1c\x1c\x1c" "2");  // a long one is moved over
  EXPECT_EQ(frameOf(renderer, screen), SET + "\x1b[1;1H1\x1b[1;8H2" + RESET);
}

TEST(ScreenRendererBytes, ScrollIsSentAsAScrollOfTheTextArea) {
  LocalScreen screen(10, 4);  // text area rows 1..3
  ScreenRenderer renderer(screen);
  screen.screenWriteLine("a");
  screen.screenWriteLine("b");
  (void)frameOf(renderer, screen);

  // Before this, a is on row 1 and b on row 2. The scroll leaves b on row 1 and c on row 2. The
  // terminal moves b itself through the line feed, so only c, which it has not seen yet, is drawn.
  screen.screenWriteLine("c");  // c on row 3, then the line end scrolls
  EXPECT_EQ(frameOf(renderer, screen),
            SET + "\x1b[1;3r\x1b[3;1H\n\x1b[r" + "\x1b[2;1Hc" + "\x1b[3;1H" + RESET);

  // More scrolls than rows: at most one line feed per row of the text area.
  for (int i = 0; i < 50; ++i) screen.screenWriteLine("");
  // Three line feeds already blank a three-row text area, so the other 47 would change nothing.
  // The closing move is needed because resetting the margins sends the cursor home.
  EXPECT_EQ(frameOf(renderer, screen), SET + "\x1b[1;3r\x1b[3;1H\n\n\n\x1b[r\x1b[3;1H" + RESET);
}

TEST(ScreenRendererBytes, OneRowTextAreaScrollsByBlankingTheRow) {
  LocalScreen screen(5, 2);
  ScreenRenderer renderer(screen);
  screen.screenWrite("abc");
  (void)frameOf(renderer, screen);
  // With two rows the text area is row 1 alone, and scroll margins need at least two rows. The row
  // is therefore erased in place with \x1b[2K before d is drawn.
  screen.screenWrite("\nd");
  EXPECT_EQ(frameOf(renderer, screen), SET + "\x1b[1;1H\x1b[2Kd" + RESET);
}

TEST(ScreenRendererBytes, LastColumnIsFollowedByAnExplicitMove) {
  LocalScreen screen(5, 3);
  ScreenRenderer renderer(screen);
  (void)frameOf(renderer, screen);
  // After a glyph in the last column a terminal holds back its wrap until the next glyph. The
  // explicit move to column 5 cancels that pending wrap, so that later output starts from a known
  // place.
  screen.screenWrite("ABCDE");  // cursor past the last column: shown in column 5
  EXPECT_EQ(frameOf(renderer, screen), SET + "ABCDE\x1b[1;5H" + RESET);
  // The \x1d steps back onto column 5 and F replaces E. The last frame ended with a move to
  // exactly that cell, so F needs no move in front, but it does need one behind it.
  screen.screenWrite("\x1d" "F");  // the same place, now after an explicit move
  EXPECT_EQ(frameOf(renderer, screen), SET + "F\x1b[1;5H" + RESET);
}

TEST(ScreenRendererBytes, BeepsClearsAndGlyphs) {
  LocalScreen screen(10, 3);
  ScreenRenderer renderer(screen);
  (void)frameOf(renderer, screen);

  screen.screenWrite("\a\a");
  EXPECT_EQ(frameOf(renderer, screen), "\a\a");
  // A flood of bells is cut to the limit for one frame; the surplus is not carried into the next
  // one.
  screen.screenWrite(std::string(100, '\a'));
  EXPECT_EQ(frameOf(renderer, screen), std::string(ScreenRenderer::MAX_BELLS_PER_FRAME, '\a'));

  // These bytes are pictures on this screen, not controls: even \b draws a glyph instead of
  // stepping back. Each takes one column although its UTF-8 form is three bytes long.
  screen.screenWrite("\x01\x03\xdb\x7f\b");
  EXPECT_EQ(frameOf(renderer, screen), SET + "\u263A\u2665\u2588\u2302\u25D8" + RESET);

  // A clear is sent as one erase of the terminal, not as blanks over the five glyphs drawn before.
  screen.screenClear();
  screen.screenWrite("z");
  EXPECT_EQ(frameOf(renderer, screen), SET + "\x1b[2J\x1b[1;1Hz" + RESET);

  // Nothing on the screen changed since the last frame, so the full redraw comes from the
  // invalidation alone.
  renderer.invalidate();  // output was lost: everything again
  EXPECT_EQ(frameOf(renderer, screen), SET + "\x1b[2J\x1b[1;1Hz" + RESET);
}

TEST(Cp437, SpotChecks) {
  EXPECT_EQ(cp437Utf8(0), " ");
  EXPECT_EQ(cp437Utf8(32), " ");
  EXPECT_EQ(cp437Utf8('A'), "A");
  EXPECT_EQ(cp437Utf8(1), "\u263A");
  EXPECT_EQ(cp437Utf8(3), "\u2665");
  EXPECT_EQ(cp437Utf8(8), "\u25D8");
  EXPECT_EQ(cp437Utf8(127), "\u2302");
  EXPECT_EQ(cp437Utf8(176), "\u2591");
  EXPECT_EQ(cp437Utf8(205), "\u2550");
  EXPECT_EQ(cp437Utf8(219), "\u2588");
  EXPECT_EQ(cp437Utf8(227), "\u03C0");
  // Byte 255 becomes a no-break space, which looks like bytes 0 and 32 but has a different
  // encoding.
  EXPECT_EQ(cp437Utf8(255), "\u00A0");
}

// The printable half agrees with the system's own IBM437 conversion table.
TEST(Cp437, AgreesWithTheSystemTableFor32To255) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 conversion on this system";
  // Bytes below 32 are left out because the system table treats them as controls, while cp437Utf8
  // gives pictures.
  for (int b = 32; b < 256; ++b) {
    if (b == 127) continue;  // a control value there; the screen shows its picture
    char in[1] = {static_cast<char>(b)};
    char out[8] = {};
    char* inp = in;
    char* outp = out;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    ASSERT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<std::size_t>(-1)) << b;
    // iconv lowers outLeft by the bytes it wrote, so the difference is the glyph's length. For
    // byte 219 it writes three bytes, outLeft falls from 8 to 5, and 3 are compared.
    EXPECT_EQ(cp437Utf8(static_cast<unsigned char>(b)), std::string(out, sizeof out - outLeft)) << "byte " << b;
  }
  iconv_close(cd);
}

// A terminal as far as the renderer's sequences go: cursor moves, erases,
// margins, line feeds, colours, BEL and UTF-8 glyphs with the pending wrap.
// Anything else it is sent is a fault of the renderer.
class MiniTerminal {
 public:
  // Cells start as "?" and uncoloured. The random texts contain no question mark, so a cell the
  // renderer forgot to erase or draw cannot match by chance.
  MiniTerminal(int width, int rows)
      : width_(width), rows_(rows), bottom_(rows),
        glyphs_(static_cast<std::size_t>(width * rows), "?"),  // unknown until erased
        coloured_(static_cast<std::size_t>(width * rows), false) {}

  // State lasts from one call to the next, but an escape sequence or UTF-8 glyph has to be
  // complete within one call: one cut off at the end of the bytes is a failure.
  void feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      const unsigned char b = static_cast<unsigned char>(bytes[i]);
      if (b == 0x1b) {
        ASSERT_LT(i + 1, bytes.size());
        ASSERT_EQ(bytes[i + 1], '[') << "only CSI sequences expected";
        std::size_t j = i + 2;
        // Starting with a single 0 makes an omitted parameter read as 0: \x1b[r gives {0},
        // \x1b[1;3r gives {1, 3}.
        std::vector<int> params{0};
        while (j < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[j])) || bytes[j] == ';')) {
          if (bytes[j] == ';') params.push_back(0);
          else params.back() = params.back() * 10 + (bytes[j] - '0');
          ++j;
        }
        ASSERT_LT(j, bytes.size());
        csi(bytes[j], params);
        i = j + 1;
      } else if (b == '\n') {
        // A line feed keeps the column, and dropping the pending wrap keeps the next glyph from
        // moving down a second row.
        pending_ = false;
        lineFeed();
        ++i;
      } else if (b == '\a') {
        ++bells;
        ++i;
      } else {
        ASSERT_GE(b, 0x20) << "control byte " << int(b) << " sent";
        // The lead byte tells the length: 0xCF of U+03C0 means two bytes, 0xE2 of U+2588 means
        // three. Four-byte forms are not handled, as CP437 glyphs do not need them.
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
        ASSERT_LE(i + len, bytes.size());
        glyph(bytes.substr(i, len));
        i += len;
      }
    }
  }

  std::string glyphAt(int r, int c) const { return glyphs_[index(r, c)]; }
  bool colouredAt(int r, int c) const { return coloured_[index(r, c)]; }
  int row = 1;
  int column = 1;
  // True between SET and RESET. Cells copy this value when they are drawn or erased, which is how
  // output sent outside the pair is noticed.
  bool colours = false;
  int bells = 0;

 private:
  // Rows and columns count from 1, the vectors from 0: row 2, column 1 at width 10 is element 10.
  std::size_t index(int r, int c) const { return static_cast<std::size_t>((r - 1) * width_ + (c - 1)); }

  void csi(char final, const std::vector<int>& p) {
    switch (final) {
      case 'H':
        ASSERT_EQ(p.size(), 2u);
        // A real terminal would clamp a position outside the screen and hide the mistake; here it
        // fails.
        ASSERT_TRUE(p[0] >= 1 && p[0] <= rows_ && p[1] >= 1 && p[1] <= width_) << p[0] << ";" << p[1];
        row = p[0];
        column = p[1];
        pending_ = false;
        break;
      case 'J':
        ASSERT_EQ(p[0], 2);
        for (int r = 1; r <= rows_; ++r) eraseRow(r);
        break;
      case 'K':
        ASSERT_EQ(p[0], 2);
        eraseRow(row);
        break;
      case 'r':
        if (p.size() == 1) {
          ASSERT_EQ(p[0], 0);
          top_ = 1;
          bottom_ = rows_;
        } else {
          // The renderer's text area starts at row 1, and a region of fewer than two rows is not
          // valid as margins.
          ASSERT_TRUE(p[0] == 1 && p[1] > 1 && p[1] <= rows_);
          top_ = p[0];
          bottom_ = p[1];
        }
        // Setting or resetting margins homes the cursor, so a renderer that assumed its old
        // position afterwards would draw in the wrong place.
        row = 1;
        column = 1;
        pending_ = false;
        break;
      case 'm':
        if (p == std::vector<int>{0, 37, 40}) colours = true;
        else if (p == std::vector<int>{0}) colours = false;
        else FAIL() << "unexpected colours";
        break;
      default:
        FAIL() << "unexpected CSI " << final;
    }
  }

  // Erased cells take the colours in force, so an erase sent before SET or after RESET leaves
  // cells that fail the colour check.
  void eraseRow(int r) {
    for (int c = 1; c <= width_; ++c) {
      glyphs_[index(r, c)].assign(1, ' ');
      coloured_[index(r, c)] = colours;
    }
  }

  // Scrolling happens only at the bottom margin. With margins 1 to 3 on four rows, a feed on row 3
  // scrolls rows 1 to 3, while one on row 4 does nothing.
  void lineFeed() {
    if (row != bottom_) {
      if (row < rows_) ++row;
      return;
    }
    for (int r = top_; r < bottom_; ++r) {
      for (int c = 1; c <= width_; ++c) {
        glyphs_[index(r, c)] = glyphs_[index(r + 1, c)];
        coloured_[index(r, c)] = coloured_[index(r + 1, c)];
      }
    }
    eraseRow(bottom_);
  }

  // A glyph in the last column leaves the cursor there and sets pending_; the wrap takes place
  // when another glyph follows. At width 5, E stays in column 5 and a following F would go to
  // column 1 of the next row, scrolling if E was on the bottom margin.
  void glyph(const std::string& g) {
    if (pending_) {  // autowrap
      column = 1;
      lineFeed();
      pending_ = false;
    }
    glyphs_[index(row, column)] = g;
    coloured_[index(row, column)] = colours;
    if (column == width_) pending_ = true;
    else ++column;
  }

  int width_, rows_;
  int top_ = 1, bottom_;
  bool pending_ = false;
  std::vector<std::string> glyphs_;
  std::vector<bool> coloured_;
};

void expectSame(const MiniTerminal& term, const LocalScreen& screen, const std::string& where) {
  for (int r = 1; r <= screen.rows(); ++r) {
    for (int c = 1; c <= screen.width(); ++c) {
      ASSERT_EQ(term.glyphAt(r, c), cp437Utf8(screen.cell(r, c))) << where << " row " << r << " column " << c;
      ASSERT_TRUE(term.colouredAt(r, c)) << where << " row " << r << " column " << c << " not grey on black";
    }
  }
  ASSERT_EQ(term.row, screen.cursorRow()) << where;
  // The screen's cursor can stand one past the last column, which a terminal cannot show, so the
  // last column is expected instead.
  ASSERT_EQ(term.column, std::min(screen.cursorColumn(), screen.width())) << where;
  ASSERT_FALSE(term.colours) << where << ": colours left set";
}

TEST(ScreenRendererFollowsTheModel, RandomScreensFrameByFrame) {
  // The small sizes reach the edge cases: a single row, a single column, and two rows, where the
  // text area is one row.
  const std::vector<std::pair<int, int>> sizes = {{1, 1}, {1, 3}, {3, 1}, {2, 2}, {5, 2},
                                                  {4, 4}, {10, 5}, {13, 7}, {80, 25}};
  // The first 14 entries are 13 shown bytes and the bell; the remaining 9, from \t on, are the
  // controls. The split at 14 in the loop below depends on this order.
  const std::string alphabet = std::string("abcXYZ 0\xdb\xff\x01\x08\x7f") + "\a\t\n\v\f\r\x1c\x1d\x1e\x1f";
  for (unsigned seed = 1; seed <= 30; ++seed) {
    for (auto [width, rows] : sizes) {
      // The seed comes from the run and the size, so a failure repeats exactly: seed 2 at 80x25
      // gives 2000 + 8025 = 10025.
      std::mt19937 rng(seed * 1000 + static_cast<unsigned>(width * 100 + rows));
      LocalScreen screen(width, rows);
      ScreenRenderer renderer(screen);
      MiniTerminal term(width, rows);
      std::size_t beeps = 0;
      for (int step = 0; step < 60; ++step) {
        const auto kind = static_cast<unsigned>(rng() % 20);
        // Of 20 values, one clears, 14 write text and five write a line.
        if (kind == 0) {
          screen.screenClear();
        } else {
          // Lengths run from 0 to twice the width plus 3, enough to wrap more than once and to
          // include empty writes.
          std::string text(rng() % static_cast<unsigned>(2 * width + 4), ' ');
          for (char& ch : text) {
            // mostly shown bytes, controls now and then
            ch = rng() % 4 == 0 ? alphabet[14 + rng() % (alphabet.size() - 14)] : alphabet[rng() % 14];
          }
          if (kind < 15) screen.screenWrite(text);
          else screen.screenWriteLine(text);
        }
        if (rng() % 25 == 0) renderer.invalidate();  // as after a dropped write
        // Taken here and not through frameOf, because the same changes must supply both the
        // expected bells and the frame.
        const ScreenChanges changes = screen.takeChanges();
        beeps += std::min(changes.beeps, ScreenRenderer::MAX_BELLS_PER_FRAME);
        term.feed(renderer.frame(screen, changes));
        const std::string where = "seed " + std::to_string(seed) + " size " + std::to_string(width) + "x" +
                                  std::to_string(rows) + " step " + std::to_string(step);
        // A fatal assertion leaves only the function it is in; this wrapper ends the test at the
        // first frame that differs.
        ASSERT_NO_FATAL_FAILURE(expectSame(term, screen, where));
        ASSERT_EQ(static_cast<std::size_t>(term.bells), beeps) << where;
      }
    }
  }
}

// After a resize the terminal shows the screen whole: in the top left corner
// of a terminal that holds it, blank around it; in a smaller one the rows
// that end at the cursor's (the screen's last ones at most), cut at the
// right edge.
void expectPlaced(const MiniTerminal& term, int termWidth, int termRows, const LocalScreen& screen,
                  const std::string& where) {
  const bool holds = termWidth >= screen.width() && termRows >= screen.rows();
  const int columns = std::min(termWidth, screen.width());
  const int rows = std::min(termRows, screen.rows());
  // On a 13x7 screen with a 20x4 terminal, cursor row 6 gives top 3, so rows 3 to 6 show; cursor
  // row 2 gives -1, clamped to 1. As rows is at most screen.rows(), the upper bound is at least 1
  // and the clamp is valid.
  const int top = holds ? 1 : std::clamp(screen.cursorRow() - rows + 1, 1, screen.rows() - rows + 1);
  for (int r = 1; r <= termRows; ++r) {
    for (int c = 1; c <= termWidth; ++c) {
      const std::string want(r <= rows && c <= columns ? cp437Utf8(screen.cell(top + r - 1, c)) : " ");
      ASSERT_EQ(term.glyphAt(r, c), want) << where << " row " << r << " column " << c;
      ASSERT_TRUE(term.colouredAt(r, c)) << where << " row " << r << " column " << c;
    }
  }
  ASSERT_EQ(term.row, screen.cursorRow() - top + 1) << where;
  // A cursor beyond the cut right edge is expected in the last column shown.
  ASSERT_EQ(term.column, std::min({screen.cursorColumn(), screen.width(), columns})) << where;
  ASSERT_FALSE(term.colours) << where << ": colours left set";
}

TEST(ScreenRendererFollowsTheModel, RandomScreensThroughResizes) {
  // The mix has terminals equal to the screen, larger, too small both ways, and too small in one
  // direction only.
  const std::vector<std::pair<int, int>> terminals = {{1, 1}, {3, 2}, {13, 7}, {20, 10}, {6, 9},
                                                      {20, 4}, {13, 3}, {5, 7}};
  const std::string alphabet = "abcXYZ 0\xdb\n\n\r\t\x1d\x1e";
  for (unsigned seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    LocalScreen screen(13, 7);
    ScreenRenderer renderer(screen);
    auto [width, rows] = std::pair{13, 7};
    auto term = std::make_unique<MiniTerminal>(width, rows);
    for (int step = 0; step < 80; ++step) {
      if (rng() % 8 == 0) {
        std::tie(width, rows) = terminals[rng() % terminals.size()];
        // The new terminal knows nothing of earlier frames, so resize by itself has to make the
        // next frame a full redraw.
        term = std::make_unique<MiniTerminal>(width, rows);  // what it showed is unknown now
        renderer.resize(width, rows);
      }
      if (rng() % 30 == 0) {
        screen.screenClear();
      } else {
        std::string text(rng() % 20, ' ');
        for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
        screen.screenWrite(text);
      }
      term->feed(renderer.frame(screen, screen.takeChanges()));
      const std::string where = "seed " + std::to_string(seed) + " terminal " + std::to_string(width) + "x" +
                                std::to_string(rows) + " step " + std::to_string(step);
      ASSERT_NO_FATAL_FAILURE(expectPlaced(*term, width, rows, screen, where));
    }
  }
}

TEST(ScreenRendererFollowsTheModel, AMebibyteInOneFrameIsOneScreenful) {
  LocalScreen screen(80, 25);
  ScreenRenderer renderer(screen);
  MiniTerminal term(80, 25);
  term.feed(frameOf(renderer, screen));
  std::string text;
  // The pattern repeats after 26 letters and a row holds 80, so neighbouring rows are shifted by
  // two letters and a misplaced row shows up.
  for (int i = 0; i < (1 << 20); ++i) text.push_back(static_cast<char>('a' + i % 26));
  screen.screenWrite(text);
  const std::string bytes = frameOf(renderer, screen);
  // The limit is 6000 bytes, three for each of the 2000 cells, against the 1048576 characters
  // written.
  EXPECT_LT(bytes.size(), 80u * 25u * 3u);  // a screenful, not every byte written
  term.feed(bytes);
  expectSame(term, screen, "after 1 MiB");
}

}  // namespace
}  // namespace lorvane
