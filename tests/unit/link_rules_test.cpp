/*
 * Checks the rules for a serial line and the buffer for received bytes, both without opening a
 * port. The line rules are functions from numbers, or from termios settings as found, to the
 * values to apply, so their tests are tables of input and expected result. The ReceiveBuffer tests
 * carry state through a run of append, take and clear calls: bytes leave in the order they came,
 * and what finds no room is lost.
 */
#include "link/link_rules.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "link/receive_buffer.h"

namespace lorvane {
namespace {

TEST(LinkRules, DataBitsTakenModuloFourIntoFiveToEight) {
  struct Case {
    int count;
    int bits;
  };
  // Remainders 1, 2, 3 and 0 give 5, 6, 7 and 8 bits. Negative counts go by the non-negative
  // remainder: -1 counts as 3 and gives 7, although -1 % 4 is -1 in C++.
  const Case cases[] = {{5, 5}, {6, 6}, {7, 7}, {8, 8},   {0, 8},  {4, 8},     {9, 5},
                        {10, 6}, {12, 8}, {1, 5}, {-1, 7}, {-4, 8}, {-32768, 8}, {32767, 7}};
  for (const Case& c : cases) EXPECT_EQ(effectiveDataBits(c.count), c.bits) << "count " << c.count;
}

// The data bits of drop-file line 3 reach the line's character size, with
// no parity and one stop bit; a rate of 0 keeps the format as found.
TEST(LinkRules, LineSettingsCarryTheDataBits) {
  struct termios found {};
  // Starts with the flags set that raw mode must clear, and VMIN at 1 where 0 is expected, so a
  // setting left untouched shows up.
  found.c_cflag = CS8 | PARENB | PARODD | CSTOPB | HUPCL | CRTSCTS;
  found.c_iflag = ICRNL | IXON | INPCK;
  found.c_oflag = OPOST | ONLCR;
  found.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  found.c_cc[VMIN] = 1;
  cfsetispeed(&found, B1200);
  cfsetospeed(&found, B1200);
  struct Case {
    std::int32_t rate;
    int dataBits;
    tcflag_t size;
  };
  const Case cases[] = {{2400, 5, CS5}, {2400, 6, CS6}, {2400, 7, CS7}, {2400, 8, CS8},
                        {2400, 9, CS5}, {2400, 0, CS8}, {2400, -1, CS7}};
  for (const Case& c : cases) {
    const LineSettings line = lineSettingsFor(found, c.rate, c.dataBits);
    const struct termios& s = line.settings;
    EXPECT_EQ(s.c_cflag & CSIZE, c.size) << "data bits " << c.dataBits;
    EXPECT_EQ(s.c_cflag & (PARENB | PARODD | CSTOPB | HUPCL | CRTSCTS), 0u) << "data bits " << c.dataBits;
    EXPECT_EQ(s.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
    EXPECT_EQ(s.c_iflag & (ICRNL | IXON | INPCK), 0u);
    EXPECT_EQ(s.c_oflag & OPOST, 0u);
    EXPECT_EQ(s.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(s.c_cc[VMIN], 0);
    EXPECT_EQ(cfgetospeed(&s), speed_t{B2400});
    // 0 means the B constant alone sets the speed; a rate without one is carried here instead, as
    // 31250 is below.
    EXPECT_EQ(line.exactRate, 0u);
  }

  // With rate 0 the 5 data bits are ignored and CS8 stays.
  const LineSettings asFound = lineSettingsFor(found, 0, 5);
  EXPECT_EQ(asFound.settings.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), tcflag_t{CS8 | PARENB | PARODD | CSTOPB});
  EXPECT_EQ(cfgetospeed(&asFound.settings), speed_t{B1200});
  EXPECT_EQ(asFound.settings.c_lflag & ICANON, 0u);  // raw all the same

  const LineSettings odd = lineSettingsFor(found, 31250, 8);  // MIDI's rate, no B constant
  EXPECT_EQ(odd.exactRate, 31250u);
  EXPECT_EQ(cfgetospeed(&odd.settings), speed_t{B38400});
}

TEST(LinkRules, NearestStandardRateByRatio) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t nearest;
  };
  // The smaller quotient wins: 13000 / 9600 is 1.35 and 19200 / 13000 is 1.48, so 9600. At 480000
  // the two are equal, since 480000 squared is 460800 times 500000. Rates above the table end at
  // 4000000, and 0 stays 0.
  const Case cases[] = {
      {0, 0},          {1, 50},           {9600, 9600},      {38400, 38400},
      {14400, 19200},  // as far from 9600 as from 19200 in bits, nearer by ratio
      {28800, 38400},  {33600, 38400},    {56000, 57600},    {7200, 9600},
      {3000, 2400},    {13000, 9600},     {4000000, 4000000}, {99999999, 4000000},
      // Exactly as far by ratio from the rate below as from the one above:
      // the higher wins.
      {480000, 500000}, {479999, 460800}, {960000, 1000000}, {959999, 921600},
  };
  for (const Case& c : cases) EXPECT_EQ(nearestStandardRate(c.rate), c.nearest) << "rate " << c.rate;
}

TEST(LinkRules, StandardRatesAreTheLibraryNames) {
  for (std::uint32_t r : {50u, 300u, 2400u, 9600u, 19200u, 38400u, 115200u, 4000000u}) {
    EXPECT_TRUE(isStandardRate(r)) << r;
  }
  // 0 is no standard rate although B0 exists; B0 is the answer for a rate without a constant.
  for (std::uint32_t r : {0u, 14400u, 28800u, 33600u, 56000u, 4000001u}) {
    EXPECT_FALSE(isStandardRate(r)) << r;
    EXPECT_EQ(standardRateConstant(r), speed_t{B0}) << r;
  }
  const std::pair<std::uint32_t, speed_t> constants[] = {
      {50, B50},       {134, B134},         {1800, B1800},       {9600, B9600},
      {57600, B57600}, {576000, B576000},   {1152000, B1152000}, {4000000, B4000000}};
  for (const auto& [rate, constant] : constants) {
    EXPECT_EQ(standardRateConstant(rate), constant) << rate;
  }
}

TEST(LinkRules, UnknownWatchModesActAsOne) {
  const int cases[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {-1, 1}, {32767, 1}, {-32768, 1}};
  for (const auto& c : cases) EXPECT_EQ(carrierWatchMode(c[0]), c[1]) << "mode " << c[0];
}

std::vector<unsigned char> pattern(std::size_t n, unsigned start) {
  std::vector<unsigned char> v(n);
  // 251 does not divide 256 or 2048, so a byte read from a place that far off has a different
  // value and is noticed.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((start + i) % 251);
  return v;
}

TEST(ReceiveBuffer, KeepsTheFirst2048AndLosesTheRest) {
  ReceiveBuffer buffer;
  auto in = pattern(3000, 0);
  EXPECT_EQ(buffer.append(in.data(), in.size()), LINK_BUFFER_BYTES);
  EXPECT_EQ(buffer.room(), 0u);
  EXPECT_EQ(buffer.append(in.data(), 1), 0u);
  for (std::size_t i = 0; i < LINK_BUFFER_BYTES; ++i) ASSERT_EQ(buffer.take(), in[i]) << i;
  EXPECT_EQ(buffer.take(), -1);
  EXPECT_TRUE(buffer.empty());
}

TEST(ReceiveBuffer, OrderHoldsAcrossTheWrap) {
  ReceiveBuffer buffer;
  auto first = pattern(2000, 0);
  buffer.append(first.data(), first.size());
  for (int i = 0; i < 1500; ++i) buffer.take();
  // 500 bytes are still held and 2000 have been written, 48 short of 2048, so the 1548 accepted
  // here must run over the end.
  auto second = pattern(1600, 7);
  EXPECT_EQ(buffer.append(second.data(), second.size()), 1548u);  // 2048 - 500 held
  for (std::size_t i = 1500; i < 2000; ++i) ASSERT_EQ(buffer.take(), first[i]);
  for (std::size_t i = 0; i < 1548; ++i) ASSERT_EQ(buffer.take(), second[i]);
  EXPECT_EQ(buffer.take(), -1);
}

TEST(ReceiveBuffer, ClearDiscardsAllAndByteZeroIsAByte) {
  ReceiveBuffer buffer;
  const unsigned char bytes[] = {0, 255, 0};
  buffer.append(bytes, 3);
  // A zero byte comes back as 0, so callers must compare with -1 to see that the buffer is empty.
  EXPECT_EQ(buffer.take(), 0);
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.room(), LINK_BUFFER_BYTES);
  EXPECT_EQ(buffer.take(), -1);
  buffer.append(bytes, 3);
  EXPECT_EQ(buffer.size(), 3u);
}

}  // namespace
}  // namespace lorvane
