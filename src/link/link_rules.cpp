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

tcflag_t sizeFor(int dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

}  // namespace

CallerRoad callerRoadFor(PortNumber port, std::string_view com1, std::string_view com2) {
  if (port != 1 && port != 2) return {};
  const std::string_view value = port == 1 ? com1 : com2;
  if (value.empty() || value == "stdio") return {CallerRoad::Kind::Stdio, {}};
  return {CallerRoad::Kind::Device, std::string(value)};
}

LineSettings lineSettingsFor(const struct termios& found, std::int32_t rate, int dataBits) {
  struct termios want = found;
  // Raw: no break or parity marks, no stripping, no CR/LF translation, no
  // software flow control either way.
  want.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                         ICRNL | IXON | IXOFF | IXANY);
  want.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes go out as sent
  want.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Receiver on; modem lines ignored for opening and reading; no hang-up on
  // close; no hardware flow control.
  want.c_cflag |= CREAD | CLOCAL;
  want.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CRTSCTS);
  // A read returns at once with what is there.
  want.c_cc[VMIN] = 0;
  want.c_cc[VTIME] = 0;

  std::uint32_t exactRate = 0;
  if (rate > 0) {
    want.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    want.c_cflag |= sizeFor(effectiveDataBits(dataBits));
    want.c_iflag &= ~static_cast<tcflag_t>(INPCK);  // no parity to check
    auto wanted = static_cast<std::uint32_t>(rate);
    // An input speed of its own (CIBAUD) would outlive cfsetispeed, which
    // sets only the output field; empty, it follows the output speed.
    want.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
    speed_t speed = standardRateConstant(nearestStandardRate(wanted));
    cfsetispeed(&want, speed);
    cfsetospeed(&want, speed);
    if (!isStandardRate(wanted)) exactRate = wanted;
  }
  return {want, exactRate};
}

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

int carrierWatchMode(int mode) {
  return (mode == CARRIER_WATCH_WAIT || mode == CARRIER_WATCH_NOTICE) ? mode : CARRIER_WATCH_DROP;
}

}  // namespace lorvane
