#include "link/link_rules.h"

#include <array>

namespace lorvane {
namespace {

// Every speed that <termios.h> has a B constant for on Linux, in order.
constexpr std::array<std::uint32_t, 30> STANDARD_RATES{
    50,     75,     110,     134,     150,     200,     300,     600,
    1200,   1800,   2400,    4800,    9600,    19200,   38400,   57600,
    115200, 230400, 460800,  500000,  576000,  921600,  1000000, 1152000,
    1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

}  // namespace

int effectiveDataBits(int count) {
  int r = (count - 5) % 4;
  if (r < 0) r += 4;
  return 5 + r;
}

bool isStandardRate(std::uint32_t rate) {
  for (std::uint32_t s : STANDARD_RATES) {
    if (s == rate) return true;
  }
  return false;
}

std::uint32_t nearestStandardRate(std::uint32_t rate) {
  if (rate == 0) return 0;
  if (rate <= STANDARD_RATES.front()) return STANDARD_RATES.front();
  for (std::size_t i = 1; i < STANDARD_RATES.size(); ++i) {
    std::uint32_t hi = STANDARD_RATES[i];
    if (rate > hi) continue;
    std::uint32_t lo = STANDARD_RATES[i - 1];
    // rate/lo against hi/rate without division: the higher wins unless
    // rate*rate < lo*hi.
    std::uint64_t square = std::uint64_t{rate} * rate;
    return square < std::uint64_t{lo} * hi ? lo : hi;
  }
  return STANDARD_RATES.back();
}

int carrierWatchMode(int mode) { return (mode == 0 || mode == 2) ? mode : 1; }

}  // namespace lorvane
