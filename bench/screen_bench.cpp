// The local screen under volume: bytes per second through the model and the
// renderer for growing amounts, so that linear cost shows as a flat rate.
#include <benchmark/benchmark.h>

#include <string>

#include "screen/local_screen.h"
#include "screen/screen_renderer.h"

namespace lorvane {
namespace {

std::string mixedText(std::size_t size) {
  const std::string pattern = "Choose Display Mode\r\n\t1 \xdb\xb0 colour\x1d \x1d\n";
  std::string text;
  while (text.size() < size) text += pattern;
  text.resize(size);
  return text;
}

// One screenWrite of the whole text, then one frame.
void BM_OneWrite(benchmark::State& state) {
  const std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
  const int width = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  for (auto _ : state) {
    LocalScreen screen(width, rows);
    ScreenRenderer renderer(screen);
    screen.screenWrite(text);
    benchmark::DoNotOptimize(renderer.frame(screen, screen.takeChanges()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OneWrite)
    ->Args({64 << 10, 80, 25})
    ->Args({256 << 10, 80, 25})
    ->Args({1 << 20, 80, 25})
    ->Args({1 << 20, 1, 1})
    ->Args({1 << 20, 65535, 65535});

// A mebibyte of one byte on a `size` x `size` screen, then one frame.
void writeMebibyteOf(benchmark::State& state, char byte) {
  const std::string text(1 << 20, byte);
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    LocalScreen screen(size, size);
    ScreenRenderer renderer(screen);
    screen.screenWrite(text);
    benchmark::DoNotOptimize(renderer.frame(screen, screen.takeChanges()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}

// Line ends alone: every one scrolls the text area.
void BM_LineEnds(benchmark::State& state) { writeMebibyteOf(state, '\n'); }
BENCHMARK(BM_LineEnds)->Arg(25)->Arg(65535);

// Many small operations, a frame after each, as the door and its echo do.
void BM_FramePerLine(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const std::string line = "The quick brown fox jumps over the lazy dog, 1234567890";
  for (auto _ : state) {
    LocalScreen screen(80, 25);
    ScreenRenderer renderer(screen);
    std::size_t sent = 0;
    for (std::size_t i = 0; i < lines; ++i) {
      screen.screenWriteLine(line);
      sent += renderer.frame(screen, screen.takeChanges()).size();
    }
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lines * line.size()));
}
BENCHMARK(BM_FramePerLine)->Arg(1 << 12)->Arg(1 << 14)->Arg(1 << 16);

// Clears alone on a huge screen cost no more than on a small one.
void BM_Clears(benchmark::State& state) { writeMebibyteOf(state, '\f'); }
BENCHMARK(BM_Clears)->Arg(25)->Arg(65535);

}  // namespace
}  // namespace lorvane
