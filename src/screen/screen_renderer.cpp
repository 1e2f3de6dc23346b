#include "screen/screen_renderer.h"

#include <algorithm>

#include "screen/cp437.h"

namespace lorvane {
namespace {

constexpr std::string_view COLOURS = "\x1b[0;37;40m";  // light grey on black
constexpr std::string_view RESET_COLOURS = "\x1b[0m";
constexpr std::string_view ERASE_SCREEN = "\x1b[2J";
constexpr std::string_view ERASE_LINE = "\x1b[2K";
constexpr std::string_view RESET_MARGINS = "\x1b[r";

// Unchanged cells between two changed ones are sent again rather than moved
// over when that is no longer than a cursor move.
constexpr int RESEND_GAP = 4;

void appendNumber(std::string& out, int n) { out += std::to_string(n); }

}  // namespace

ScreenRenderer::ScreenRenderer(const LocalScreen& screen)
    : shown_(screen.width(), screen.rows()),
      terminalWidth_(screen.width()),
      terminalRows_(screen.rows()),
      viewShown_(1, 1) {}

void ScreenRenderer::resize(int width, int rows) {
  terminalWidth_ = std::max(width, 1);
  terminalRows_ = std::max(rows, 1);
  invalidate();
}

bool ScreenRenderer::terminalHoldsScreen(const LocalScreen& screen) const {
  return terminalWidth_ >= screen.width() && terminalRows_ >= screen.rows();
}

// The cursor's row stays in sight, as low in the window as the screen allows,
// so the prompt and the echo of the answer are what a small window shows.
ScreenRenderer::View ScreenRenderer::viewOf(const LocalScreen& screen) const {
  View view;
  view.columns = std::min(terminalWidth_, screen.width());
  view.rows = std::min(terminalRows_, screen.rows());
  view.top = std::clamp(screen.cursorRow() - view.rows + 1, 1, screen.rows() - view.rows + 1);
  return view;
}

// A terminal smaller than the screen: every visible cell is compared with
// what the terminal shows, since a scroll or a cursor on another row can
// move the whole view.
std::string ScreenRenderer::viewFrame(const LocalScreen& screen, const ScreenChanges& changes) {
  const View view = viewOf(screen);
  if (unknown_ || changes.cleared || view.top != viewTop_ ||
      viewShown_.width() != view.columns || viewShown_.rows() != view.rows) {
    if (viewShown_.width() != view.columns || viewShown_.rows() != view.rows) {
      viewShown_ = CellGrid(view.columns, view.rows);
    }
    startDrawing();
    out_ += ERASE_SCREEN;
    viewShown_.clearAll();
    viewTop_ = view.top;
    unknown_ = false;
  }
  for (int row = 1; row <= view.rows; ++row) {
    drawChanges(screen, view.top + row - 1, viewShown_, row, 1, view.columns);
  }
  out_.append(std::min(changes.beeps, MAX_BELLS_PER_FRAME), '\a');
  const int cursorColumn = std::min({screen.cursorColumn(), screen.width(), view.columns});
  moveTo(screen.cursorRow() - view.top + 1, cursorColumn);
  if (drawing_) out_ += RESET_COLOURS;
  return out_;
}

void ScreenRenderer::startDrawing() {
  if (drawing_) return;
  out_ += COLOURS;
  drawing_ = true;
}

void ScreenRenderer::moveTo(int row, int column) {
  if (cursorKnown_ && cursorRow_ == row && cursorColumn_ == column) return;
  out_ += "\x1b[";
  appendNumber(out_, row);
  out_ += ';';
  appendNumber(out_, column);
  out_ += 'H';
  cursorKnown_ = true;
  cursorRow_ = row;
  cursorColumn_ = column;
}

// Scrolls the text area on the terminal: its rows as the scrolling region,
// line feeds on its bottom row, the region reset. A one-row text area is no
// region a terminal takes; there a scroll is the row blanked.
void ScreenRenderer::scroll(std::size_t count) {
  const int area = shown_.textAreaRows();
  count = std::min(count, static_cast<std::size_t>(area));
  startDrawing();
  if (area == 1) {
    moveTo(1, 1);
    out_ += ERASE_LINE;
  } else {
    out_ += "\x1b[1;";
    appendNumber(out_, area);
    out_ += 'r';
    cursorKnown_ = false;  // setting margins homes the cursor on some terminals
    moveTo(area, 1);
    out_.append(count, '\n');
    out_ += RESET_MARGINS;
    cursorKnown_ = false;
  }
  for (std::size_t i = 0; i < count; ++i) shown_.scrollTextArea();
}

void ScreenRenderer::drawRun(const LocalScreen& screen, int screenRow, CellGrid& shown, int row,
                             int first, int last) {
  startDrawing();
  moveTo(row, first);
  for (int column = first; column <= last; ++column) {
    const unsigned char byte = screen.cell(screenRow, column);
    out_ += cp437Utf8(byte);
    shown.put(row, column, byte);
  }
  if (last == terminalWidth_) {
    // The terminal now waits to wrap; where its cursor stands differs
    // between terminals, so the next move is made explicitly.
    cursorKnown_ = false;
  } else {
    cursorColumn_ = last + 1;
  }
}

void ScreenRenderer::drawChanges(const LocalScreen& screen, int screenRow, CellGrid& shown, int row,
                                 int first, int last) {
  int column = first;
  while (column <= last) {
    if (screen.cell(screenRow, column) == shown.cell(row, column)) {
      ++column;
      continue;
    }
    int end = column;
    for (int next = column + 1; next <= last && next - end <= RESEND_GAP; ++next) {
      if (screen.cell(screenRow, next) != shown.cell(row, next)) end = next;
    }
    drawRun(screen, screenRow, shown, row, column, end);
    column = end + 1;
  }
}

std::string ScreenRenderer::frame(const LocalScreen& screen, const ScreenChanges& changes) {
  out_.clear();
  drawing_ = false;
  if (!terminalHoldsScreen(screen)) return viewFrame(screen, changes);

  const bool repaint = unknown_;
  if (repaint || changes.cleared) {
    // Scrolls after the clear moved rows of a blank terminal: nothing to show.
    startDrawing();
    out_ += ERASE_SCREEN;
    shown_.clearAll();
    unknown_ = false;
  } else if (changes.scrolls > 0) {
    scroll(changes.scrolls);
  }

  // The terminal holds the whole screen: its rows are the screen's.
  const auto drawRow = [&](int row, int first, int last) {
    drawChanges(screen, row, shown_, row, std::max(first, 1), std::min(last, shown_.width()));
  };
  if (repaint) {
    for (int row = 1; row <= screen.rows(); ++row) drawRow(row, 1, screen.usedColumns(row));
  } else {
    for (const ScreenChanges::Span& span : changes.spans) drawRow(span.row, span.first, span.last);
  }

  out_.append(std::min(changes.beeps, MAX_BELLS_PER_FRAME), '\a');

  const int column = std::min(screen.cursorColumn(), screen.width());
  moveTo(screen.cursorRow(), column);
  if (drawing_) out_ += RESET_COLOURS;
  return out_;
}

}  // namespace lorvane
