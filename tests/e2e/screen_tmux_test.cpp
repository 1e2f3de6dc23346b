// The drawn local screen in a real terminal: the same operations go to the
// screen model and, through build/tools/screen_feed, to a tmux pane of the
// same size; the pane's rows and cursor must be the model's, each byte shown
// as its CP437 glyph.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/tmux.h"
#include "screen/cp437.h"
#include "screen/local_screen.h"
#include "support/eventually.h"
#include "support/launcher.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// One step for both sides: 'C' clears, 'W' writes `text`, 'L' writes it and ends the line; C()
// leaves `text` empty.
struct Op {
  char kind;  // 'C', 'W' or 'L'
  std::string text;
};
Op W(std::string t) { return {'W', std::move(t)}; }
Op L(std::string t) { return {'L', std::move(t)}; }
Op C() { return {'C', {}}; }

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    // Where char is signed, a byte such as 0xdb is negative and would index outside `digits`; as
    // unsigned it gives 13 and 11, so "db".
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// A tmux server of its own with one pane running screen_feed on a script.
class TmuxPane {
 public:
  TmuxPane(int width, int rows, const std::vector<Op>& ops) {
    static int serial = 0;
    // The process id and the serial keep titles apart between panes. The feed gets the title as
    // its last argument, and waitDone() takes its appearance as the sign that the feed is through.
    title_ = "screen-feed-done-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    char dirTemplate[] = "/tmp/lorvane-screen-XXXXXX";
    dir_ = ::mkdtemp(dirTemplate);
    script_ = dir_ + "/script";
    std::ofstream file(script_);
    for (const Op& op : ops) {
      file << op.kind;
      // Hex keeps each operation on one line even when its text holds a newline, a blank or a NUL:
      // W("\x1d \x1d") becomes "W 1d201d".
      if (op.kind != 'C') file << ' ' << hex(op.text);
      file << '\n';
    }
    // Closing flushes the script, which has to be complete before tmux starts the feed on it.
    file.close();
    std::vector<std::string> feed = testing::targetCommand(std::string(LORVANE_TOOLS_DIR) + "/screen_feed");
    feed.push_back(script_);
    feed.push_back(title_);
    tmux_ = std::make_unique<e2e::Tmux>(feed, width, rows);
  }
  ~TmuxPane() {
    // tmux goes first, so the feed is not left running on a script that is being removed; rmdir
    // then needs the directory empty.
    tmux_.reset();
    std::remove(script_.c_str());
    ::rmdir(dir_.c_str());
  }

  bool started() const { return tmux_->started(); }

  /// Waits until the pane has taken in every byte the feed wrote.
  bool waitDone() {
    bool gone = false;
    const bool done = eventually(
        [&] {
          int status = -1;
          const std::string title = tmux_->query("#{pane_title}", &status);
          gone = status != 0;  // the server or the pane is gone
          return gone || title == title_ + "\n";
        },
        30s, 20ms);
    return done && !gone;
  }
  std::string size() { return tmux_->query("#{pane_width}x#{pane_height}"); }
  /// The rows down to the last one that shows anything.
  std::vector<std::string> rows() {
    std::vector<std::string> lines = tmux_->rows();
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  std::string cursor() { return tmux_->query("#{cursor_x} #{cursor_y}"); }

 private:
  std::string title_, dir_, script_;
  std::unique_ptr<e2e::Tmux> tmux_;
};

// The model's rows as the pane shows them: glyphs, trailing blanks dropped.
std::vector<std::string> modelRows(const LocalScreen& screen) {
  std::vector<std::string> rows;
  for (int r = 1; r <= screen.rows(); ++r) {
    std::string row;
    for (int c = 1; c <= screen.width(); ++c) row += cp437Utf8(screen.cell(r, c));
    // For an all-blank row find_last_not_of gives npos, and npos + 1 is 0, so the whole row is
    // erased; "ab  " gives 1 and is cut from index 2.
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// The model takes the operations directly, the pane through the script; then size, rows and cursor
// are compared. Size comes first because the contents of a pane of another size would tell
// nothing. A skip or a failed ASSERT leaves only this function, so a test that calls it several
// times goes on to the next call.
void expectPaneShowsModel(int width, int rows, const std::vector<Op>& ops) {
  if (!e2e::Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  LocalScreen screen(width, rows);
  for (const Op& op : ops) {
    if (op.kind == 'C') screen.screenClear();
    else if (op.kind == 'W') screen.screenWrite(op.text);
    else screen.screenWriteLine(op.text);
  }
  TmuxPane pane(width, rows, ops);
  ASSERT_TRUE(pane.started()) << "tmux did not start a session";
  ASSERT_TRUE(pane.waitDone()) << "the feed did not finish (30 s) or its pane went away";
  ASSERT_EQ(pane.size(), std::to_string(width) + "x" + std::to_string(rows) + "\n");
  EXPECT_EQ(pane.rows(), modelRows(screen));
  // A model column past the edge is taken as the last one: at width 80, column 81 becomes 80, and
  // tmux, counting from 0, says 79.
  const int column = std::min(screen.cursorColumn(), screen.width());
  EXPECT_EQ(pane.cursor(), std::to_string(column - 1) + " " + std::to_string(screen.cursorRow() - 1) + "\n");
}

std::string rep(std::size_t n, char c) { return std::string(n, c); }

TEST(ScreenInTmux, PlainLines) {
  expectPaneShowsModel(80, 25, {C(), L(""), L(""), L("  LORVANE display mode door"), L(""), W("Choose Display Mode"),
                                L("")});
}

TEST(ScreenInTmux, WrapAtTheEightyFirstColumn) {
  // From column 1, "next" and 77 dots make 81 characters, so one dot goes to the next row; with
  // "abcd" and 76 dashes that row gets 81 too.
  expectPaneShowsModel(80, 25, {C(), W(rep(81, 'x')), L(""), L(rep(80, '=')), W("next"), W(rep(77, '.')),
                                W("abcd"), W(rep(76, '-'))});
}

TEST(ScreenInTmux, ScrollAtTheBottomOfTheTextArea) {
  std::vector<Op> ops = {C()};
  for (int i = 1; i <= 30; ++i) ops.push_back(L("line " + std::to_string(i)));
  ops.push_back(W(rep(200, '#')));
  expectPaneShowsModel(80, 25, ops);
}

TEST(ScreenInTmux, LeftBlankLeftErases) {
  // Two erasures turn 123 into 1, so the first row ends as "Your choice: 17".
  expectPaneShowsModel(80, 25, {C(), W("Your choice: "), W("1"), W("2"), W("3"), W("\x1d \x1d"), W("\x1d \x1d"),
                                W("7"), L(""), W("12"), L("\x1d \x1d"), L("\x1d \x1d")});
}

TEST(ScreenInTmux, Cp437Glyphs) {
  // The first row leaves out 07, 09 to 0d and 1c to 1f, which randomOps() uses as controls. The
  // last one needs an explicit length because it holds a NUL, which would otherwise end the
  // string.
  expectPaneShowsModel(80, 25, {C(), L("\x01\x02\x03\x04\x05\x06 \x08 \x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b \x7f"),
                                L("\xc9\xcd\xcd\xbb \xb0\xb1\xb2\xdb\xdc\xdd\xde\xdf \x80\x81\x82\x9b\x9c\x9d\x9e\x9f"),
                                L("\xc8\xcd\xcd\xbc \xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef"),
                                L(std::string("a\0b \xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe", 20))});
}

TEST(ScreenInTmux, ManyFrames) {
  std::vector<Op> ops = {C(), L("first"), W("\t|tab"), L(""), W("\v"), W("FIRST"), W("\a")};
  // Every third step writes i * 3 equal letters, from none at i = 0 to 117 at i = 39, so the later
  // ones are longer than a row.
  for (int i = 0; i < 40; ++i) ops.push_back(i % 3 == 0 ? W(rep(static_cast<std::size_t>(i * 3), static_cast<char>('a' + i % 26)))
                                                        : L("frame " + std::to_string(i)));
  ops.push_back(W("\x1e\x1e\x1c\x1c" "up"));
  ops.push_back(C());
  ops.push_back(W("after the clear"));
  ops.push_back(W(rep(80 - 15, '!')));  // ends past the last column
  expectPaneShowsModel(80, 25, ops);
}

// The standard fixes the mt19937 sequence, and plain remainders keep it so, where the library's
// distributions may differ: a seed gives the same operations on each run. Texts have 0 to width +
// 5 characters, so some are longer than a row.
std::vector<Op> randomOps(unsigned seed, int width) {
  std::mt19937 rng(seed);
  const std::string shown = std::string("abcXYZ 0\xdb\xb1\xc4\x01\x03\x08\x7f");
  const std::string controls = "\a\t\n\v\f\r\x1c\x1d\x1e\x1f";
  std::vector<Op> ops;
  for (int i = 0; i < 150; ++i) {
    if (rng() % 40 == 0) {
      ops.push_back(C());
      continue;
    }
    std::string text(rng() % static_cast<unsigned>(width + 6), ' ');
    for (char& ch : text) ch = rng() % 6 == 0 ? controls[rng() % controls.size()] : shown[rng() % shown.size()];
    ops.push_back(rng() % 3 == 0 ? L(text) : W(text));
  }
  return ops;
}

TEST(ScreenInTmux, RandomOperationsAtSeveralSizes) {
  expectPaneShowsModel(80, 25, randomOps(1, 80));
  expectPaneShowsModel(20, 6, randomOps(2, 20));
  // At 7 by 2 a text can have 12 characters, nearly the whole screen, so wrapping and scrolling
  // come up within a few operations.
  expectPaneShowsModel(7, 2, randomOps(3, 7));
}

}  // namespace
}  // namespace lorvane
