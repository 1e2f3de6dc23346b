// readNumber against the C library's strtod on the same inputs, one set of
// inputs a benchmark; each iteration reads the whole set.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/number.h"

namespace {

const std::vector<std::string>& inputs(int set) {
  static const std::vector<std::vector<std::string>> SETS = {
      // Short integers: drop-file rates, data bits, typed answers.
      {"2400", "38400", "115200", "8", "7", "1", "2", "19200", "57600", "300"},
      // Short decimals.
      {"3.14159", "0.51", "1.5", "2.5", "-0.6", "1200.75", "0.001", "99.99", "12.5", "0.1"},
      // 18 significant digits and more.
      {"123456789012345678", "1234567890123456789012", "0.12345678901234567891",
       "9007199254740993.0001", "3.14159265358979323846", "271828182845904523.5",
       "1000000000000000325", "0.000000000000000000123456789012345678",
       "98765432109876543210", "1.23456789012345678"},
      // Exponents, small and at the ends of the range.
      {"1E3", "1.5E10", "6.02214076E23", "1E-300", "2.2250738585072011E-308",
       "1.7976931348623156E308", "4.9406564584124654E-324", "1.25E-7", "9.1093837E-31",
       "3E100"},
  };
  return SETS[static_cast<std::size_t>(set)];
}

const char* const SET_NAMES[] = {"short_integers", "decimals", "long_digits", "exponents"};

void readNumberSet(benchmark::State& state) {
  const auto& set = inputs(static_cast<int>(state.range(0)));
  state.SetLabel(SET_NAMES[state.range(0)]);
  for (auto _ : state) {
    for (const auto& text : set) benchmark::DoNotOptimize(lorvane::readNumber(text));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(set.size()));
}

void strtodSet(benchmark::State& state) {
  const auto& set = inputs(static_cast<int>(state.range(0)));
  state.SetLabel(SET_NAMES[state.range(0)]);
  for (auto _ : state) {
    for (const auto& text : set) benchmark::DoNotOptimize(std::strtod(text.c_str(), nullptr));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(set.size()));
}

BENCHMARK(readNumberSet)->DenseRange(0, 3);
BENCHMARK(strtodSet)->DenseRange(0, 3);

}  // namespace
