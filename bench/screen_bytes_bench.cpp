// What the renderer sends to the sysop's terminal, against the bytes of the
// text itself: a full screen of text, and one more line that scrolls it. A
// frame follows each screen operation, as the terminal display does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "screen/local_screen.h"
#include "screen/screen_renderer.h"

namespace lorvane {
namespace {

constexpr int WIDTH = 80;
constexpr int ROWS = 25;

// One row's worth of printable text, different on every row.
std::string rowOfText(int row) {
  const std::string words = "The quick brown fox jumps over the lazy dog 0123456789 ";
  std::string s;
  while (static_cast<int>(s.size()) < WIDTH) s += words;
  return s.substr(static_cast<std::size_t>(row) % words.size(), WIDTH);
}

struct Drawn {
  std::size_t terminalBytes = 0;
  std::size_t textBytes = 0;
};

// Fills the text area (rows 1 to 24) with full rows, a frame after each
// write; the last row has no line end, so nothing scrolls.
Drawn fillScreen(LocalScreen& screen, ScreenRenderer& renderer) {
  Drawn d;
  for (int row = 1; row < ROWS; ++row) {
    const std::string text = rowOfText(row);
    if (row < ROWS - 1) screen.screenWriteLine(text);
    else screen.screenWrite(text);
    d.terminalBytes += renderer.frame(screen, screen.takeChanges()).size();
    d.textBytes += text.size();
  }
  return d;
}

void BM_RenderFullScreen(benchmark::State& state) {
  Drawn d;
  for (auto _ : state) {
    state.PauseTiming();
    LocalScreen screen(WIDTH, ROWS);
    ScreenRenderer renderer(screen);
    renderer.frame(screen, screen.takeChanges());  // the first frame blanks the terminal
    state.ResumeTiming();
    d = fillScreen(screen, renderer);
  }
  state.counters["terminal_bytes"] = static_cast<double>(d.terminalBytes);
  state.counters["text_bytes"] = static_cast<double>(d.textBytes);
}
BENCHMARK(BM_RenderFullScreen);

void BM_RenderScroll(benchmark::State& state) {
  std::size_t bytes = 0;
  const std::string text = rowOfText(ROWS);
  for (auto _ : state) {
    state.PauseTiming();
    LocalScreen screen(WIDTH, ROWS);
    ScreenRenderer renderer(screen);
    renderer.frame(screen, screen.takeChanges());
    fillScreen(screen, renderer);
    state.ResumeTiming();
    // A line end on the bottom row of the text area scrolls it, then the new
    // row is written there.
    screen.screenWriteLine("");
    bytes = renderer.frame(screen, screen.takeChanges()).size();
    screen.screenWrite(text);
    bytes += renderer.frame(screen, screen.takeChanges()).size();
  }
  state.counters["terminal_bytes"] = static_cast<double>(bytes);
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RenderScroll);

}  // namespace
}  // namespace lorvane
