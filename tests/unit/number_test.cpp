#include "runtime/number.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/door_failure.h"
#include "support/failure_of.h"

namespace lorvane {
namespace {

// An independent expectation: the C library's conversion of a literal written
// by hand (the test program never changes the locale, so "." is the point).
double libc(const char* literal) { return std::strtod(literal, nullptr); }

using testing::failureOf;

struct ReadCase {
  std::string text;
  double want;
};

void expectReads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    double got = std::nan("");
    ASSERT_NO_THROW(got = readNumber(c.text));
    // Exact comparison: every expectation is one particular binary64 value.
    EXPECT_EQ(got, c.want) << std::hexfloat << got << " vs " << c.want;
  }
}

struct FailCase {
  std::string text;
  std::string_view message;
};

void expectReadFails(const std::vector<FailCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    std::string place;
    EXPECT_EQ(failureOf([&] { readNumber(c.text); }, &place), std::string(c.message));
    EXPECT_EQ(place, "readNumber");
  }
}

// As the door does with a typed answer: read, then round to 16 bits.
std::optional<std::string> answerFailure(const std::string& text, std::int16_t* value) {
  return failureOf([&] { *value = roundToInt16(readNumber(text)); });
}

TEST(NumberAnswers, ReadAndRoundedTo16Bits) {
  struct Case {
    std::string text;
    std::int16_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},      {"abc", 0},    {"+", 0},     {"-", 0},      {".", 0},      {"--1", 0},
      {"X", 0},     {" 2", 2},     {"1 2", 12},  {"12abc", 12}, {"1,5", 1},    {"1.2.3", 1},
      {".5", 0},    {"0.51", 1},   {"1.5", 2},   {"2.5", 2},    {"-0.5", 0},   {"-0.6", -1},
      {"1e3", 1000}, {"1D3", 1000}, {"1E", 1},   {"1E+", 1},    {"1+5", 1},    {"&H1F", 31},
      {"&o17", 15}, {"&17", 15},   {"&HFFFF", -1}, {"&H", 0},   {"&H 1", 0},   {"1%", 1},
      {"1!", 1},    {"1#", 1},     {"1", 1},     {"01", 1},     {"+1", 1},     {"1.4", 1},
      {"1X", 1},    {"&H1", 1},    {"2", 2},     {"0", 0},      {"0.5", 0},    {"-0.4", 0},
      {"3", 3},     {"12", 12},    {"-1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("answer '" + c.text + "'");
    std::int16_t got = -999;
    EXPECT_EQ(answerFailure(c.text, &got), std::nullopt);
    EXPECT_EQ(got, c.want);
  }
}

TEST(NumberAnswers, FailuresAndWhereTheyArise) {
  struct Case {
    std::string text;
    std::string_view message;
    std::string_view place;
  };
  const std::vector<Case> cases = {
      {"32768", failure::OVERFLOW, "roundToInt16"},  // read fine, too big for 16 bits
      {"1E5", failure::OVERFLOW, "roundToInt16"},
      {"1E400", failure::OVERFLOW, "readNumber"},
      {"1.5%", failure::TYPE_MISMATCH, "readNumber"},
      {"1E1%", failure::TYPE_MISMATCH, "readNumber"},
      {"32768%", failure::TYPE_MISMATCH, "readNumber"},
      {"%", failure::TYPE_MISMATCH, "readNumber"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("answer '" + c.text + "'");
    std::string place;
    std::int16_t got = 0;
    EXPECT_EQ(failureOf([&] { got = roundToInt16(readNumber(c.text)); }, &place),
              std::string(c.message));
    EXPECT_EQ(place, c.place);
  }
  EXPECT_EQ(readNumber("32768"), 32768.0);
}

TEST(NumberAnswers, RoundedTo32Bits) {
  EXPECT_EQ(roundToInt32(readNumber("2400")), 2400);
  EXPECT_EQ(roundToInt32(readNumber("38400")), 38400);
  std::string place;
  EXPECT_EQ(failureOf([&] { roundToInt32(readNumber("4E9")); }, &place),
            std::string(failure::OVERFLOW));
  EXPECT_EQ(place, "roundToInt32");
}

TEST(NumberBlanks, SkippedAtTheStartIgnoredInsideTheDecimalForm) {
  expectReads({
      {" \t\n 7", 7},
      {"\r5", 5},  // not skipped at the start, but ignored by the decimal form
      {"2 4 0 0", 2400},
      {"1\r\n\t2", 12},
      {"- 1 . 5 E 1", -15},
      {"1 E - 1", 0.1},
      {"1 2 , 3", 12},
      {"\t&H1F", 31},  // a tab before "&" is skipped: still the radix form
      {"&H1 F", 1},    // no blanks in the radix form
      {"& H1", 0},     // the blank selects base 8 and ends the digits
      {"&H10000 %", 65536},  // the blank, not the "%", ended the number
  });
  expectReadFails({
      {"1.5 \r\n%", failure::TYPE_MISMATCH},  // the mark comes after the blanks
      // A carriage return is not skipped at the start, so this is the decimal
      // form with no digit, ended by an "&" mark.
      {"\r&H1", failure::TYPE_MISMATCH},
  });
}

TEST(NumberSigns, OneOptionalSignBeforeTheMantissa) {
  expectReads({
      {"+1", 1},     {"-1", -1},    {"+-1", 0},  {"-+1", 0},        {"-.5", -0.5},
      {"1-", 1},     {"1+5", 1},    {"1-5", 1},  {"-0.6", libc("-0.6")}, {"-", 0},
      {"-E5", 0},    {"-12.5", -12.5},
  });
}

TEST(NumberMantissa, DigitsWithAtMostOnePoint) {
  expectReads({
      {".5", 0.5},   {"5.", 5},      {"1.2.3", libc("1.2")}, {"..1", 0}, {"1,5", 1},
      {"12abc", 12}, {"007", 7},     {"0", 0},               {"000.000", 0},
  });
}

TEST(NumberExponent, LetterOptionalSignDigits) {
  expectReads({
      {"1e3", 1000},   {"1E3", 1000},  {"1D3", 1000},   {"1d3", 1000},     {"1E+3", 1000},
      {"1E-3", libc("1e-3")},          {"1E", 1},       {"1E+", 1},        {"1E-", 1},
      {"1EE3", 1},     {"1E3E4", 1000}, {"1E3.5", 1000}, {"2.5E1", 25},    {"12E-1", libc("1.2")},
      {"1E0003", 1000}, {".E5", 0},    {"E5", 0},       {"0E99999", 0},    {"1E-99999", 0},
      {"1E-99999999999999999999", 0},  {"1.5D+2", 150},
  });
}

TEST(NumberSignificantDigits, EighteenCountTheRestScaleOrDrop) {
  // 1000000000000000320 lies halfway between two binary64 values; the
  // digit past the eighteenth is cut, so the tie goes to the even neighbour,
  // where the full literal would round up.
  EXPECT_EQ(readNumber("1000000000000000325"), 1000000000000000256.0);
  EXPECT_EQ(libc("1000000000000000325"), 1000000000000000384.0);
  // The same with the cut after the point: 2^53 + 1 is a tie.
  EXPECT_EQ(readNumber("9007199254740993.0001"), 9007199254740992.0);
  EXPECT_EQ(libc("9007199254740993.0001"), 9007199254740994.0);

  expectReads({
      {"123456789012345678", libc("123456789012345678")},
      {"000000000000000000000009007199254740993.0001", 9007199254740992.0},
      // Past the eighteenth digit, digits before the point raise the magnitude.
      {"1234567890123456789012345", libc("1234567890123456780000000")},
      {"1" + std::string(254, '0'), libc("1e254")},
      // ...and digits after it are dropped.
      {"0.1234567890123456789999", libc("0.123456789012345678")},
      // Zeros after the point before the first significant digit shift only.
      {"0.00000000000000000000012345678901234567899", libc("1.23456789012345678e-22")},
      {"0." + std::string(30, '0') + "1", libc("1e-31")},
  });
}

TEST(NumberRounding, CorrectlyRoundedTiesToEven) {
  expectReads({
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1: tie, down to even
      {"9007199254740995", 9007199254740996.0},  // 2^53 + 3: tie, up to even
      {"4503599627370496.5", 4503599627370496.0},
      {"4503599627370497.5", 4503599627370498.0},
      {"0.1", libc("0.1")},
      {"0.3", libc("0.3")},
      {"3.14159265358979323", libc("3.14159265358979323")},
      {"123456789012345.678", libc("123456789012345.678")},
      {"1E22", libc("1e22")},
      {"1E23", libc("1e23")},
      {"123456789E-22", libc("123456789e-22")},
      {"9007199254740993E5", libc("9007199254740993e5")},
      {"8.98846567431157953E307", libc("8.98846567431157953e307")},
      {"2.2250738585072011E-308", libc("2.2250738585072011e-308")},
      {"2.2250738585072014E-308", DBL_MIN},
  });
}

// Literals of up to 18 significant digits are read whole, so the C library's
// correctly rounded conversion of the same literal is the expectation.
TEST(NumberRounding, AgreesWithTheCLibraryOnUpToEighteenDigits) {
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    const int digitCount = static_cast<int>(random() % 18) + 1;
    const int point = static_cast<int>(random() % static_cast<unsigned>(digitCount + 1));
    std::string literal = (random() % 2 != 0) ? "-" : "";
    for (int d = 0; d < digitCount; ++d) {
      if (d == point) literal += '.';
      literal += static_cast<char>((d == 0 ? '1' : '0') + random() % (d == 0 ? 9 : 10));
    }
    // Half near 1, where whole and short numbers take a shorter road.
    const int exponent = (i % 2 == 0) ? static_cast<int>(random() % 61) - 30
                                      : static_cast<int>(random() % 680) - 345;
    literal += 'E';
    literal += std::to_string(exponent);

    SCOPED_TRACE(literal);
    const double want = libc(literal.c_str());
    if (std::fabs(want) >= DBL_MAX) {
      EXPECT_EQ(failureOf([&] { readNumber(literal); }), std::string(failure::OVERFLOW));
    } else {
      double got = std::nan("");
      ASSERT_NO_THROW(got = readNumber(literal));
      ASSERT_EQ(got, want) << std::hexfloat << got << " vs " << want;
    }
  }
}

TEST(NumberRounding, TinyMagnitudesGoToSubnormalsOrZero) {
  const double tiniest = std::numeric_limits<double>::denorm_min();
  expectReads({
      {"4.9406564584124654E-324", tiniest},
      {"-4.9406564584124654E-324", -tiniest},
      {"2.4703282292062328E-324", tiniest},  // just above half the tiniest
      {"2.4703282292062327E-324", 0},        // just below half
      {"1E-320", libc("1e-320")},
      {"1.5E-315", libc("1.5e-315")},
      {"1E-324", 0},
      {"1E-400", 0},
  });
  EXPECT_GT(libc("1e-320"), 0.0);
}

TEST(NumberOverflow, AtAndBeyondTheLargestFiniteValue) {
  const double belowMax = std::nextafter(DBL_MAX, 0.0);
  expectReads({
      {"1.7976931348623155E308", belowMax},
      {"1.7976931348623156E308", belowMax},  // below the halfway point to DBL_MAX
      {"1.797693134862315599999E308", belowMax},  // cut to 18 digits, still below
      {"-1.7976931348623156E308", -belowMax},
      {"1E308", libc("1e308")},
      {"0.01E310", libc("1e308")},
      {std::string(200, '9') + "E108", libc("999999999999999999e290")},
  });
  expectReadFails({
      {"1.7976931348623157E308", failure::OVERFLOW},   // DBL_MAX itself
      {"1.79769313486231561E308", failure::OVERFLOW},  // rounds to DBL_MAX
      {"1.79769313486231569999E308", failure::OVERFLOW},
      {"-1.7976931348623157E308", failure::OVERFLOW},
      {"1E309", failure::OVERFLOW},
      {"-1E400", failure::OVERFLOW},
      {"0.1E310", failure::OVERFLOW},
      {"1E99999", failure::OVERFLOW},
      {"1E99999999999999999999999999", failure::OVERFLOW},
      {std::string(200, '9') + "E109", failure::OVERFLOW},
  });
}

TEST(NumberRadix, HexAndOctalWithTheSixteenBitReading) {
  expectReads({
      {"&H1F", 31},     {"&h1f", 31},          {"&HaBc", 0xABC},      {"&O17", 15},
      {"&o17", 15},     {"&17", 15},           {"&", 0},              {"&H", 0},
      {"&O", 0},        {"&HG", 0},            {"&8", 0},             {"&18", 1},
      {"&O78", 7},      {"&HFF", 255},         {"&H7FFF", 32767},     {"&H8000", -32768},
      {"&HFFFF", -1},   {"&H10000", 65536},    {"&H7FFFFFFF", 2147483647},
      {"&H80000000", -2147483648.0},           {"&HFFFFFFFF", -1},    {"&O177777", -1},
      {"&H+1F", 31},    {"&H-1", -1},          {"&-17", -15},         {"&H-8000", -32768},
      {"&H-FFFF", -65535},                     {"&H-0", 0},           {"&H1FX", 31},
      {"&H1.5", 1},     {"&HE5", 229},         {"&9%", 0},  // "9" ends it: no mark
  });
}

TEST(NumberRadix, DigitsPastThirtyTwoBitsKeepTheLowBits) {
  expectReads({
      {"&H123456789", 0x23456789},
      {"&H1FFFFFFFF", -1},
      {"&H10000FFFF", -1},  // low bits 0000FFFF: the 16-bit reading
      {"&H" + std::string(20, '0') + "FFFF", -1},  // leading zeros are no width
  });
  // Such a number fits no "%" or "&" mark.
  expectReadFails({
      {"&H123456789%", failure::TYPE_MISMATCH},
      {"&H100000001&", failure::TYPE_MISMATCH},
      {"&H10000FFFF%", failure::TYPE_MISMATCH},
  });
}

TEST(NumberMarks, AcceptedWhereTheNumberFits) {
  expectReads({
      {"1%", 1},           {"-32768%", -32768},      {"32767%", 32767},    {"0%", 0},
      {"1&", 1},           {"2147483647&", 2147483647}, {"-2147483648&", -2147483648.0},
      {"1!", 1},           {"1#", 1},                {"1.5!", 1.5},        {"1E1#", 10},
      {"1X%", 1},          {"1$", 1},
      {"00000000000000000000001%", 1},
      {"&HFFFF%", -1},     {"&H8000%", -32768},      {"&HFFFFFFFF%", -1},  {"&H7FFF%", 32767},
      {"&HFFFF&", 65535},  {"&H8000&", 32768},       {"&H7FFFFFFF&", 2147483647},
      {"&H-80000000&", -2147483648.0},               {"&H-1&", -1},        {"&H1!", 1},
      {"&HFFFF#", -1},
  });
}

TEST(NumberMarks, TypeMismatchWhereItDoesNot) {
  expectReadFails({
      {"1.5%", failure::TYPE_MISMATCH},     {"1.%", failure::TYPE_MISMATCH},
      {"1.0%", failure::TYPE_MISMATCH},     {"1E1%", failure::TYPE_MISMATCH},
      {"1E%", failure::TYPE_MISMATCH},      {"1E0&", failure::TYPE_MISMATCH},
      {"32768%", failure::TYPE_MISMATCH},   {"-32769%", failure::TYPE_MISMATCH},
      {"%", failure::TYPE_MISMATCH},        {"-%", failure::TYPE_MISMATCH},
      {".%", failure::TYPE_MISMATCH},       {"E5%", failure::TYPE_MISMATCH},
      {"2147483648&", failure::TYPE_MISMATCH}, {"-2147483649&", failure::TYPE_MISMATCH},
      {"1.5&", failure::TYPE_MISMATCH},     {"-&", failure::TYPE_MISMATCH},
      {"&H10000%", failure::TYPE_MISMATCH}, {"&H80000000&", failure::TYPE_MISMATCH},
      {"&H-80000001&", failure::TYPE_MISMATCH},
      {"&H%", failure::TYPE_MISMATCH},      {"&H&", failure::TYPE_MISMATCH},
      {"&&", failure::TYPE_MISMATCH},       {"&%", failure::TYPE_MISMATCH},
  });
}

TEST(NumberReach, TwoHundredFiftyFiveBytesFromTheFirstByteOfTheNumber) {
  // Byte 255 of the number is still looked at; byte 256 is not.
  expectReads({
      {"1" + std::string(253, ' ') + "5", 15},
      {"1" + std::string(254, ' ') + "5", 1},
      {"1.5" + std::string(252, '\r') + "%", 1.5},
      // Blanks skipped at the start do not count; a leading CR does.
      {std::string(300, ' ') + "1" + std::string(253, '\r') + "5", 15},
      {"\r1" + std::string(253, ' ') + "5", 1},
      {"&H" + std::string(251, '0') + "1F", 31},
      {"&H" + std::string(252, '0') + "1F", 1},
      {"&H" + std::string(248, '0') + "10000%", 65536},  // the mark is byte 256
  });
  expectReadFails({
      {"1.5" + std::string(251, '\r') + "%", failure::TYPE_MISMATCH},
      {"&H" + std::string(247, '0') + "10000%", failure::TYPE_MISMATCH},
      {"1" + std::string(251, '0') + "E99", failure::OVERFLOW},
  });
  expectReads({{"1" + std::string(252, '0') + "E99", libc("1e261")}});  // last "9" cut
}

TEST(NumberRounding, HalvesToEvenRangeAfterRounding) {
  struct Case {
    double value;
    std::int16_t want;
  };
  const std::vector<Case> cases = {
      {0.5, 0},           {1.5, 2},        {2.5, 2},           {-2.5, -2},       {-0.5, 0},
      {-1.5, -2},         {0.6, 1},        {-0.6, -1},         {0.49999999999999994, 0},
      {32767.49, 32767},  {32766.5, 32766}, {-32768.5, -32768}, {-32767.5, -32768},
      {std::numeric_limits<double>::denorm_min(), 0},           {-0.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(roundToInt16(c.value), c.want);
  }
  for (double bad : {32767.5, 32768.0, -32768.51, -32769.5, 1e300, 4503599627370497.0,
                     DBL_MAX, -DBL_MAX, std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    std::string place;
    EXPECT_EQ(failureOf([&] { roundToInt16(bad); }, &place), std::string(failure::OVERFLOW));
    EXPECT_EQ(place, "roundToInt16");
  }
}

TEST(NumberRounding, ThirtyTwoBitRange) {
  struct Case {
    double value;
    std::int32_t want;
  };
  const std::vector<Case> cases = {
      {2400.0, 2400},           {2.5, 2},
      {-3.5, -4},               {2147483646.5, 2147483646},
      {2147483647.4, 2147483647}, {-2147483648.5, -2147483648},
      {-2147483647.5, -2147483648}, {32768.0, 32768},
      {-0.49999999999999994, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(roundToInt32(c.value), c.want);
  }
  for (double bad : {2147483647.5, 2147483648.0, -2147483648.51, -2147483649.5, 4e9, DBL_MAX,
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    std::string place;
    EXPECT_EQ(failureOf([&] { roundToInt32(bad); }, &place), std::string(failure::OVERFLOW));
    EXPECT_EQ(place, "roundToInt32");
  }
}

// The read that must not end the door gives nothing exactly where the
// ordinary read fails, and the same value everywhere else.
TEST(NumberTry, NothingWhereTheReadFails) {
  for (const char* text : {"1E400", "-1D309", "1.5%", "32768%", "%", "&H80000000&"}) {
    EXPECT_FALSE(tryReadNumber(text).has_value()) << text;
  }
  for (const char* text : {"", "abc", "2", "  120.5 ", "&HFFFF", "1E3", "86400"}) {
    const std::optional<double> read = tryReadNumber(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, readNumber(text)) << text;
  }
}

}  // namespace
}  // namespace lorvane
