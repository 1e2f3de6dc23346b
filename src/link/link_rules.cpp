#include "link/link_rules.h"

#include <array>

namespace lorvane {
namespace {

// Every speed that <termios.h> has a B constant for on Linux, in order: the
// one table of rates, for the rules below and for setting a terminal.
struct StandardRate {
  std::uint32_t rate;
  speed_t constant;
};

constexpr std::array<StandardRate, 30> STANDARD_RATES{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}}};

}  // namespace

int effectiveDataBits(int count) {
  int r = (count - 5) % 4;
  if (r < 0) r += 4;
  return 5 + r;
}

bool isStandardRate(std::uint32_t rate) { return standardRateConstant(rate) != B0; }

speed_t standardRateConstant(std::uint32_t rate) {
  for (const StandardRate& s : STANDARD_RATES) {
    if (s.rate == rate) return s.constant;
  }
  return B0;
}

std::uint32_t nearestStandardRate(std::uint32_t rate) {
  if (rate == 0) return 0;
  if (rate <= STANDARD_RATES.front().rate) return STANDARD_RATES.front().rate;
  for (std::size_t i = 1; i < STANDARD_RATES.size(); ++i) {
    std::uint32_t hi = STANDARD_RATES[i].rate;
    if (rate > hi) continue;
    std::uint32_t lo = STANDARD_RATES[i - 1].rate;
    // rate/lo against hi/rate without division: the higher wins unless
    // rate*rate < lo*hi.
    std::uint64_t square = std::uint64_t{rate} * rate;
    return square < std::uint64_t{lo} * hi ? lo : hi;
  }
  return STANDARD_RATES.back().rate;
}

int carrierWatchMode(int mode) { return (mode == 0 || mode == 2) ? mode : 1; }

}  // namespace lorvane
