/*
 * Upper-cases all 256 byte values to see that just a to z change, and checks that a length of
 * TEXT_MAX passes while one more throws a DoorFailure.
 */
#include "runtime/text.h"

#include <gtest/gtest.h>

#include "runtime/door_failure.h"

namespace lorvane {
namespace {

TEST(Text, UpperCasesOnlyAsciiLetters) {
  Text all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  Text up = all;
  upperCaseAscii(up);
  for (int b = 0; b < 256; ++b) {
    // 'a' (97) must become 'A' (65), while bytes from 128 up stay as they are.
    unsigned char want = (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - 32)
                                                 : static_cast<unsigned char>(b);
    EXPECT_EQ(static_cast<unsigned char>(up[static_cast<size_t>(b)]), want) << "byte " << b;
  }
}

TEST(Text, RoomEndsAtTheSixteenBitReach) {
  EXPECT_NO_THROW(ensureTextRoom(TEXT_MAX, "here"));
  try {
    ensureTextRoom(TEXT_MAX + 1, "here");
    FAIL() << "no failure past TEXT_MAX";
  } catch (const DoorFailure& f) {
    EXPECT_EQ(f.message(), "Out of string space");
    EXPECT_EQ(f.place(), "here");
  }
}

}  // namespace
}  // namespace lorvane
